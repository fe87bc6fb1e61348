/*
 * Turns stored pixels upright, and finds which stored pixels a part of the upright picture comes
 * from. stored_rect puts two corners of a clipped rectangle through stored_mapping, and
 * copy_through reduces the same mapping to steps of a pixel index. oriented picks the route:
 * mirrors and the half turn swap pixels inside the image it was given, while orientations that
 * exchange width and height go through copy_through into a second buffer. The in-place routines do
 * not use the mapping, so a change to either must be matched in the other, or a rectangle from
 * stored_rect would no longer turn into the one asked for.
 */
#include "media/orientation.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::media {
namespace {

constexpr std::size_t kPixel = RgbaImage::kBytesPerPixel;

// Where upright pixel (u, v) is stored: x = x0 + dx_du * u + dx_dv * v, and
// y likewise. Every orientation is such an affine map with steps of -1, 0 or
// 1, so one table describes both the pixel copy and the rectangle mapping.
struct StoredMapping {
    // x0 is the stored column of the upright top-left pixel; dx_du and dx_dv are the column's
    // change for one step right and one step down. Signed, because steps may be -1.
    std::int64_t x0, dx_du, dx_dv;
    std::int64_t y0, dy_du, dy_dv;

    std::int64_t x(std::int64_t u, std::int64_t v) const { return x0 + dx_du * u + dx_dv * v; }
    std::int64_t y(std::int64_t u, std::int64_t v) const { return y0 + dy_du * u + dy_dv * v; }
};

// Takes the stored size, not the upright one. For a 4x3 image and Rotate90Clockwise, x = v and y =
// 2 - u, so upright (0, 0) is stored at (0, 2), the bottom-left corner.
StoredMapping stored_mapping(std::uint32_t stored_width, std::uint32_t stored_height, Orientation orientation) {
    const std::int64_t right = std::int64_t{stored_width} - 1;
    const std::int64_t bottom = std::int64_t{stored_height} - 1;
    switch (orientation) {
        case Orientation::Normal: break;
        case Orientation::MirrorLeftRight: return {right, -1, 0, 0, 0, 1};
        case Orientation::Rotate180: return {right, -1, 0, bottom, 0, -1};
        case Orientation::MirrorTopBottom: return {0, 1, 0, bottom, 0, -1};
        case Orientation::Transpose: return {0, 0, 1, 0, 1, 0};
        case Orientation::Rotate90Clockwise: return {0, 0, 1, bottom, -1, 0};
        case Orientation::Transverse: return {right, 0, -1, bottom, -1, 0};
        case Orientation::Rotate90CounterClockwise: return {right, 0, -1, 0, 1, 0};
    }
    return {0, 1, 0, 0, 0, 1};
}

void swap_pixels(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t held[kPixel];
    std::memcpy(held, a, kPixel);
    std::memcpy(a, b, kPixel);
    std::memcpy(b, held, kPixel);
}

void reverse_pixels(std::uint8_t* first, std::size_t count) {
    // Besides saving work, this keeps count - 1 from wrapping when count is 0.
    if (count < 2) return;
    for (std::uint8_t* last = first + (count - 1) * kPixel; first < last; first += kPixel, last -= kPixel)
        swap_pixels(first, last);
}

void mirror_left_right(RgbaImage& image) {
    for (std::uint32_t y = 0; y < image.height; ++y) reverse_pixels(image.row(y), image.width);
}

void mirror_top_bottom(RgbaImage& image) {
    // bottom is one past the lower row, so height 0 needs no special case. With height 5, rows 0
    // and 4 then 1 and 3 are exchanged, and row 2 stays put.
    for (std::uint32_t top = 0, bottom = image.height; top + 1 < bottom; ++top, --bottom)
        std::swap_ranges(image.row(top), image.row(top) + image.row_bytes(), image.row(bottom - 1));
}

// Copies through the mapping a square of pixels at a time: for the quarter
// turns a row of the result is a column of the source, and reading columns
// across a whole 4000-pixel-wide photo would miss the cache on every pixel.
RgbaImage copy_through(const RgbaImage& stored, Orientation orientation) {
    constexpr std::uint32_t kBlock = 64;
    const PixelSize size = upright_size(stored.width, stored.height, orientation);
    // Exchanging width and height keeps the pixel count, so the stored byte size fits the result
    // too.
    RgbaImage upright{size.width, size.height, allocate_pixels(stored.pixels.size())};
    const StoredMapping map = stored_mapping(stored.width, stored.height, orientation);
    const std::int64_t stride = stored.width;
    // Folds the mapping into one index over the pixel buffer. For the 4x3 clockwise case, step_u
    // is -4, step_v is 1 and origin is 8, so upright row 0 reads pixels 8, 4 and 0.
    const std::int64_t step_u = map.dx_du + map.dy_du * stride;  // in pixels
    const std::int64_t step_v = map.dx_dv + map.dy_dv * stride;
    const std::int64_t origin = map.x0 + map.y0 * stride;
    for (std::uint32_t v0 = 0; v0 < size.height; v0 += kBlock) {
        const std::uint32_t v_end = std::min(size.height, v0 + kBlock);
        for (std::uint32_t u0 = 0; u0 < size.width; u0 += kBlock) {
            const std::uint32_t u_end = std::min(size.width, u0 + kBlock);
            for (std::uint32_t v = v0; v < v_end; ++v) {
                std::uint8_t* out = upright.row(v) + std::size_t{u0} * kPixel;
                // Recomputed for each row of a block. The final step may leave it below zero (-4
                // after 8, 4, 0), which a signed index can hold, and it is not used for a read
                // then.
                std::int64_t from = origin + step_u * u0 + step_v * v;
                for (std::uint32_t u = u0; u < u_end; ++u, from += step_u, out += kPixel)
                    std::memcpy(out, stored.pixels.data() + static_cast<std::size_t>(from) * kPixel, kPixel);
            }
        }
    }
    return upright;
}

}  // namespace

