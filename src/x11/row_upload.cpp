#include "x11/row_upload.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvel::x11 {
namespace {

// Fixed bytes of a PutImage request that the row arithmetic reserves.
constexpr std::uint64_t kPutImageOverhead = 28;
constexpr std::uint32_t kBytesPerPixel = 4;

// Rows streamed to the server go in bands this small, so its copying
// overlaps their making and the band stays in the cache.
constexpr std::size_t kStreamedBandBytes = std::size_t{256} * 1024;

// Swaps the red and blue bytes of `pixels` RGBA pixels; alpha and green stay.
void swizzle_rgba_to_bgra(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t pixel;
        std::memcpy(&pixel, source + i * kBytesPerPixel, sizeof pixel);
        if constexpr (std::endian::native == std::endian::little) {
            pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
        } else {
            pixel = (pixel & 0x00FF00FFu) | ((pixel >> 16) & 0xFF00u) | ((pixel & 0xFF00u) << 16);
        }
        std::memcpy(target + i * kBytesPerPixel, &pixel, sizeof pixel);
    }
}

void fill_opaque_black(std::uint8_t* target, std::size_t pixels) {
    static constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 0xFF};
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(target + i * kBytesPerPixel, kBlack.data(), kBlack.size());
}
}  // namespace

std::uint32_t rows_per_put_image(std::uint32_t max_request_length, std::uint32_t width) {
    const std::uint64_t request_bytes = std::uint64_t{max_request_length} * 4;
    const std::uint64_t row_bytes = std::uint64_t{width} * kBytesPerPixel;
    if (row_bytes == 0 || request_bytes <= kPutImageOverhead) return 1;
    const std::uint64_t rows = (request_bytes - kPutImageOverhead) / row_bytes;
    return rows == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, UINT32_MAX));
}

std::vector<RowBand> plan_row_bands(std::uint32_t max_request_length, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t rows = rows_per_put_image(max_request_length, width);
    std::vector<RowBand> bands;
    bands.reserve(height / rows + 1);
    for (std::uint32_t y = 0; y < height; y += std::min(rows, height - y)) {
        bands.push_back({y, std::min(rows, height - y)});
    }
    return bands;
}

void convert_band(const media::RgbaImage& image, std::uint32_t screen_width, RowBand band,
                  std::span<std::uint8_t> out) {
    const std::size_t out_stride = std::size_t{screen_width} * kBytesPerPixel;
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
            swizzle_rgba_to_bgra(image.pixels.data() + y * image_stride, target, copied_width);
            converted = copied_width;
        }
        fill_opaque_black(target + converted * kBytesPerPixel, screen_width - converted);
    }
}

std::uint32_t streamed_band_rows(std::uint32_t max_request_length, std::uint32_t width) {
    const std::size_t stride = std::size_t{width} * kBytesPerPixel;
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(kStreamedBandBytes / std::max<std::size_t>(stride, 1), 1,
                                                              rows_per_put_image(max_request_length, width)));
}

BandUploader::BandUploader(xcb_connection_t* link, xcb_drawable_t pixmap, xcb_gcontext_t gc, std::uint8_t depth,
                           std::uint32_t width, std::uint32_t height, std::uint32_t band_rows)
    : link_(link),
      pixmap_(pixmap),
      gc_(gc),
      depth_(depth),
      width_(width),
      height_(height),
      band_rows_(band_rows),
      stride_(std::size_t{width} * kBytesPerPixel),
      buffer_(band_rows * stride_) {}

void BandUploader::put_row(std::uint32_t y, const std::uint8_t* rgba) {
    if (y != next_ || y >= height_) return;  // rows come in order, once
    swizzle_rgba_to_bgra(rgba, buffer_.data() + (y - band_y_) * stride_, width_);
    advance();
}

void BandUploader::finish() {
    while (next_ < height_) {
        fill_opaque_black(buffer_.data() + (next_ - band_y_) * stride_, width_);
        advance();
    }
}

void BandUploader::advance() {
    ++next_;
    if (next_ - band_y_ == band_rows_ || next_ == height_) send();
}

void BandUploader::send() {
    const std::uint32_t rows = next_ - band_y_;
    xcb_put_image(link_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(width_),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(band_y_), 0, depth_,
                  static_cast<std::uint32_t>(rows * stride_), buffer_.data());
    band_y_ = next_;
}

}  // namespace orvel::x11
