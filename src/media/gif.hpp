#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "media/animation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Animated GIF, decoded by giflib and composed (offsets, transparency,
// disposal) here.
struct AnimatedGif {
    // Reads the file whole and decodes it. Errors: "Failed to read GIF: {path}"
    // over the operating system's error, else those of load_from_bytes.
    static Result<Animation> load(const std::filesystem::path& path);

    // Errors: "Failed to create GIF decoder", "Failed to decode GIF frame" or
    // "GIF contains no frames", each over the reason. `max_bytes` is the
    // decode's budget (see kMaxAnimationBytes); only tests and fuzzers lower it.
    // With a `sink` every frame goes there as it is composed and the result
    // holds only the total duration; the budget still counts every frame, so
    // a file is refused at the same point either way, unless `budget` says
    // that the sink lets each frame go (see SinkBudget).
    static Result<Animation> load_from_bytes(std::span<const std::uint8_t> bytes,
                                             std::size_t max_bytes = kMaxAnimationBytes, FrameSink sink = {},
                                             SinkBudget budget = SinkBudget::EveryFrame);
};

}  // namespace orvel::media