std::string_view to_string(Orientation orientation) {
    switch (orientation) {
        case Orientation::Normal: return "normal";
        case Orientation::MirrorLeftRight: return "mirror left-right";
        case Orientation::Rotate180: return "rotate 180";
        case Orientation::MirrorTopBottom: return "mirror top-bottom";
        case Orientation::Transpose: return "transpose";
        case Orientation::Rotate90Clockwise: return "rotate 90 clockwise";
        case Orientation::Transverse: return "transverse";
        case Orientation::Rotate90CounterClockwise: return "rotate 90 counter-clockwise";
    }
    return "unknown";
}

PixelRect stored_rect(const PixelRect& upright, std::uint32_t stored_width, std::uint32_t stored_height,
                      Orientation orientation) {
    const PixelSize size = upright_size(stored_width, stored_height, orientation);
    const std::uint32_t u_begin = std::min(upright.x, size.width);
    const std::uint32_t v_begin = std::min(upright.y, size.height);
    // Added in 64 bits: x = 10 with width 4294967295 would wrap to 9 in 32 bits and look empty
    // instead of being clipped to the picture's edge.
    const std::uint32_t u_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{upright.x} + upright.width, size.width));
    const std::uint32_t v_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{upright.y} + upright.height, size.height));
    // Also guarantees that u_end - 1 and v_end - 1 below do not wrap.
    if (u_begin >= u_end || v_begin >= v_end) return {};

    // The map is a rigid motion of the grid, so the corners at the two ends
    // of a diagonal land on the two ends of a diagonal of the stored rectangle.
    const StoredMapping map = stored_mapping(stored_width, stored_height, orientation);
    // Ends are inclusive here, hence the + 1 in the returned sizes. In the 4x3 clockwise case,
    // upright {0, 0, 2, 1} has corners stored at (0, 2) and (0, 1), giving {0, 1, 1, 2}.
    const std::int64_t xs[] = {map.x(u_begin, v_begin), map.x(u_end - 1, v_end - 1)};
    const std::int64_t ys[] = {map.y(u_begin, v_begin), map.y(u_end - 1, v_end - 1)};
    // minmax returns references, so the values must live in named arrays; temporaries would be
    // gone by the time they are read.
    const auto [left, right] = std::minmax(xs[0], xs[1]);
    const auto [top, bottom] = std::minmax(ys[0], ys[1]);
    return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
            static_cast<std::uint32_t>(right - left + 1), static_cast<std::uint32_t>(bottom - top + 1)};
}

RgbaImage oriented(RgbaImage image, Orientation orientation) {
    switch (orientation) {
        case Orientation::Normal: return image;
        case Orientation::MirrorLeftRight: mirror_left_right(image); return image;
        // A half turn is the whole buffer reversed as one run of pixels: 0 1 / 2 3 becomes 3 2 / 1
        // 0. This relies on rows following each other without padding.
        case Orientation::Rotate180: reverse_pixels(image.pixels.data(), image.pixels.size() / kPixel); return image;
        case Orientation::MirrorTopBottom: mirror_top_bottom(image); return image;
        case Orientation::Transpose:
        case Orientation::Rotate90Clockwise:
        case Orientation::Transverse:
        case Orientation::Rotate90CounterClockwise: return copy_through(image, orientation);
    }
    return image;
}

}  // namespace orvel::media
