/*
 * Scales pictures to a target size in two steps. A plan, worked out from sizes and mode alone,
 * says which window of the resized picture to compute and where it lands on what background; the
 * resampler then pushes that window's rows into a sink. One sink blends them onto a whole canvas,
 * another frames them into full target rows for a caller that streams. Tiled, turned and empty
 * pictures are made whole even when streaming was asked for. The sinks hold the plan by reference,
 * so it must outlive them.
 */
#include "media/scaler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#include "util/log.hpp"

namespace orvel::media {
namespace {

static constexpr log::Target kLog{"orvel::media::scaler"};

using config::ScaleMode;

// The negated comparison sends NaN to 0 along with negative values, since converting NaN to an
// integer is undefined. 127.9 gives 127.
std::uint8_t to_channel(float value) {
    // Truncation toward zero, saturating like a checked float-to-byte cast.
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<std::uint8_t>(value);
}

// What blending a pixel of alpha `alpha` onto one fixed background pixel
// does; blend_over evaluated once per (alpha, channel value) so the canvases
// that start uniform can be filled by lookup. Each canvas pixel receives at
// most one image pixel in these modes, so the background is always the
// initial one.
struct BlendTable {
    std::array<std::array<std::uint8_t, 256>, 256> colour{};  // [alpha][value]
    std::array<std::uint8_t, 256> alpha{};

    // Only channel 0 of each blend is kept, so one table serves red, green and blue just when the
    // background's three colours are equal, as they are for both blacks used here.
    explicit BlendTable(const std::array<std::uint8_t, 4>& background) {
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                std::array<std::uint8_t, 4> pixel = background;
                const std::array<std::uint8_t, 4> over{static_cast<std::uint8_t>(c), 0, 0,
                                                       static_cast<std::uint8_t>(a)};
                blend_over(pixel.data(), over.data());
                colour[a][c] = pixel[0];
                // The resulting alpha does not depend on the colour value, so each pass over `c`
                // stores the same number again.
                alpha[a] = pixel[3];
            }
        }
    }

    // The canvas must already hold the table's background: pixels of alpha 0 are left as they are,
    // and the table's results assume that background beneath.
    void apply(std::uint8_t* canvas, const std::uint8_t* image, std::uint32_t pixels) const {
        for (std::uint32_t i = 0; i < pixels; ++i, canvas += 4, image += 4) {
            const std::uint8_t a = image[3];
            if (a == 0) continue;  // the canvas already holds the background
            if (a == 255) {
                // Same outcome as blend_over for an opaque pixel, without the lookups.
                std::memcpy(canvas, image, 4);
                continue;
            }
            const auto& row = colour[a];
            canvas[0] = row[image[0]];
            canvas[1] = row[image[1]];
            canvas[2] = row[image[2]];
            canvas[3] = alpha[a];
        }
    }
};

// Built on first use and shared from then on; the language makes the initialisation of a local
// static safe across threads.
const BlendTable& blend_onto_opaque_black() {
    static const BlendTable table({0, 0, 0, 255});
    return table;
}

const BlendTable& blend_onto_transparent_black() {
    static const BlendTable table({0, 0, 0, 0});
    return table;
}

Result<RgbaImage> make_canvas(std::uint32_t width, std::uint32_t height, Background background) {
    const auto bytes = rgba_byte_size(width, height);
    if (!bytes) return fail("A {}x{} image does not fit in memory", width, height);
    RgbaImage canvas{width, height, allocate_pixels(*bytes)};
    // Only the alpha bytes are set here. Black colour, and the whole of a transparent canvas, rest
    // on allocate_pixels handing back zeroed bytes.
    if (background == Background::OpaqueBlack)
        for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;
    return canvas;
}

// Writes the rows of a plan's window onto the canvas.
class CanvasSink final : public RowSink {
public:
    // `blend_` stays null when the plan's background is neither of the two blacks; rows are then
    // copied as they come, alpha included.
    CanvasSink(RgbaImage& canvas, const ScalePlan& plan) : canvas_(canvas), plan_(plan) {
        if (plan.background == Background::OpaqueBlack) blend_ = &blend_onto_opaque_black();
        if (plan.background == Background::TransparentBlack) blend_ = &blend_onto_transparent_black();
        if (plan.repeat) tile_row_.resize(std::size_t{plan.window.width} * RgbaImage::kBytesPerPixel);
    }

