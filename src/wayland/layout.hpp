#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/output.hpp"

namespace orvel::wayland {

// One output as the canvas layout needs it: where the compositor puts it in
// its layout (logical units) and how many pixels its wallpaper surface is
// drawn at.
struct OutputGeometry {
    std::string name;
    std::int32_t logical_x = 0;
    std::int32_t logical_y = 0;
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    // In 120ths, as display::Output keeps it.
    std::uint32_t scale = display::Output::kScalePerUnit;
};

// Where each output's pixels lie in the one screen-sized canvas the daemon
// composes (display::Output, in pixels). The rule: each output's rectangle
// is its logical position with its pixel size, the whole shifted so that
// the leftmost and topmost outputs touch the origin. Pixels are what the
// daemon scales pictures to, and the logical layout keeps neighbours
// neighbours, so a spanned picture runs on across them. A scaled output is
// larger in pixels than in the layout, though, and would then overlap its
// neighbour: when any two rectangles overlap (other than outputs showing
// the very same rectangle, which are clones), the outputs are laid side by
// side instead, left to right in their logical order, tops aligned at 0.
// Outputs of no size are left out.
std::vector<display::Output> lay_out_canvas(std::vector<OutputGeometry> outputs);

}  // namespace orvel::wayland
