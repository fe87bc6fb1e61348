#include "media/compose.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace orvel::media {
namespace {

constexpr std::array<std::uint8_t, media::RgbaImage::kBytesPerPixel> kOpaqueBlack{0, 0, 0, 0xFF};

// Written row by row into reserved space, so every byte is stored once
// rather than zeroed first and painted black afterwards.
void fill_opaque_black(media::RgbaImage& canvas, std::size_t bytes) {
    if (bytes == 0) return;
    std::vector<std::uint8_t> row(canvas.row_bytes());
    for (std::size_t i = 0; i < row.size(); i += kOpaqueBlack.size()) {
        std::memcpy(row.data() + i, kOpaqueBlack.data(), kOpaqueBlack.size());
    }
    canvas.pixels.reserve(bytes);
    for (std::uint32_t y = 0; y < canvas.height; ++y) canvas.pixels.insert(canvas.pixels.end(), row.begin(), row.end());
}

// Copies the part of the image that lands on the canvas, one row segment at
// a time. The arithmetic is 64-bit so that no offset can wrap around.
void paste(media::RgbaImage& canvas, const OutputPicture& picture) {
    const media::RgbaImage& image = picture.image;
    const std::size_t image_stride = image.row_bytes();
    if (image_stride == 0) return;
    // Trust the pixel buffer's real length over the dimensions it claims.
    const auto image_rows =
        static_cast<std::int64_t>(std::min<std::size_t>(image.height, image.pixels.size() / image_stride));

    const std::int64_t left = picture.output.x;
    const std::int64_t top = picture.output.y;
    const std::int64_t first_column = std::max<std::int64_t>(0, -left);
    const std::int64_t end_column = std::min<std::int64_t>(image.width, std::int64_t{canvas.width} - left);
    const std::int64_t first_row = std::max<std::int64_t>(0, -top);
    const std::int64_t end_row = std::min<std::int64_t>(image_rows, std::int64_t{canvas.height} - top);
    if (first_column >= end_column || first_row >= end_row) return;

    constexpr std::size_t kPixel = media::RgbaImage::kBytesPerPixel;
    const std::size_t segment = static_cast<std::size_t>(end_column - first_column) * kPixel;
    const std::size_t target_offset = static_cast<std::size_t>(left + first_column) * kPixel;
    const std::size_t source_offset = static_cast<std::size_t>(first_column) * kPixel;
    for (std::int64_t r = first_row; r < end_row; ++r) {
        std::memcpy(canvas.row(static_cast<std::uint32_t>(top + r)) + target_offset,
                    image.row(static_cast<std::uint32_t>(r)) + source_offset, segment);
    }
}

}  // namespace

Composer Composer::for_outputs(std::span<const display::Output> outputs) {
    // 64-bit, so that no sum of a position and a size wraps around; a layout
    // beyond 32 bits gets a canvas that composite() then refuses.
    std::int64_t right = 0;
    std::int64_t bottom = 0;
    for (const display::Output& output : outputs) {
        right = std::max(right, std::int64_t{output.x} + output.width);
        bottom = std::max(bottom, std::int64_t{output.y} + output.height);
    }
    const auto extent = [](std::int64_t end) {
        return static_cast<std::uint32_t>(std::min<std::int64_t>(end, std::numeric_limits<std::uint32_t>::max()));
    };
    return Composer(extent(right), extent(bottom));
}

Result<media::RgbaImage> Composer::composite(std::span<const OutputPicture> pictures) const {
    // The size comes from the output layout a display server reports, so it
    // is checked rather than trusted to fit in memory.
    const auto bytes = media::rgba_byte_size(width_, height_);
    if (!bytes) return fail("Canvas too large: {}x{}", width_, height_);
    media::RgbaImage canvas{width_, height_, {}};
    try {
        fill_opaque_black(canvas, *bytes);
    } catch (const std::bad_alloc&) {
        return fail("Canvas too large: {}x{}", width_, height_);
    } catch (const std::length_error&) {
        return fail("Canvas too large: {}x{}", width_, height_);
    }
    for (const OutputPicture& picture : pictures) paste(canvas, picture);
    return canvas;
}

}  // namespace orvel::media
