#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backend/display.hpp"
#include "display/rect.hpp"
#include "media/image.hpp"

namespace orvel::wayland {

// Screen-sized pixels borrowed from a canvas or a whole animation frame:
// B, G, R, A bytes (wl_shm's ARGB8888 in memory), rows width x 4 bytes
// apart.
struct CanvasView {
    backend::Size size;
    std::span<const std::uint8_t> pixels;

    std::size_t stride() const { return std::size_t{size.width} * 4; }
    bool empty() const { return size.width == 0 || size.height == 0; }
};

// A screen-sized picture kept in this process, in the layout of CanvasView.
// The Wayland display composes every step, frame and still into one of
// these and cuts each output's part out of it into that output's buffers.
// Move-only in practice: a copy is a screen's worth of bytes, made with
// copy() where it is meant.
struct Canvas {
    backend::Size size;
    std::vector<std::uint8_t> pixels;

    // The picture `image` (RGBA) converted; an image of another size is
    // anchored at the top-left corner, cropped and padded with black.
    static Canvas from_rgba(const media::RgbaImage& image, backend::Size size);
    // `view`'s pixels at `size`: the same anchoring as from_rgba.
    static Canvas fitted(CanvasView view, backend::Size size);

    CanvasView view() const { return {size, pixels}; }
    std::size_t stride() const { return std::size_t{size.width} * 4; }
    bool empty() const { return size.width == 0 || size.height == 0; }
    Canvas copy() const { return *this; }
};

// The part of `area` inside a canvas of `size`; empty when none is.
display::Rect clip_to(display::Rect area, backend::Size size);
bool is_empty(const display::Rect& area);
// The smallest rectangle holding both (either may be empty).
display::Rect bounding_rect(display::Rect a, display::Rect b);

// Copies `area` of `from` into the same place of `to`, both of one size.
void copy_area(CanvasView from, Canvas& to, display::Rect area);
// Writes old x (255 - level) + next x level, rounded once, into `area` of
// `to`; all three of one size.
void mix_area(CanvasView old, CanvasView next, Canvas& to, display::Rect area, std::uint8_t level);

}  // namespace orvel::wayland
