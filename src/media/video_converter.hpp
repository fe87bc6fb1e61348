#pragma once

#include <cstdint>
#include <vector>

#include "config/scale_mode.hpp"
#include "media/ffmpeg_objects.hpp"
#include "media/scaler.hpp"
#include "media/video_frame.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Turns decoded pictures into target-sized BGRA frames in one of the scale
// modes, with the geometry the stills use (plan_scale): libswscale converts
// the colours and resamples in one pass, straight into the frame where the
// mode keeps the whole resized picture, through a scratch picture where it
// crops (fill) or repeats it (tile). Keeps its swscale context and scratch
// buffer from frame to frame; a picture of another size or format makes
// new ones.
class VideoConverter {
public:
    VideoConverter(const FfmpegFunctions& av, std::uint32_t target_width, std::uint32_t target_height,
                   config::ScaleMode mode);

    // Writes `picture` into `frame`, reusing its pixel buffer's memory when
    // it has room; sets its size, not its time. Fails when memory runs out
    // or swscale cannot convert the picture's format.
    Status convert(const AVFrame& picture, VideoFrame& frame);

private:
    Status prepare(const AVFrame& picture);
    void place_scratch(VideoFrame& frame) const;

    const FfmpegFunctions* av_;
    std::uint32_t target_width_;
    std::uint32_t target_height_;
    config::ScaleMode mode_;
    ScaleContext context_;
    // What the context was made for.
    int source_width_ = 0;
    int source_height_ = 0;
    int source_format_ = AV_PIX_FMT_NONE;
    int source_colorspace_ = AVCOL_SPC_UNSPECIFIED;
    int source_range_ = AVCOL_RANGE_UNSPECIFIED;
    ScalePlan plan_;
    bool direct_ = false;
    bool covers_target_ = false;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace orvel::media
