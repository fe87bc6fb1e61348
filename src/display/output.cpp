/*
 * Compares outputs by the rectangles they show, orders them for painting and turns them into JSON,
 * keeping no state between calls.
 */
#include "display/output.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace orvel::display {
namespace {

// 64-bit, so that no sum of a position and a size can wrap around.
std::int64_t right_of(const Output& output) { return std::int64_t{output.x} + output.width; }
std::int64_t bottom_of(const Output& output) { return std::int64_t{output.y} + output.height; }

}  // namespace

bool shows_within(const Output& inner, const Output& outer) {
    // Edges may touch: 1280x720 at 0,0 lies within 1920x1080 at 0,0, but moved to x 800 its right
    // edge is 2080 and it does not.
    return inner.x >= outer.x && inner.y >= outer.y && right_of(inner) <= right_of(outer) &&
           bottom_of(inner) <= bottom_of(outer);
}

bool shows_same_area(const Output& a, const Output& b) { return a.area() == b.area(); }

std::vector<Output> in_paint_order(std::vector<Output> outputs) {
    // Widened before multiplying, as 65536 by 65536 would wrap to 0 in 32 bits and sort first.
    std::ranges::stable_sort(outputs, std::ranges::less{},
                             [](const Output& output) { return std::uint64_t{output.width} * output.height; });
    return outputs;
}

void to_json(nlohmann::json& out, const Output& output) {
    out = nlohmann::json{{"height", output.height}, {"name", output.name}, {"primary", output.primary},
                         {"width", output.width},   {"x", output.x},       {"y", output.y}};
}

nlohmann::json to_json(const Output& output) {
    nlohmann::json out;
    to_json(out, output);
    return out;
}

}  // namespace orvel::display
