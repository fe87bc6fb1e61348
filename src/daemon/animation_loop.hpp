#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/scale_mode.hpp"
#include "media/animation.hpp"
#include "media/frame_store.hpp"
#include "util/error.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"
#include "x11/double_buffer.hpp"
#include "x11/screen_frame.hpp"

namespace orvel::daemon {

// --- Pieces both players share -----------------------------------------------

// The shortest time a frame stays up under a frame-rate cap: 1 / max_fps
// seconds rounded to the nearest nanosecond (60 gives 16666667 ns); zero
// when max_fps is 0, which means no cap.
std::chrono::nanoseconds frame_rate_cap(std::uint32_t max_fps);

// How long a frame of `delay` stays on screen: the larger of the delay and
// the cap.
std::chrono::nanoseconds frame_interval(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap);

// frame_count / total seconds, or 0 when the total is zero.
double frames_per_second(std::uint64_t frame_count, std::chrono::nanoseconds total);

// An animation ready to play: every frame scaled to the screen and held
// once in the server's layout, with the frames' delays.
struct ScreenAnimation {
    std::vector<x11::ScreenFrame> frames;
    std::vector<std::chrono::nanoseconds> delays;
};

// Scales each frame of `animation` to `grid`'s size by `mode` and keeps it
// compact (see media::CompactFrames), releasing each decoded frame as soon
// as it is scaled, so that the decoded and the scaled frames never all exist
// at once. Fails when memory runs out.
Result<media::CompactFrames> prepare_compact_frames(media::Animation animation, const media::TileGrid& grid,
                                                    config::ScaleMode mode);

// Where a late player resumes. Frames whose whole time on screen already
// lies in the past are skipped; the frame whose time has begun but not
// ended is shown, late, rather than dropped.
struct CatchUp {
    std::chrono::steady_clock::time_point next_frame_time;
    std::size_t index = 0;
    std::uint64_t skipped = 0;  // frames skipped by this call
};
CatchUp catch_up(std::chrono::steady_clock::time_point next_frame_time, std::chrono::steady_clock::time_point now,
                 std::size_t index, std::span<const std::chrono::nanoseconds> intervals);

// --- The foreground player ----------------------------------------------------

// The summary AnimationLoop::info gives.
struct AnimationInfo {
    std::uint64_t frame_count = 0;
    std::chrono::nanoseconds total_duration{};
    double fps = 0.0;
    std::uint32_t width = 0;  // of the decoded frames
    std::uint32_t height = 0;
    bool paused = false;
};

// Plays an animation as the root background on the calling thread until it
// is stopped, on an absolute schedule so that drawing time does not add up
// to drift. Owns the scaled frames, kept compact, and the two pixmaps, which
// must go before the Connection they were made on: call destroy(), or let
// the loop go first.
class AnimationLoop {
public:
    // AnimationLoop::new: creates the renderer on `connection` and scales
    // every frame to the screen by `mode`. `max_fps` 0 means no cap; with
    // `skip_frames` a late loop drops frames to catch up. `upload` is the
    // preferred way to the server (see AnimationRenderer::create).
    static Result<AnimationLoop> create(media::Animation animation, const x11::Connection& connection,
                                        std::uint32_t max_fps, config::ScaleMode mode, bool skip_frames,
                                        x11::FrameUpload upload = x11::FrameUpload::SharedMemory);

    AnimationInfo info() const;

    // Shows frame after frame, looping, until the stop flag is seen (then
    // success) or a frame cannot be drawn (then that error). Fails with "No
    // frames to display" when there is nothing to show.
    Status run(const x11::Connection& connection);

    // Frees both pixmaps without waiting; never fails.
    void destroy(const x11::Connection& connection) &&;

    // Shared with whoever wants to pause or stop the loop from another
    // thread; read once per frame (every 50 ms while paused).
    std::shared_ptr<std::atomic<bool>> paused_flag() const { return paused_; }
    std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }

    x11::FrameUpload upload() const { return renderer_.upload(); }
    const x11::DoubleBuffer& buffer() const { return renderer_.buffer(); }

private:
    AnimationLoop(x11::AnimationRenderer renderer) : renderer_(std::move(renderer)) {}

    // The decoded animation's figures; its pixels are let go once scaled.
    std::uint64_t frame_count_ = 0;
    std::chrono::nanoseconds total_duration_{};
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;

    std::optional<media::CompactFrames> frames_;
    std::uint32_t max_fps_ = 0;
    config::ScaleMode mode_ = config::ScaleMode::Fill;
    bool skip_frames_ = true;
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    x11::AnimationRenderer renderer_;
};

}  // namespace orvel::daemon
