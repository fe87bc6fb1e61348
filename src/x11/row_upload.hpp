#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <xcb/xcb.h>

#include "media/bgra.hpp"
#include "media/image.hpp"
#include "media/resampler.hpp"

namespace orvel::x11 {

// How many rows of a `width`-pixel image at 4 bytes per pixel fit into one
// PutImage request when the server accepts requests of `max_request_length`
// 4-byte units (the 28 bytes are the request's fixed header). Never below 1.
std::uint32_t rows_per_put_image(std::uint32_t max_request_length, std::uint32_t width);

// The bands a `width` x `height` upload is cut into, top to bottom, each one
// PutImage request's worth of rows.
std::vector<media::RowBand> plan_row_bands(std::uint32_t max_request_length, std::uint32_t width, std::uint32_t height);

// The rows of each band a picture streamed row by row is sent in: small
// enough that the server's copying overlaps their making and the band stays
// in the cache, within one PutImage request.
std::uint32_t streamed_band_rows(std::uint32_t max_request_length, std::uint32_t width);

// Converts the rows it is handed into PutImage's layout, one band at a
// time, and sends each band once it is full.
class BandUploader final : public media::RowSink {
public:
    // Draws into `pixmap`, of `width` x `height` at `depth`, with `gc`, in
    // bands of `band_rows` rows (see streamed_band_rows).
    BandUploader(xcb_connection_t* link, xcb_drawable_t pixmap, xcb_gcontext_t gc, std::uint8_t depth,
                 std::uint32_t width, std::uint32_t height, std::uint32_t band_rows);

    // Takes row `y`; rows come in order, once, and any other is ignored.
    void put_row(std::uint32_t y, const std::uint8_t* rgba) override;
    // Fills the rows not handed on with black and sends the last band.
    void finish();

private:
    void advance();
    void send();

    xcb_connection_t* link_;
    xcb_drawable_t pixmap_;
    xcb_gcontext_t gc_;
    std::uint8_t depth_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t band_rows_;
    std::size_t stride_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t band_y_ = 0;
    std::uint32_t next_ = 0;
};

}  // namespace orvel::x11
