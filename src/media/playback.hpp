#pragma once

// What every player of animations shares, whichever display it shows on:
// the frame timing under a frame-rate cap, catching up after a late frame,
// and frames scaled to a screen and kept compact.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "config/scale_mode.hpp"
#include "media/animation.hpp"
#include "media/frame_store.hpp"
#include "util/error.hpp"

namespace orvel::media {

// The shortest time a frame stays up under a frame-rate cap: 1 / max_fps
// seconds rounded to the nearest nanosecond (60 gives 16666667 ns); zero
// when max_fps is 0, which means no cap.
std::chrono::nanoseconds frame_rate_cap(std::uint32_t max_fps);

// How long a frame of `delay` stays on screen: the larger of the delay and
// the cap.
std::chrono::nanoseconds frame_interval(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap);

// frame_count / total seconds, or 0 when the total is zero.
double frames_per_second(std::uint64_t frame_count, std::chrono::nanoseconds total);

// Scales each frame of `animation` to `grid`'s size by `mode` and keeps it
// compact (see CompactFrames), releasing each decoded frame as soon
// as it is scaled, so that the decoded and the scaled frames never all exist
// at once. Fails when memory runs out.
Result<CompactFrames> prepare_compact_frames(Animation animation, const TileGrid& grid, config::ScaleMode mode);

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

}  // namespace orvel::media
