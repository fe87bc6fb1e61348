#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/image.hpp"

namespace orvel::media {

// Frames travel to a display server as B, G, R, A bytes per pixel, rows from
// the top: the layout of this program's X11 uploads, and Wayland's ARGB8888
// (a little-endian 32-bit value) in memory.

// Rows [y, y + rows) of an image.
struct RowBand {
    std::uint32_t y = 0;
    std::uint32_t rows = 0;

    bool operator==(const RowBand&) const = default;
};

// Writes `pixels` RGBA pixels from `source` to `target` as B, G, R, A; the
// two may be the same place.
void rgba_to_bgra(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels);
// The same in place, for whole pixels of `pixels`.
void rgba_to_bgra(std::span<std::uint8_t> pixels);

// Writes `pixels` pixels of opaque black (0, 0, 0, 255, the same in either
// order) to `target`.
void fill_opaque_black_pixels(std::uint8_t* target, std::size_t pixels);

// Converts `band.rows` rows of `image`, starting at `band.y`, into the B, G,
// R, A rows of a `screen_width`-pixel wide frame. The image is anchored at
// the frame's top-left corner: columns and rows the image does not cover
// are black (0,0,0,255), and image pixels beyond the width are dropped.
// Never reads past `image.pixels`, even when it is shorter than width x
// height x 4 claims. `out` must hold screen_width x band.rows x 4 bytes.
void convert_band(const RgbaImage& image, std::uint32_t screen_width, RowBand band, std::span<std::uint8_t> out);

}  // namespace orvel::media