    void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
        if (plan_.repeat) return put_tiled_row(y, rgba);
        std::uint8_t* target = canvas_.row(plan_.dest_y + y) + std::size_t{plan_.dest_x} * RgbaImage::kBytesPerPixel;
        if (blend_)
            blend_->apply(target, rgba, plan_.window.width);
        else
            std::memcpy(target, rgba, std::size_t{plan_.window.width} * RgbaImage::kBytesPerPixel);
    }

private:
    // Copies never overlap, so the row is blended once and then repeated
    // across and down the canvas, clipped at its edges.
    void put_tiled_row(std::uint32_t y, const std::uint8_t* rgba) {
        // The clearing is needed for every row: the blend skips pixels of alpha 0, which would
        // otherwise keep the previous row's colours. Zeros are also the transparent black the
        // table was built for.
        std::ranges::fill(tile_row_, 0);
        // `blend_` is used without a null check because plan_tile, which sets `repeat`, always
        // asks for transparent black as well.
        blend_->apply(tile_row_.data(), rgba, plan_.window.width);
        // The step is the full tile size, while the row buffer holds the window's width, already
        // cut to the canvas. Both sizes must be above zero or the loops below would not advance;
        // empty sources are turned away before planning.
        const std::uint32_t tile_width = plan_.window.resized_width;
        const std::uint32_t tile_height = plan_.window.resized_height;
        // Counted in 64 bits so that adding a tile height cannot wrap. On a canvas 1080 high with
        // tiles of 400, row 100 lands on rows 100, 500 and 900.
        for (std::uint64_t row = y; row < canvas_.height; row += tile_height) {
            std::uint8_t* target = canvas_.row(static_cast<std::uint32_t>(row));
            for (std::uint64_t x = 0; x < canvas_.width; x += tile_width) {
                // The last copy is cut at the right edge: on a canvas 1000 wide, tiles of 300
                // start at 0, 300, 600 and 900, and the last one gets 100 pixels.
                const auto pixels = static_cast<std::size_t>(std::min<std::uint64_t>(tile_width, canvas_.width - x));
                std::memcpy(target + x * RgbaImage::kBytesPerPixel, tile_row_.data(),
                            pixels * RgbaImage::kBytesPerPixel);
            }
        }
    }

    RgbaImage& canvas_;
    const ScalePlan& plan_;
    const BlendTable* blend_ = nullptr;
    std::vector<std::uint8_t> tile_row_;
};

// The larger of the two ratios makes the picture cover the target, and the surplus is cropped
// evenly. For 4000x3000 on 1920x1080 the ratios are 0.48 and 0.36, so it is resized to 1920x1440
// and the window starts at y = 180.
ScalePlan plan_fill(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                    std::uint32_t target_height) {
    const double sx = static_cast<double>(target_width) / width;
    const double sy = static_cast<double>(target_height) / height;
    const double s = std::fmax(sx, sy);
    const std::uint32_t resized_width = round_scaled_length(width * s);
    const std::uint32_t resized_height = round_scaled_length(height * s);
    // The comparisons keep the unsigned subtraction from wrapping should a resized side come out
    // below the target. The canvas takes the crop's size, so it would then be smaller than the
    // target too.
    const std::uint32_t x0 = resized_width >= target_width ? (resized_width - target_width) / 2 : 0;
    const std::uint32_t y0 = resized_height >= target_height ? (resized_height - target_height) / 2 : 0;
    const std::uint32_t crop_width = std::min(resized_width - x0, target_width);
    const std::uint32_t crop_height = std::min(resized_height - y0, target_height);
    return {.window = {resized_width, resized_height, x0, y0, crop_width, crop_height},
            .canvas_width = crop_width,
            .canvas_height = crop_height};
}

