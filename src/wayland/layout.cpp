/*
 * Turns the compositor's layout into pixel rectangles on one canvas. lay_out_canvas first tries
 * the shifted logical positions and has any_overlap test the pairs; only a real clash leads to the
 * second pass, which sorts the outputs and puts them in a row. Both passes build their results
 * through placed, so name, pixel size and scale carry over alike.
 */
#include "wayland/layout.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace orvel::wayland {
namespace {

bool overlap(const display::Rect& a, const display::Rect& b) {
    // Widened to 64 bits so that position plus size cannot wrap. Edges are half-open: an output
    // 1920 wide at x 0 and another at x 1920 touch but do not overlap.
    const auto right = [](const display::Rect& r) { return std::int64_t{r.x} + r.width; };
    const auto bottom = [](const display::Rect& r) { return std::int64_t{r.y} + r.height; };
    return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

bool any_overlap(const std::vector<display::Output>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (outputs[i].area() != outputs[j].area() && overlap(outputs[i].area(), outputs[j].area())) return true;
    return false;
}

display::Output placed(const OutputGeometry& output, std::int32_t x, std::int32_t y) {
    display::Output result{output.name, x, y, output.pixel_width, output.pixel_height, false};
    result.scale = output.scale;
    return result;
}

}  // namespace

std::vector<display::Output> lay_out_canvas(std::vector<OutputGeometry> outputs) {
    std::erase_if(outputs,
                  [](const OutputGeometry& output) { return output.pixel_width == 0 || output.pixel_height == 0; });
    if (outputs.empty()) return {};
    std::int32_t left = std::numeric_limits<std::int32_t>::max();
    std::int32_t top = std::numeric_limits<std::int32_t>::max();
    for (const auto& output : outputs) {
        left = std::min(left, output.logical_x);
        top = std::min(top, output.logical_y);
    }
    std::vector<display::Output> laid;
    for (const auto& output : outputs) laid.push_back(placed(output, output.logical_x - left, output.logical_y - top));
    if (!any_overlap(laid)) return laid;

    // Reached when, say, an output 3840 pixels but 1920 logical units wide sits at 0 and its
    // neighbour at 1920: the row moves the neighbour to 3840. Stable, so outputs at one position
    // keep their given order.
    std::ranges::stable_sort(outputs, [](const OutputGeometry& a, const OutputGeometry& b) {
        return std::tie(a.logical_x, a.logical_y) < std::tie(b.logical_x, b.logical_y);
    });
    laid.clear();
    std::int64_t x = 0;
    for (const auto& output : outputs) {
        // A canvas wider than 32 bits of pixels is no canvas; what does not
        // fit is left out rather than wrapped.
        if (x + output.pixel_width > std::numeric_limits<std::int32_t>::max()) break;
        laid.push_back(placed(output, static_cast<std::int32_t>(x), 0));
        x += output.pixel_width;
    }
    return laid;
}

}  // namespace orvel::wayland
