#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "media/animation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// A decoded animation and the name of its format for messages ("GIF",
// "APNG", "WebP").
struct DecodedAnimation {
    Animation animation;  // without frames when they went to a sink
    std::string_view label;
    std::size_t frame_count = 0;
};

// Decodes the bytes of an animation with the decoder its source text names
// (lower-cased: ".webp", ".webp?" or "/webp/" is WebP; ".apng", ".png" or
// ".apng?" is APNG; anything else is tried as GIF) and refuses single
// frames. Errors: the decoder's for WebP and GIF; "Failed to load APNG: {}"
// for a failed ".apng" and "PNG is not animated (use without --animate)"
// for a failed ".png"; "WebP is not animated (single frame)", "PNG is not
// animated" and "GIF is not animated (single frame)" for one frame. With a
// `sink` each frame goes there as it is composed (see FrameSink), and
// `budget` says what the decode's budget counts of them.
Result<DecodedAnimation> decode_animation(std::span<const std::uint8_t> bytes, std::string_view source,
                                          FrameSink sink = {}, SinkBudget budget = SinkBudget::EveryFrame);

}  // namespace orvel::media
