/*
 * Turns R, G, B, A pixels into the B, G, R, A rows of a frame of a given width. convert_band picks
 * the image rows that fall in the band, passes the columns that fit to rgba_to_bgra, and pads the
 * rest of each row with fill_opaque_black_pixels. Nothing is kept between calls.
 */
#include "media/bgra.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvel::media {
namespace {

constexpr std::size_t kBytesPerPixel = RgbaImage::kBytesPerPixel;

}  // namespace

void rgba_to_bgra(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t pixel;
        // Loading the whole pixel before storing it lets source and target coincide, and memcpy
        // puts no alignment demand on either pointer.
        std::memcpy(&pixel, source + i * kBytesPerPixel, sizeof pixel);
        if constexpr (std::endian::native == std::endian::little) {
            // Bytes 11 22 33 44 load as 0x44332211; green and alpha stay, red and blue trade
            // places, giving 0x44112233, stored as 33 22 11 44.
            pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
        } else {
            pixel = (pixel & 0x00FF00FFu) | ((pixel >> 16) & 0xFF00u) | ((pixel & 0xFF00u) << 16);
        }
        std::memcpy(target + i * kBytesPerPixel, &pixel, sizeof pixel);
    }
}

void rgba_to_bgra(std::span<std::uint8_t> pixels) {
    rgba_to_bgra(pixels.data(), pixels.data(), pixels.size() / kBytesPerPixel);
}

void fill_opaque_black_pixels(std::uint8_t* target, std::size_t pixels) {
    static constexpr std::array<std::uint8_t, kBytesPerPixel> kBlack{0, 0, 0, 0xFF};
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(target + i * kBytesPerPixel, kBlack.data(), kBlack.size());
}

void convert_band(const RgbaImage& image, std::uint32_t screen_width, RowBand band, std::span<std::uint8_t> out) {
    const std::size_t out_stride = std::size_t{screen_width} * kBytesPerPixel;
    // A zero stride would divide by zero below.
    if (out_stride == 0) return;
    const std::size_t image_stride = std::size_t{image.width} * kBytesPerPixel;
    // Trust the pixel buffer's real length over the dimensions it claims.
    const std::size_t present_rows =
        image_stride == 0 ? 0 : std::min<std::size_t>(image.height, image.pixels.size() / image_stride);
    const std::size_t copied_width = std::min(image.width, screen_width);
    const std::size_t rows = std::min<std::size_t>(band.rows, out.size() / out_stride);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* target = out.data() + r * out_stride;
        const std::size_t y = std::size_t{band.y} + r;
        std::size_t converted = 0;
        if (y < present_rows) {
            rgba_to_bgra(image.pixels.data() + y * image_stride, target, copied_width);
            converted = copied_width;
        }
        // A 3-pixel image row on a 5-pixel screen gets 2 black pixels; a row below the image gets
        // 5.
        fill_opaque_black_pixels(target + converted * kBytesPerPixel, screen_width - converted);
    }
}

}  // namespace orvel::media
