#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "display/rect.hpp"

namespace orvel::display {

// One output that shows pixels and the rectangle of the screen it shows, as
// a display server reports it. A plain value, copied freely. Outputs that
// mirror one another each get their own Output with the same geometry.
struct Output {
    // One in units of kScalePerUnit: Wayland states fractional scales in
    // 120ths, so an integer count of them is exact and compares exactly,
    // where a double would hold 1.1 as an approximation.
    static constexpr std::uint32_t kScalePerUnit = 120;

    // The output's name as the server reports it, with invalid UTF-8
    // replaced by U+FFFD.
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    // How many pixels clients draw per logical pixel, in 120ths (180 is
    // 1.5). Last so that a brace list of the six fields above stays whole;
    // X11 has no scale of its own and always reports one.
    std::uint32_t scale = kScalePerUnit;

    friend bool operator==(const Output&, const Output&) = default;

    Rect area() const { return {x, y, width, height}; }
};

// Whether `inner`'s rectangle lies within `outer`'s: a clone (the same
// rectangle) or a mirror of another size at the same place.
bool shows_within(const Output& inner, const Output& outer);
bool shows_same_area(const Output& a, const Output& b);

// The outputs in the order their pictures are painted into the screen: by
// area, smallest first (stable otherwise), so that where two overlap the
// larger one's picture shows. A projector mirroring the top-left part of a
// laptop's screen then shows that part of the laptop's picture instead of
// its own picture pasted as a block into the laptop's corner.
std::vector<Output> in_paint_order(std::vector<Output> outputs);

// The object under which clients see an output: the keys "height", "name",
// "primary", "width", "x" and "y". The ADL form lets a whole list convert
// with nlohmann::json(outputs).
void to_json(nlohmann::json& out, const Output& output);
nlohmann::json to_json(const Output& output);

}  // namespace orvel::display