// The smaller ratio keeps the whole picture in view, with black bars around it. For 4000x3000 on
// 1920x1080 that is 0.36, giving 1440x1080 placed at x = 240, y = 0.
ScalePlan plan_fit(std::uint32_t width, std::uint32_t height, std::uint32_t target_width, std::uint32_t target_height) {
    const double sx = static_cast<double>(target_width) / width;
    const double sy = static_cast<double>(target_height) / height;
    const double s = std::fmin(sx, sy);
    const std::uint32_t resized_width = round_scaled_length(width * s);
    const std::uint32_t resized_height = round_scaled_length(height * s);
    const std::uint32_t x = target_width >= resized_width ? (target_width - resized_width) / 2 : 0;
    const std::uint32_t y = target_height >= resized_height ? (target_height - resized_height) / 2 : 0;
    // The window starts at 0, 0 because nothing is cropped for looks; its size is limited only so
    // that it cannot run past the canvas.
    return {.window = {resized_width, resized_height, 0, 0, std::min(resized_width, target_width - x),
                       std::min(resized_height, target_height - y)},
            .canvas_width = target_width,
            .canvas_height = target_height,
            .background = Background::OpaqueBlack,
            .dest_x = x,
            .dest_y = y};
}

// Keeps the picture's own size, cropping an axis that is too long and padding one that is too
// short. For 3000x1000 on 1920x1080, dx is -540 and dy is 40: the window is 1920x1000 taken from x
// = 540, placed at y = 40.
ScalePlan plan_center(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                      std::uint32_t target_height) {
    // Signed, as the picture may be the larger one. Division rounds toward zero, so an odd pixel
    // falls to the right or bottom: a width of 1925 on 1920 gives -2, cutting 2 pixels on the left
    // and 3 on the right.
    const std::int64_t dx = (std::int64_t{target_width} - std::int64_t{width}) / 2;
    const std::int64_t dy = (std::int64_t{target_height} - std::int64_t{height}) / 2;
    std::uint32_t crop_x = 0, crop_y = 0, crop_width = width, crop_height = height;
    if (dx < 0 || dy < 0) {
        crop_x = static_cast<std::uint32_t>(std::min<std::int64_t>(dx < 0 ? -dx : 0, width));
        crop_y = static_cast<std::uint32_t>(std::min<std::int64_t>(dy < 0 ? -dy : 0, height));
        crop_width = std::min(width - crop_x, std::min(target_width, width));
        crop_height = std::min(height - crop_y, std::min(target_height, height));
    }
    const auto dest_x = static_cast<std::uint32_t>(std::max<std::int64_t>(dx, 0));
    const auto dest_y = static_cast<std::uint32_t>(std::max<std::int64_t>(dy, 0));
    // Whatever reaches past the canvas is clipped.
    crop_width = std::min(crop_width, target_width - dest_x);
    crop_height = std::min(crop_height, target_height - dest_y);
    return {.window = {width, height, crop_x, crop_y, crop_width, crop_height},
            .canvas_width = target_width,
            .canvas_height = target_height,
            .background = Background::OpaqueBlack,
            .dest_x = dest_x,
            .dest_y = dest_y};
}

ScalePlan plan_tile(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                    std::uint32_t target_height) {
    // The window is cut to the canvas so that no unseen part of a large tile is computed, while
    // the resized size stays the whole tile's, since it is the step between copies.
    return {.window = {width, height, 0, 0, std::min(width, target_width), std::min(height, target_height)},
            .canvas_width = target_width,
            .canvas_height = target_height,
            .background = Background::TransparentBlack,
            .repeat = true};
}

// Collects a window's rows into an image of its own.
class ImageSink final : public RowSink {
public:
    ImageSink(std::uint32_t width, std::uint32_t height)
        : image_{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * RgbaImage::kBytesPerPixel)} {}
    void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
        // Copies a full row of the image, so the image must have been made with the window's
        // width.
        std::memcpy(image_.row(y), rgba, image_.row_bytes());
    }
    RgbaImage take() { return std::move(image_); }

private:
    RgbaImage image_;
};

