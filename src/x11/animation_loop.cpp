/*
 * Plays an animation on the root window. create() sets up the renderer and converts all frames
 * once, run() then draws and presents them on the calling thread until the stop flag is set, and
 * destroy() gives up pixmaps and frames. Each frame has a due time on a running schedule, which
 * pausing resets and which frame skipping can move ahead.
 */
#include "x11/animation_loop.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "media/playback.hpp"
#include "util/log.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::animation_loop"};

// Bounds how late a resume or a stop is noticed while paused.
constexpr auto kPausePoll = std::chrono::milliseconds(50);
constexpr std::uint64_t kSkipReportEvery = 100;

}  // namespace

Result<AnimationLoop> AnimationLoop::create(media::Animation animation, const Connection& connection,
                                            std::uint32_t max_fps, config::ScaleMode mode, bool skip_frames,
                                            FrameUpload upload) {
    auto renderer = AnimationRenderer::create(connection, upload);
    if (!renderer) return forward_error(renderer);
    AnimationLoop loop(std::move(*renderer));
    // The count, duration and size are taken now because the animation is moved into the frame
    // preparation below.
    loop.frame_count_ = animation.frames.size();
    loop.total_duration_ = animation.total_duration;
    if (!animation.frames.empty()) {
        loop.width_ = animation.frames.front().image.width;
        loop.height_ = animation.frames.front().image.height;
    }
    loop.max_fps_ = max_fps;
    loop.mode_ = mode;
    loop.skip_frames_ = skip_frames;
    // Built from the buffer's size, as the prepared tiles are drawn into its pixmaps.
    const media::TileGrid grid(loop.renderer_.buffer().width(), loop.renderer_.buffer().height());
    auto prepared = media::prepare_compact_frames(std::move(animation), grid, mode);
    if (!prepared) return forward_error(prepared);
    loop.frames_ = std::move(*prepared);
    return loop;
}

// The width and height are those of the first source frame before scaling, not the screen's.
AnimationInfo AnimationLoop::info() const {
    return AnimationInfo{frame_count_, total_duration_, media::frames_per_second(frame_count_, total_duration_),
                         width_,       height_,         paused_->load()};
}

Status AnimationLoop::run(const Connection& connection) {
    using Clock = std::chrono::steady_clock;
    const std::size_t count = frames_ ? frames_->size() : 0;
    // Also protects the modulo at the end of the loop from a zero count.
    if (count == 0) return fail("No frames to display");

    const auto cap = media::frame_rate_cap(max_fps_);
    std::vector<std::chrono::nanoseconds> intervals;
    intervals.reserve(count);
    for (const auto delay : frames_->delays()) intervals.push_back(media::frame_interval(delay, cap));

    auto next_frame_time = Clock::now();
    std::size_t index = 0;
    std::uint64_t skipped = 0;
    kLog.info("Starting animation: {} frames, {:.1f} FPS avg", count,
              media::frames_per_second(frame_count_, total_duration_));

    while (!stop_->load()) {
        bool stopped = false;
        while (paused_->load()) {
            std::this_thread::sleep_for(kPausePoll);
            // Moves the schedule along with the pause; otherwise the paused time would count as
            // lateness and frames would be skipped on resuming.
            next_frame_time = Clock::now();
            if ((stopped = stop_->load())) break;
        }
        if (stopped) break;

        const auto now = Clock::now();
        // Without skipping, a late loop shows every frame and leaves out the sleeps until it has
        // caught up.
        if (skip_frames_ && now > next_frame_time) {
            const auto behind = now - next_frame_time;
            const media::CatchUp caught = media::catch_up(next_frame_time, now, index, intervals);
            if (caught.skipped > 0) {
                // Going from 95 to 103 skipped frames changes the quotient from 0 to 1 and
                // reports; 95 to 99 does not.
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

        // Adds to the due time, not to the present, so drawing time does not accumulate: with a 40
        // ms interval and 15 ms of drawing, the sleep is 25 ms.
        next_frame_time += intervals[index];
        index = (index + 1) % count;
        // This sleep is not interrupted, so a stop takes effect only once the current frame's time
        // is up.
        if (next_frame_time > Clock::now()) std::this_thread::sleep_until(next_frame_time);
    }
    kLog.info("Animation stopped");
    return {};
}

void AnimationLoop::destroy(const Connection& connection) && {
    (void)connection;  // the pixmaps were made on it; the buffer keeps its link
    renderer_.release();
    // With the frames gone, a later run() would report that there is nothing to display.
    frames_.reset();
}

}  // namespace orvel::x11
