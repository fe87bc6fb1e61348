#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/scale_mode.hpp"
#include "media/animation.hpp"
#include "media/frame_store.hpp"
#include "util/error.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"
#include "x11/double_buffer.hpp"
#include "x11/screen_frame.hpp"

namespace orvel::x11 {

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
    static Result<AnimationLoop> create(media::Animation animation, const Connection& connection, std::uint32_t max_fps,
                                        config::ScaleMode mode, bool skip_frames,
                                        FrameUpload upload = FrameUpload::SharedMemory);

    AnimationInfo info() const;

    // Shows frame after frame, looping, until the stop flag is seen (then
    // success) or a frame cannot be drawn (then that error). Fails with "No
    // frames to display" when there is nothing to show.
    Status run(const Connection& connection);

    // Frees both pixmaps without waiting; never fails.
    void destroy(const Connection& connection) &&;

    // Shared with whoever wants to pause or stop the loop from another
    // thread; read once per frame (every 50 ms while paused).
    std::shared_ptr<std::atomic<bool>> paused_flag() const { return paused_; }
    std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }

    FrameUpload upload() const { return renderer_.upload(); }
    const DoubleBuffer& buffer() const { return renderer_.buffer(); }

private:
    AnimationLoop(AnimationRenderer renderer) : renderer_(std::move(renderer)) {}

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
    AnimationRenderer renderer_;
};

}  // namespace orvel::x11
