/*
 * Works out how many pixel rows go into one PutImage request and streams a picture to a pixmap in
 * bands of that kind. BandUploader converts each row into a single reused buffer; advance counts
 * it and calls send when the band is full or the picture ends. Rows must arrive in order from 0,
 * and finish has to follow the last one, since a picture cut short otherwise leaves its tail
 * unsent.
 */
#include "x11/row_upload.hpp"

#include <algorithm>

namespace orvel::x11 {
namespace {

// Fixed bytes of a PutImage request that the row arithmetic reserves.
constexpr std::uint64_t kPutImageOverhead = 28;
constexpr std::uint32_t kBytesPerPixel = 4;

// Rows streamed to the server go in bands this small, so its copying
// overlaps their making and the band stays in the cache.
constexpr std::size_t kStreamedBandBytes = std::size_t{256} * 1024;

}  // namespace

// With a limit of 65535 units and a width of 1920, 262140 bytes less 28 leave 262112; at 7680
// bytes a row that is 34 rows.
std::uint32_t rows_per_put_image(std::uint32_t max_request_length, std::uint32_t width) {
    const std::uint64_t request_bytes = std::uint64_t{max_request_length} * 4;
    const std::uint64_t row_bytes = std::uint64_t{width} * kBytesPerPixel;
    // Guards the division against a zero width and the unsigned subtraction against wrapping below
    // zero.
    if (row_bytes == 0 || request_bytes <= kPutImageOverhead) return 1;
    const std::uint64_t rows = (request_bytes - kPutImageOverhead) / row_bytes;
    return rows == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, UINT32_MAX));
}

std::vector<media::RowBand> plan_row_bands(std::uint32_t max_request_length, std::uint32_t width,
                                           std::uint32_t height) {
    const std::uint32_t rows = rows_per_put_image(max_request_length, width);
    std::vector<media::RowBand> bands;
    bands.reserve(height / rows + 1);
    // The step is capped at the rows left, so y lands exactly on height and cannot overflow. At 34
    // rows a band, a height of 1080 gives 31 full bands and a last one of 26.
    for (std::uint32_t y = 0; y < height; y += std::min(rows, height - y)) {
        bands.push_back({y, std::min(rows, height - y)});
    }
    return bands;
}

std::uint32_t streamed_band_rows(std::uint32_t max_request_length, std::uint32_t width) {
    const std::size_t stride = std::size_t{width} * kBytesPerPixel;
    // A width of 1920 gives 262144 / 7680 = 34 rows and 3840 gives 17, unless the request limit
    // allows fewer. Very wide rows still get 1.
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(kStreamedBandBytes / std::max<std::size_t>(stride, 1), 1,
                                                              rows_per_put_image(max_request_length, width)));
}

// buffer_ is sized from the member stride_, so stride_ has to stay declared before it.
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
    media::rgba_to_bgra(rgba, buffer_.data() + (y - band_y_) * stride_, width_);
    advance();
}

void BandUploader::finish() {
    // Continues from next_, so rows already in a partly filled band are kept and go out with the
    // black ones.
    while (next_ < height_) {
        media::fill_opaque_black_pixels(buffer_.data() + (next_ - band_y_) * stride_, width_);
        advance();
    }
}

void BandUploader::advance() {
    ++next_;
    // The second condition sends a last band shorter than band_rows_.
    if (next_ - band_y_ == band_rows_ || next_ == height_) send();
}

void BandUploader::send() {
    const std::uint32_t rows = next_ - band_y_;
    xcb_put_image(link_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(width_),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(band_y_), 0, depth_,
                  static_cast<std::uint32_t>(rows * stride_), buffer_.data());
    // Starts the next band at the top of the same buffer, which is free again because xcb has
    // written or copied the data when xcb_put_image returns.
    band_y_ = next_;
}

}  // namespace orvel::x11
