/*
 * Times animation playback and readies frames for it. Preparing runs each frame through scaling,
 * the BGRA swap, the delta encoder and the compact store, in that order, and the encoder closes
 * the loop after the last frame. The timing functions keep no state.
 */
#include "media/playback.hpp"

#include <algorithm>
#include <cmath>

#include "media/bgra.hpp"
#include "media/scaler.hpp"

namespace orvel::media {

std::chrono::nanoseconds frame_rate_cap(std::uint32_t max_fps) {
    if (max_fps == 0) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(std::llround(1e9 / static_cast<double>(max_fps)));
}

std::chrono::nanoseconds frame_interval(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap) {
    // With a zero cap the delay wins. A 10 ms frame under a 60 fps cap stays up 16666667 ns, so it
    // is stretched, not dropped.
    return std::max(delay, cap);
}

double frames_per_second(std::uint64_t frame_count, std::chrono::nanoseconds total) {
    if (total <= std::chrono::nanoseconds::zero()) return 0.0;
    return static_cast<double>(frame_count) / std::chrono::duration<double>(total).count();
}

Result<CompactFrames> prepare_compact_frames(Animation animation, const TileGrid& grid, config::ScaleMode mode) {
    CompactFrames frames(grid);
    FrameDeltaEncoder encoder(grid);
    for (AnimationFrame& frame : animation.frames) {
        RgbaImage scaled = scale_image(frame.image, grid.width(), grid.height(), mode);
        // The decoded frame is not needed again; holding both sets at once
        // would double the peak.
        frame.image = RgbaImage{};
        // scale_image reports failure as an empty image, so the byte count is what reveals it
        // before the encoder sees the pixels.
        if (scaled.pixels.size() != grid.frame_bytes())
            return fail("Not enough memory to scale the animation's frames to {}x{}", grid.width(), grid.height());
        rgba_to_bgra(scaled.pixels);
        auto changes = encoder.add(std::move(scaled.pixels));
        if (!changes) return std::unexpected(std::move(changes.error()));
        if (auto added = frames.add(std::move(*changes), frame.delay); !added)
            return std::unexpected(std::move(added.error()));
    }
    auto loop = encoder.close_loop();
    if (!loop) return std::unexpected(std::move(loop.error()));
    // A loop without closing changes is no error: the Result holds an empty optional and the store
    // is left as it is.
    if (*loop) frames.close_loop(std::move(**loop));
    return frames;
}

CatchUp catch_up(std::chrono::steady_clock::time_point next_frame_time, std::chrono::steady_clock::time_point now,
                 std::size_t index, std::span<const std::chrono::nanoseconds> intervals) {
    // `index` must lie within `intervals`. With intervals of 10, 20 and 30 ms, index 0, a start at
    // 0 and now at 35 ms, frames 0 and 1 are passed and the result is frame 2, begun at 30 ms,
    // with 2 skipped.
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

}  // namespace orvel::media