// The window of the upright picture is, in the stored one resized alike, a
// window turned the other way: that one is resampled, turned upright, and
// placed as the plan places the upright window.
Status place_oriented(RowSource& source, const ScalePlan& plan, Orientation orientation, RgbaImage& canvas) {
    const ResampleWindow& upright = plan.window;
    // Turning swaps the sides or leaves them, so the same function leads back from upright to
    // stored: 1080x1920 upright is 1920x1080 stored under a quarter turn.
    const PixelSize resized = upright_size(upright.resized_width, upright.resized_height, orientation);
    const PixelRect stored =
        stored_rect({upright.x, upright.y, upright.width, upright.height}, resized.width, resized.height, orientation);
    // The window is gathered whole because, after a quarter turn, one upright row draws on every
    // stored row.
    ImageSink window(stored.width, stored.height);
    const ResampleWindow stored_window{resized.width, resized.height, stored.x, stored.y, stored.width, stored.height};
    if (auto status = resample_rows(source, stored_window, window); !status) return status;
    const RgbaImage turned = oriented(window.take(), orientation);
    ScalePlan placed = plan;
    // The turned image holds just the window, so the crop offset is now zero; background and
    // destination stay the plan's. For tiles the step becomes the clipped size, which differs from
    // the tile's own only where a single copy spans the canvas.
    placed.window = {turned.width, turned.height, 0, 0, turned.width, turned.height};
    CanvasSink sink(canvas, placed);
    for (std::uint32_t y = 0; y < turned.height; ++y) sink.put_row(y, turned.row(y));
    return {};
}

Result<RgbaImage> scale_rows_unguarded(RowSource& unbinned, std::uint32_t target_width, std::uint32_t target_height,
                                       ScaleMode mode, Orientation orientation) {
    // Pictures held whole and streamed ones reach the resampler alike.
    BinnedRowSource source(unbinned);
    if (target_width == 0 || target_height == 0) return RgbaImage{target_width, target_height, {}};
    // An empty source gives plain background. Returning here also keeps zero sizes away from the
    // divisions in the plans and from the tile loops.
    if (source.width() == 0 || source.height() == 0)
        return make_canvas(target_width, target_height,
                           mode == ScaleMode::Tile ? Background::TransparentBlack : Background::OpaqueBlack);

    // Sizes are read before resampling, which may have the source reduce itself and so change what
    // width() and height() report. The plan works on the upright size, while rows are still read
    // as stored.
    const PixelSize upright = upright_size(source.width(), source.height(), orientation);
    const ScalePlan plan = plan_scale(upright.width, upright.height, target_width, target_height, mode);
    auto canvas = make_canvas(plan.canvas_width, plan.canvas_height, plan.background);
    if (!canvas) return canvas;
    if (orientation != Orientation::Normal) {
        if (auto placed = place_oriented(source, plan, orientation, *canvas); !placed)
            return std::unexpected(placed.error());
        return canvas;
    }
    CanvasSink sink(*canvas, plan);
    if (auto status = resample_rows(source, plan.window, sink); !status) return std::unexpected(status.error());
    return canvas;
}

// Turns a plan's window rows into whole rows of the target, with the
// background around them, handed on top to bottom. Rows the window does
// not reach are opaque black, as the canvas would have them.
class FramingSink final : public RowSink {
public:
    FramingSink(const ScalePlan& plan, std::uint32_t target_width, std::uint32_t target_height, RowSink& out)
        : plan_(plan),
          target_height_(target_height),
          out_(out),
          copied_width_(std::min(plan.window.width, target_width - std::min(plan.dest_x, target_width))),
          background_(std::size_t{target_width} * RgbaImage::kBytesPerPixel) {
        for (std::size_t i = 3; i < background_.size(); i += 4) background_[i] = 255;
        // Later rows rewrite only the window's span, so the black at either side is laid down
        // once, here.
        row_ = background_;
        // One table is enough, as plan_tile, the plan that names transparent black, is not passed
        // to this sink.
        if (plan.background == Background::OpaqueBlack) blend_ = &blend_onto_opaque_black();
    }

    void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
        const std::uint64_t target_y = std::uint64_t{plan_.dest_y} + y;
        if (target_y >= target_height_) return;
        // For the first row this emits the black rows above the window; for rows that follow on
        // directly it does nothing. With a window placed at y = 40, rows 0 to 39 go out first.
        // Rows must arrive in ascending order, because `next_` only moves forward.
        pad_to(static_cast<std::uint32_t>(target_y));
        const std::size_t offset = std::size_t{plan_.dest_x} * RgbaImage::kBytesPerPixel;
        const std::size_t length = std::size_t{copied_width_} * RgbaImage::kBytesPerPixel;
        // The span still holds the previous row's pixels, and the blend skips alpha 0, so without
        // restoring the background old pixels would show through.
        if (blend_) {
            // The table blends onto what the row holds: the background.
            std::memcpy(row_.data() + offset, background_.data() + offset, length);
            blend_->apply(row_.data() + offset, rgba, copied_width_);
        } else {
            std::memcpy(row_.data() + offset, rgba, length);
        }
        out_.put_row(next_++, row_.data());
    }

    // The rows below the window.
    void finish() { pad_to(target_height_); }

