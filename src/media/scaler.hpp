#pragma once

#include <cstdint>

#include "config/scale_mode.hpp"
#include "media/image.hpp"
#include "media/orientation.hpp"
#include "media/resampler.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Fits `image` into a target_width x target_height rectangle by `mode` and
// returns a fresh image; the source is only read. Fill returns the cropped
// resampled image (alpha kept), stretch the resampled image, fit and center an
// opaque canvas, tile a canvas that is transparent where no copy lands.
// Degenerate input never fails: a target without area gives an image of that
// size without pixels, a source without area gives the target filled with
// opaque black (transparent for tile). Should memory run out, the result is
// an empty 0 x 0 image.
RgbaImage scale_image(const RgbaImage& image, std::uint32_t target_width, std::uint32_t target_height,
                      config::ScaleMode mode);

// scale_image for a source that arrives row by row (a streaming decoder):
// the same pixels, without ever holding the whole source. Fails when the
// source fails or memory runs out. A source stored in another `orientation`
// is scaled as the upright picture: the part of it the mode keeps is
// resampled as stored (only that part is decoded), then turned upright.
Result<RgbaImage> scale_rows(RowSource& source, std::uint32_t target_width, std::uint32_t target_height,
                             config::ScaleMode mode, Orientation orientation = Orientation::Normal);

// scale_rows with the result handed to `out` row by row, top to bottom, as
// it is made, instead of collected: rows target_width wide, target_height
// of them, equal to the rows of scale_rows' result anchored at the top-left
// corner (opaque black where it does not reach). Only tile mode and turned
// pictures are made whole first. Rows already handed on stay so when the
// source fails later.
Status scale_rows_into(RowSource& source, std::uint32_t target_width, std::uint32_t target_height,
                       config::ScaleMode mode, Orientation orientation, RowSink& out);

// Composites `image` over `canvas` with its top-left corner at (x, y),
// clipping it at the canvas edges, by the straight-alpha "over" rule in
// single precision with truncation (see blend_over).
void composite_over(RgbaImage& canvas, const RgbaImage& image, std::int64_t x, std::int64_t y);

// Blends the foreground pixel `over` onto the background pixel `under`
// (both R, G, B, A): a transparent foreground leaves the background alone, an
// opaque one replaces it, anything between mixes the colours weighted by
// their alphas.
void blend_over(std::uint8_t* under, const std::uint8_t* over);

// A scaled length as the geometry uses it: rounded half away from zero,
// clamped to 0..4294967295; not-a-number gives 0.
std::uint32_t round_scaled_length(double length);

enum class Background { None, OpaqueBlack, TransparentBlack };

// Where the pixels of a scale go, worked out from the sizes alone. The
// window says which part of the source resized to
// window.resized_width x window.resized_height is used (the resized size is
// the source's own when nothing is resampled); it lands on a canvas at
// (dest_x, dest_y), repeated across the canvas for tile.
struct ScalePlan {
    ResampleWindow window;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    Background background = Background::None;
    std::uint32_t dest_x = 0;
    std::uint32_t dest_y = 0;
    bool repeat = false;
};

// The plan for a source of width x height; both must be non-zero, as must
// the target.
ScalePlan plan_scale(std::uint32_t width, std::uint32_t height, std::uint32_t target_width, std::uint32_t target_height,
                     config::ScaleMode mode);

}  // namespace orvel::media
