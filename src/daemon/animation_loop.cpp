/*
 * Plays a decoded animation on the calling thread, frame after frame, until told to stop. Creation
 * scales the frames to the renderer's buffer and keeps them as tile changes, each against the
 * frame before, with one more set from the last frame back to the first. The play loop works on a
 * running deadline: it waits out a pause, optionally skips frames whose time has passed, draws,
 * presents, then sleeps until the next deadline. The pause and stop flags are atomics read on
 * every pass. Destroying the loop drops its frames, so a later run would fail for want of any.
 */
#include "daemon/animation_loop.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "media/bgra.hpp"
#include "media/scaler.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr orvel::log::Target kLog{"orvel::daemon::animation_loop"};

constexpr auto kPausePoll = std::chrono::milliseconds(50);
constexpr std::uint64_t kSkipReportEvery = 100;

}  // namespace

// A cap is held as the shortest time a frame may stay up: 60 gives 16,666,667 ns. Zero means no
// cap and must return early, ahead of the division.
std::chrono::nanoseconds frame_rate_cap(std::uint32_t max_fps) {
    if (max_fps == 0) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(std::llround(1e9 / static_cast<double>(max_fps)));
}

// The cap only lengthens: at 30 frames a second a 10 ms frame stays for about 33.3 ms, while a 100
// ms frame keeps its 100 ms. No frame is dropped for it, so a capped animation runs longer
// overall.
std::chrono::nanoseconds frame_interval(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap) {
    return std::max(delay, cap);
}

double frames_per_second(std::uint64_t frame_count, std::chrono::nanoseconds total) {
    if (total <= std::chrono::nanoseconds::zero()) return 0.0;
    return static_cast<double>(frame_count) / std::chrono::duration<double>(total).count();
}

Result<media::CompactFrames> prepare_compact_frames(media::Animation animation, const media::TileGrid& grid,
                                                    config::ScaleMode mode) {
    media::CompactFrames frames(grid);
    media::FrameDeltaEncoder encoder(grid);
    for (media::AnimationFrame& frame : animation.frames) {
        media::RgbaImage scaled = media::scale_image(frame.image, grid.width(), grid.height(), mode);
        // The decoded frame is not needed again; holding both sets at once
        // would double the peak.
        frame.image = media::RgbaImage{};
        // The encoder is given only buffers of exactly the grid's size, so a scaled image of any
        // other size ends the load here.
        if (scaled.pixels.size() != grid.frame_bytes())
            return fail("Not enough memory to scale the animation's frames to {}x{}", grid.width(), grid.height());
        media::rgba_to_bgra(scaled.pixels);
        auto changes = encoder.add(std::move(scaled.pixels));
        if (!changes) return std::unexpected(std::move(changes.error()));
        if (auto added = frames.add(std::move(*changes), frame.delay); !added)
            return std::unexpected(std::move(added.error()));
    }
    // The result has two layers: an error, or success that may still hold no closing changes, in
    // which case the store is left without them.
    auto loop = encoder.close_loop();
    if (!loop) return std::unexpected(std::move(loop.error()));
    if (*loop) frames.close_loop(std::move(**loop));
    return frames;
}

// Moves the deadline and the index on together, past each frame whose whole interval is over. With
// three 40 ms frames, index 2 due at 0 and now at 100 ms, it steps to index 0 at 40 and index 1 at
// 80, then stops as 120 is still ahead: two skipped.
CatchUp catch_up(std::chrono::steady_clock::time_point next_frame_time, std::chrono::steady_clock::time_point now,
                 std::size_t index, std::span<const std::chrono::nanoseconds> intervals) {
    CatchUp result{next_frame_time, index, 0};
    if (intervals.empty()) return result;
    // A frame of zero length has no time of its own to skip; stopping there
    // also keeps an all-zero animation from spinning here.
    while (intervals[result.index] > std::chrono::nanoseconds::zero() &&
           result.next_frame_time + intervals[result.index] <= now) {
        result.next_frame_time += intervals[result.index];
        result.index = (result.index + 1) % intervals.size();
        ++result.skipped;
    }
    return result;
}

