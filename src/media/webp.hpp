#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/animation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Animated WebP, decoded and composed (offsets, blending, disposal) by
// libwebp's animation decoder.
struct AnimatedWebP {
    // Errors, each over the reason: "Failed to create WebP decoder", "WebP is
    // not animated", "Failed to decode WebP frame" (including a canvas too
    // big to decode) and "WebP contains no frames". `max_bytes` as for
    // AnimatedGif::load_from_bytes, and so is `sink`.
    static Result<Animation> load_from_bytes(std::span<const std::uint8_t> bytes,
                                             std::size_t max_bytes = kMaxAnimationBytes, FrameSink sink = {},
                                             SinkBudget budget = SinkBudget::EveryFrame);
};

}  // namespace orvel::media
