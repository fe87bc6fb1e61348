/*
 * Colour conversion and resampling happen in a single swscale call per picture, and the layout
 * around it is worked out once and kept until the picture's size, format, colour matrix or range
 * changes. convert first runs prepare, which refreshes the plan, the scratch buffer and the
 * swscale context, then blackens the frame if the plan leaves part of it bare. swscale then writes
 * either straight into the frame or into the scratch buffer, from which place_scratch copies the
 * rows that are wanted.
 */
#include "media/video_converter.hpp"

#include <algorithm>
#include <cstring>

namespace orvel::media {
namespace {

// Lanczos, as the stills are resampled, so a video and a picture of the
// same scene look alike side by side.
constexpr int kScaleFlags = SWS_LANCZOS;

// With the colours at zero these four bytes mean the same in RGBA and BGRA order; the alpha comes
// last in both.
constexpr std::uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};

void fill_opaque_black(std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) std::memcpy(pixels.data() + i, kOpaqueBlack, 4);
}

}  // namespace

// The swscale context starts empty, and prepare takes that as the sign that nothing is set up yet,
// so the first convert builds everything.
VideoConverter::VideoConverter(const FfmpegFunctions& av, std::uint32_t target_width, std::uint32_t target_height,
                               config::ScaleMode mode)
    : av_(&av),
      target_width_(target_width),
      target_height_(target_height),
      mode_(mode),
      context_(nullptr, ScaleContextFreer{&av}) {}

Status VideoConverter::prepare(const AVFrame& picture) {
    if (context_ && picture.width == source_width_ && picture.height == source_height_ &&
        picture.format == source_format_ && picture.colorspace == source_colorspace_ &&
        picture.color_range == source_range_)
        return {};
    // Checked before the casts below, which would turn a negative size into a huge unsigned one,
    // and because plan_scale needs a source with area.
    if (picture.width <= 0 || picture.height <= 0) return fail("A decoded frame has no pixels");
    plan_ = plan_scale(static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height),
                       target_width_, target_height_, mode_);
    const ResampleWindow& window = plan_.window;
    // Direct means that the window is the entire resized picture and lands once. A 1000x1000
    // window at x = 389 of a 1778x1000 picture is not: swscale would also write the columns that
    // are to be cut off.
    direct_ = !plan_.repeat && window.x == 0 && window.y == 0 && window.width == window.resized_width &&
              window.height == window.resized_height;
    // True when the picture will overwrite every pixel of the frame, which saves convert the black
    // fill. Tile copies run to the right and bottom edges, so they cover it too.
    covers_target_ = plan_.repeat || (plan_.dest_x == 0 && plan_.dest_y == 0 && window.width >= target_width_ &&
                                      window.height >= target_height_);
    scratch_.clear();
    if (!direct_) {
        const auto bytes = rgba_byte_size(window.resized_width, window.resized_height);
        if (!bytes) return fail("A {}x{} frame does not fit in memory", window.resized_width, window.resized_height);
        scratch_.resize(*bytes);
    }
    // sws_getCachedContext frees the context it is given when it makes
    // another.
    SwsContext* context = av_->sws_get_cached_context(
        context_.release(), picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
        static_cast<int>(window.resized_width), static_cast<int>(window.resized_height), AV_PIX_FMT_BGRA, kScaleFlags,
        nullptr, nullptr, nullptr);
    // The old context was released into the call above, so after a failure context_ is empty and
    // the next picture goes through the whole setup again instead of taking the early return.
    if (context == nullptr)
        return fail("Cannot convert {}x{} frames of pixel format {} to {}x{}", picture.width, picture.height,
                    picture.format, window.resized_width, window.resized_height);
    context_.reset(context);
    // The matrix the video was encoded with (the SWS_CS_ numbers are those
    // of AVColorSpace), its range, out to full-range RGB.
    const bool full_range = picture.color_range == AVCOL_RANGE_JPEG;
    // The last three numbers leave the picture unadjusted: brightness 0, then contrast and
    // saturation in 16.16 fixed point, where 1 << 16 is a factor of one.
    av_->sws_set_colorspace_details(context, av_->sws_get_coefficients(picture.colorspace), full_range ? 1 : 0,
                                    av_->sws_get_coefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    source_width_ = picture.width;
    source_height_ = picture.height;
    source_format_ = picture.format;
    source_colorspace_ = picture.colorspace;
    source_range_ = picture.color_range;
    return {};
}

Status VideoConverter::convert(const AVFrame& picture, VideoFrame& frame) {
    if (auto prepared = prepare(picture); !prepared) return prepared;
    const auto bytes = rgba_byte_size(target_width_, target_height_);
    if (!bytes) return fail("A {}x{} frame does not fit in memory", target_width_, target_height_);
    frame.width = target_width_;
    frame.height = target_height_;
    // A reused buffer still holds the previous picture here, so margins have to be blackened again
    // for each frame, not just for the first.
    frame.pixels.resize(*bytes);
    if (target_width_ == 0 || target_height_ == 0) return {};
    if (!covers_target_) fill_opaque_black(frame.pixels);

    std::uint8_t* destination = scratch_.data();
    int stride = static_cast<int>(plan_.window.resized_width * VideoFrame::kBytesPerPixel);
    if (direct_) {
        // swscale starts at the picture's corner inside the frame and steps by whole frame rows,
        // which leaves the margins untouched. With dest_x = 240 it begins 240 * 4 = 960 bytes into
        // row dest_y.
        destination = frame.row(plan_.dest_y) + std::size_t{plan_.dest_x} * VideoFrame::kBytesPerPixel;
        stride = static_cast<int>(frame.row_bytes());
    }
    // BGRA is packed into one plane, so the other three pointers and strides stay empty.
    std::uint8_t* planes[4] = {destination, nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    av_->sws_scale(context_.get(), picture.data, picture.linesize, 0, picture.height, planes, strides);
    if (!direct_) place_scratch(frame);
    return {};
}

// The window of the resized picture, onto the frame at the plan's place;
// for tile, repeated across and down from the top-left corner.
void VideoConverter::place_scratch(VideoFrame& frame) const {
    const ResampleWindow& window = plan_.window;
    const std::size_t scratch_row = std::size_t{window.resized_width} * VideoFrame::kBytesPerPixel;
    const auto window_row = [&](std::uint32_t y) {
        return scratch_.data() + std::size_t{window.y + y} * scratch_row +
               std::size_t{window.x} * VideoFrame::kBytesPerPixel;
    };
    if (!plan_.repeat) {
        for (std::uint32_t y = 0; y < window.height && plan_.dest_y + y < frame.height; ++y)
            std::memcpy(frame.row(plan_.dest_y + y) + std::size_t{plan_.dest_x} * VideoFrame::kBytesPerPixel,
                        window_row(y), std::size_t{window.width} * VideoFrame::kBytesPerPixel);
        return;
    }
    // Rows wrap by the remainder: with a resized height of 300, frame row 700 takes picture row
    // 100.
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* source = window_row(y % window.resized_height);
        std::uint8_t* target = frame.row(y);
        for (std::uint32_t x = 0; x < frame.width; x += window.resized_width) {
            // The last copy in a row is cut at the frame's edge. For a frame 1000 wide and a
            // picture 300 wide, copies start at 0, 300, 600 and 900, and the last one takes 100
            // pixels.
            const std::uint32_t pixels = std::min(window.resized_width, frame.width - x);
            std::memcpy(target + std::size_t{x} * VideoFrame::kBytesPerPixel, source,
                        std::size_t{pixels} * VideoFrame::kBytesPerPixel);
        }
    }
}

}  // namespace orvel::media