Result<AnimationLoop> AnimationLoop::create(media::Animation animation, const x11::Connection& connection,
                                            std::uint32_t max_fps, config::ScaleMode mode, bool skip_frames,
                                            x11::FrameUpload upload) {
    auto renderer = x11::AnimationRenderer::create(connection, upload);
    if (!renderer) return forward_error(renderer);
    AnimationLoop loop(std::move(*renderer));
    // The count, duration and decoded size are copied now because the animation is moved away
    // below.
    loop.frame_count_ = animation.frames.size();
    loop.total_duration_ = animation.total_duration;
    if (!animation.frames.empty()) {
        loop.width_ = animation.frames.front().image.width;
        loop.height_ = animation.frames.front().image.height;
    }
    loop.max_fps_ = max_fps;
    loop.mode_ = mode;
    loop.skip_frames_ = skip_frames;
    // The grid takes its size from the renderer's buffer, which is why the renderer is made first.
    const media::TileGrid grid(loop.renderer_.buffer().width(), loop.renderer_.buffer().height());
    auto prepared = prepare_compact_frames(std::move(animation), grid, mode);
    if (!prepared) return forward_error(prepared);
    loop.frames_ = std::move(*prepared);
    return loop;
}

AnimationInfo AnimationLoop::info() const {
    return AnimationInfo{frame_count_, total_duration_, frames_per_second(frame_count_, total_duration_),
                         width_, height_, paused_->load()};
}

Status AnimationLoop::run(const x11::Connection& connection) {
    using Clock = std::chrono::steady_clock;
    const std::size_t count = frames_ ? frames_->size() : 0;
    if (count == 0) return fail("No frames to display");

    const auto cap = frame_rate_cap(max_fps_);
    std::vector<std::chrono::nanoseconds> intervals;
    intervals.reserve(count);
    for (const auto delay : frames_->delays()) intervals.push_back(frame_interval(delay, cap));

    auto next_frame_time = Clock::now();
    std::size_t index = 0;
    std::uint64_t skipped = 0;
    kLog.info("Starting animation: {} frames, {:.1f} FPS avg", count,
              frames_per_second(frame_count_, total_duration_));

    while (!stop_->load()) {
        bool stopped = false;
        while (paused_->load()) {
            std::this_thread::sleep_for(kPausePoll);
            // Moving the deadline along keeps the paused time from counting as lateness, which
            // would skip frames on resuming.
            next_frame_time = Clock::now();
            if ((stopped = stop_->load())) break;
        }
        if (stopped) break;

        const auto now = Clock::now();
        if (skip_frames_ && now > next_frame_time) {
            const auto behind = now - next_frame_time;
            const CatchUp caught = catch_up(next_frame_time, now, index, intervals);
            if (caught.skipped > 0) {
                // Going from 98 to 103 changes the quotient from 0 to 1, so it is logged.
                const std::uint64_t before = skipped;
                skipped += caught.skipped;
                // A late pass may skip several frames at once; report each
                // hundred passed, not only exact multiples.
                if (skipped / kSkipReportEvery != before / kSkipReportEvery)
                    kLog.debug("Skipped {} frames total ({}ms behind)", skipped,
                               std::chrono::duration_cast<std::chrono::milliseconds>(behind).count());
            }
            next_frame_time = caught.next_frame_time;
            index = caught.index;
        }

        // A skip costs no more than the frame it lands on: the buffer takes
        // each tile from the latest frame that changed it.
        if (auto drawn = renderer_.render_changes(connection, *frames_, index); !drawn) return drawn;
        if (auto shown = renderer_.present(connection); !shown) return shown;

        // The deadline grows from the previous one, not from the present time, so time spent
        // drawing does not add up as drift.
        next_frame_time += intervals[index];
        index = (index + 1) % count;
        if (next_frame_time > Clock::now()) std::this_thread::sleep_until(next_frame_time);
    }
    kLog.info("Animation stopped");
    return {};
}

void AnimationLoop::destroy(const x11::Connection& connection) && {
    (void)connection;  // the pixmaps were made on it; the buffer keeps its link
    renderer_.release();
    frames_.reset();
}

}  // namespace orvel::daemon