private:
    // Does nothing once `next_` has reached `y`. Called with the target height after the last row,
    // it completes the picture even if the window delivered no rows.
    void pad_to(std::uint32_t y) {
        for (; next_ < y; ++next_) out_.put_row(next_, background_.data());
    }

    const ScalePlan& plan_;
    std::uint32_t target_height_;
    RowSink& out_;
    std::uint32_t copied_width_;
    std::vector<std::uint8_t> background_;
    std::vector<std::uint8_t> row_;
    const BlendTable* blend_ = nullptr;
    std::uint32_t next_ = 0;
};

// Hands the rows of a finished image on as the framing sink hands a
// window's: anchored at the top-left corner, black where it does not reach.
void put_image_rows(const RgbaImage& image, std::uint32_t target_width, std::uint32_t target_height, RowSink& out) {
    // An image without pixels has no rows to point into, so none are read and finish() supplies a
    // fully black picture.
    const std::uint32_t rows = image.pixels.empty() ? 0 : std::min(image.height, target_height);
    const ScalePlan whole{.window = {image.width, image.height, 0, 0, std::min(image.width, target_width), rows}};
    FramingSink framing(whole, target_width, target_height, out);
    for (std::uint32_t y = 0; y < rows; ++y) framing.put_row(y, image.row(y));
    framing.finish();
}

Status scale_rows_into_unguarded(RowSource& unbinned, std::uint32_t target_width, std::uint32_t target_height,
                                 ScaleMode mode, Orientation orientation, RowSink& out) {
    // Succeeds without handing over a single row.
    if (target_width == 0 || target_height == 0) return {};
    // Tiles repeat rows, and a turned picture arrives turned: those are
    // made whole first.
    const bool streams = unbinned.width() != 0 && unbinned.height() != 0 && mode != ScaleMode::Tile &&
                         orientation == Orientation::Normal;
    // This path needs memory for the whole canvas, unlike the streaming one below. When either
    // succeeds, `out` has received exactly target_height rows.
    if (!streams) {
        auto canvas = scale_rows_unguarded(unbinned, target_width, target_height, mode, orientation);
        if (!canvas) return std::unexpected(std::move(canvas.error()));
        put_image_rows(*canvas, target_width, target_height, out);
        return {};
    }
    BinnedRowSource source(unbinned);
    const ScalePlan plan = plan_scale(source.width(), source.height(), target_width, target_height, mode);
    FramingSink framing(plan, target_width, target_height, out);
    // A failure midway returns without finish(), so `out` may already have taken some of the rows.
    if (auto status = resample_rows(source, plan.window, framing); !status) return status;
    framing.finish();
    return {};
}

// The return type follows the callable's, so one wrapper serves both the Result and the Status
// entry points.
template <class Scale>
auto out_of_memory_as_error(const RowSource& source, std::uint32_t target_width, std::uint32_t target_height,
                            Scale&& scale) -> decltype(scale()) {
    // Vectors throw length_error for sizes beyond their maximum and bad_alloc when memory runs
    // out; both drop through to the same error. Other exceptions pass on to the caller.
    try {
        return scale();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail("Not enough memory to scale a {}x{} image to {}x{}", source.width(), source.height(), target_width,
                target_height);
}

}  // namespace

// NaN is caught first, since neither the clamp nor the cast has a sound answer for it. Halves
// round away from zero, so 2.5 gives 3; negative lengths give 0 and 1e10 gives 4294967295.
std::uint32_t round_scaled_length(double length) {
    if (std::isnan(length)) return 0;
    return static_cast<std::uint32_t>(std::clamp(std::round(length), 0.0, 4294967295.0));
}

