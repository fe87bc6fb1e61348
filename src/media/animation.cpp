/*
 * Turns delay fractions into display times and keeps the running pixel budget of one decode.
 * Working canvases are reserved once, then each frame is reserved and added, and finish gives out
 * the result; bytes_ and count_ carry the state between these calls.
 */
#include "media/animation.hpp"

#include <utility>

namespace orvel::media {

std::chrono::nanoseconds frame_delay(std::uint64_t numerator, std::uint64_t denominator) {
    // Whole microseconds, as the formats' fractions of a millisecond are
    // defined to round; a zero delay would make the players spin.
    const std::uint64_t microseconds = denominator == 0 ? 0 : numerator * 1000 / denominator;
    if (microseconds == 0) return std::chrono::milliseconds(100);
    return std::chrono::microseconds(microseconds);
}

Status FrameCollector::reserve_frame(std::uint32_t width, std::uint32_t height) const {
    const auto bytes = rgba_byte_size(width, height);
    // The subtraction needs bytes_ to be at most max_bytes_, so a frame that counts must pass here
    // before add grows bytes_.
    if (!bytes || *bytes > max_bytes_ - bytes_)
        return fail("The animation's frames need more than the {} bytes allowed ({} frames of {}x{} and more)",
                    max_bytes_, count_ + 1, width, height);
    return {};
}

Status FrameCollector::reserve_working(std::uint32_t width, std::uint32_t height, std::size_t count) {
    const auto bytes = rgba_byte_size(width, height);
    // Dividing the room left keeps the product added below from overflowing, and the zero test
    // keeps the division defined.
    if (!bytes || (*bytes != 0 && count > (max_bytes_ - bytes_) / *bytes))
        return fail("The animation's decoder needs more than the {} bytes allowed ({} canvases of {}x{})", max_bytes_,
                    count, width, height);
    bytes_ += *bytes * count;
    return {};
}

Status FrameCollector::add(RgbaImage image, std::uint64_t numerator, std::uint64_t denominator) {
    const auto delay = frame_delay(numerator, denominator);
    // The size is read before the image is moved out. Frames handed to a sink under FrameInHand
    // leave bytes_ unchanged.
    if (!sink_ || counts_handed_frames_) bytes_ += image.pixels.size();
    animation_.total_duration += delay;
    ++count_;
    if (sink_) return sink_(AnimationFrame{std::move(image), delay});
    animation_.frames.push_back({std::move(image), delay});
    return {};
}

Result<Animation> FrameCollector::finish(std::string no_frames_message) && {
    if (count_ == 0) return fail(std::move(no_frames_message));
    return std::move(animation_);
}

}  // namespace orvel::media
