#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// One animation's decode may hold at most this many bytes of pixels: all of
// its frames together plus the canvases the decoder works on. Every frame is
// kept at canvas size, so a small file repeating a large canvas many times
// would otherwise exhaust memory before playback.
inline constexpr std::size_t kMaxAnimationBytes = std::size_t{2} << 30;  // 2 GiB

// One complete frame of an animation: the whole canvas with every earlier
// frame's offsets, blending and disposal already applied.
struct AnimationFrame {
    RgbaImage image;
    // How long the frame stays on screen; never zero.
    std::chrono::nanoseconds delay{};
};

// Takes each frame of a decode as soon as it is composed, instead of the
// decode keeping it, so that a player can show the first frame while the
// rest are still being decoded. A failure (a cancelled load, say) ends the
// decode with that error.
using FrameSink = std::function<Status(AnimationFrame frame)>;

// What a decode's budget counts of the frames it hands to a sink. A player
// that keeps them all (compact, but made from every one) wants every frame
// counted, so that a file is refused at the same point with a sink or
// without; a player that shows each frame and lets it go holds only the
// frame in hand, and a long clip should not be refused for its length.
enum class SinkBudget { EveryFrame, FrameInHand };

// A decoded animation of any of the animated formats. Owns all of its
// pixels; it is moved to the player that shows it. No loop count is kept:
// players loop forever.
struct Animation {
    // In file order, all of the canvas size; never empty.
    std::vector<AnimationFrame> frames;
    // The sum of the frames' delays.
    std::chrono::nanoseconds total_duration{};
};

// A frame's display time from a delay of `numerator` / `denominator`
// milliseconds: (numerator x 1000) / denominator whole microseconds, zero
// for a zero denominator, and 100 ms in place of zero.
std::chrono::nanoseconds frame_delay(std::uint64_t numerator, std::uint64_t denominator);

// Gathers the frames of one decode and enforces its budget. Each decoder
// reserves a frame's bytes before it allocates them, and its own working
// canvases once, before it (or its library) allocates those.
class FrameCollector {
public:
    explicit FrameCollector(std::size_t max_bytes = kMaxAnimationBytes, FrameSink sink = {},
                            SinkBudget budget = SinkBudget::EveryFrame)
        : max_bytes_(max_bytes), sink_(std::move(sink)), counts_handed_frames_(budget == SinkBudget::EveryFrame) {}

    // Fails, allocating nothing, when one more width x height frame would
    // pass the budget (or cannot be sized at all).
    Status reserve_frame(std::uint32_t width, std::uint32_t height) const;
    // Counts `count` width x height buffers that the decoder holds for the
    // whole decode against the budget; fails when they do not fit.
    Status reserve_working(std::uint32_t width, std::uint32_t height, std::size_t count);
    // Appends a frame whose delay is frame_delay(numerator, denominator), or
    // hands it to the sink, whose failure is returned.
    Status add(RgbaImage image, std::uint64_t numerator, std::uint64_t denominator);
    // The frames added so far.
    std::size_t size() const { return count_; }
    // The animation, or `no_frames_message` when nothing was added.
    Result<Animation> finish(std::string no_frames_message) &&;

private:
    Animation animation_;
    std::size_t max_bytes_;
    FrameSink sink_;
    bool counts_handed_frames_;
    std::size_t bytes_ = 0;
    std::size_t count_ = 0;
};

}  // namespace orvel::media