// Blends `over` onto `under` in place, with colours not premultiplied by alpha. An invisible pixel
// changes nothing and an opaque one replaces all four bytes; BlendTable takes the same shortcuts,
// so both agree.
void blend_over(std::uint8_t* under, const std::uint8_t* over) {
    if (over[3] == 0) return;
    if (over[3] == 255) {
        std::memcpy(under, over, 4);
        return;
    }
    const float alpha_over = over[3] / 255.0f;
    const float alpha_under = under[3] / 255.0f;
    const float alpha = alpha_over + alpha_under - alpha_over * alpha_under;
    if (alpha == 0.0f) return;
    for (int c = 0; c < 3; ++c) {
        const float colour_over = over[c] / 255.0f;
        const float colour_under = under[c] / 255.0f;
        // Dividing by the combined alpha takes the weighting back out of the colour. White of
        // alpha 51 over transparent black stays white with alpha about 51; over opaque black it
        // becomes a grey of about 51.
        const float mixed = (colour_over * alpha_over + colour_under * alpha_under * (1.0f - alpha_over)) / alpha;
        under[c] = to_channel(mixed * 255.0f);
    }
    under[3] = to_channel(alpha * 255.0f);
}

void composite_over(RgbaImage& canvas, const RgbaImage& image, std::int64_t x, std::int64_t y) {
    // Clips the image to the canvas in signed 64-bit numbers, as the position may be negative. At
    // x = -10, a 100 wide image on a 50 wide canvas fills columns 0 to 49 from its columns 10 to
    // 59. Without overlap the loops do not run.
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    const std::int64_t right = std::min<std::int64_t>(x + image.width, canvas.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + image.height, canvas.height);
    for (std::int64_t row = top; row < bottom; ++row) {
        std::uint8_t* under = canvas.row(static_cast<std::uint32_t>(row));
        const std::uint8_t* over = image.row(static_cast<std::uint32_t>(row - y));
        for (std::int64_t column = left; column < right; ++column)
            blend_over(under + column * 4, over + (column - x) * 4);
    }
}

// Width and height must not be zero, because the fill and fit plans divide by them.
ScalePlan plan_scale(std::uint32_t width, std::uint32_t height, std::uint32_t target_width, std::uint32_t target_height,
                     ScaleMode mode) {
    switch (mode) {
        case ScaleMode::Fill: return plan_fill(width, height, target_width, target_height);
        case ScaleMode::Fit: return plan_fit(width, height, target_width, target_height);
        case ScaleMode::Stretch:
            // Each axis is resized on its own to the target, so proportions are not kept and
            // nothing is cropped or padded.
            return {.window = {target_width, target_height, 0, 0, target_width, target_height},
                    .canvas_width = target_width,
                    .canvas_height = target_height};
        case ScaleMode::Center: return plan_center(width, height, target_width, target_height);
        case ScaleMode::Tile: return plan_tile(width, height, target_width, target_height);
    }
    // Reached only by a value outside the enumerators above, which is treated as fill.
    return plan_fill(width, height, target_width, target_height);
}

Result<RgbaImage> scale_rows(RowSource& source, std::uint32_t target_width, std::uint32_t target_height, ScaleMode mode,
                             Orientation orientation) {
    return out_of_memory_as_error(source, target_width, target_height, [&] {
        return scale_rows_unguarded(source, target_width, target_height, mode, orientation);
    });
}

Status scale_rows_into(RowSource& source, std::uint32_t target_width, std::uint32_t target_height, ScaleMode mode,
                       Orientation orientation, RowSink& out) {
    return out_of_memory_as_error(source, target_width, target_height, [&] {
        return scale_rows_into_unguarded(source, target_width, target_height, mode, orientation, out);
    });
}

// Callers learn of a failure only through the empty image, as the error itself ends in the log. A
// target with a zero side also yields no pixels, but without a warning.
RgbaImage scale_image(const RgbaImage& image, std::uint32_t target_width, std::uint32_t target_height, ScaleMode mode) {
    ImageRowSource rows(image);
    auto scaled = scale_rows(rows, target_width, target_height, mode);
    if (scaled) return std::move(*scaled);
    kLog.warn("{}", scaled.error().message());
    return {};
}

}  // namespace orvel::media
