#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "media/animation.hpp"
#include "media/byte_stream.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Animated PNG. libpng reads no animation chunks, so the file's chunks are
// walked here: each frame's data is rebuilt into a plain PNG of the frame's
// size that libpng decodes, and the frame is composed onto the canvas with
// its blend and dispose operations. A default image without a frame control
// chunk before it is not part of the animation and is skipped.
struct AnimatedPng {
    // Errors, each over the reason: "Failed to create PNG decoder" (no PNG
    // signature, a damaged chunk or header before the image data), "PNG is not
    // animated (APNG)", "Failed to get APNG decoder" (a malformed animation
    // control chunk), "Failed to decode APNG frame" (a bad frame, chunks out
    // of sequence, a truncated file, fewer frames than announced) and "APNG
    // contains no frames". `max_bytes` and `sink` as for
    // AnimatedGif::load_from_bytes.
    static Result<Animation> load_from_bytes(std::span<const std::uint8_t> bytes,
                                             std::size_t max_bytes = kMaxAnimationBytes, FrameSink sink = {},
                                             SinkBudget budget = SinkBudget::EveryFrame);

    // The animation's first frame, once the whole animation has decoded as
    // load_from_bytes decodes it (the later frames are decoded and dropped);
    // load_from_bytes's error when it does not.
    static Result<RgbaImage> first_frame(std::span<const std::uint8_t> bytes);
};

// What an animated PNG shows still in place of its default image: the
// animation's first frame, when the default image is not part of the
// animation (an acTL chunk, and no fcTL chunk, before the image data) and
// the animation reads whole. APNG-aware viewers show such a file so. Nothing
// for every other PNG: a plain one, one whose default image is the first
// frame, and one whose animation cannot be read, which is shown by its
// default image as decoders that cannot read animations show it. The chunk
// headers are peeked first, up to the image data, so a plain PNG costs a few
// hundred bytes of look-ahead; a file whose image data does not begin within
// `reach` bytes is taken for one that shows its default image. Nothing is
// consumed; a failed read is the stream's error.
Result<std::optional<RgbaImage>> apng_still_in_place_of_default(ByteStream& stream, std::size_t reach);

}  // namespace orvel::media
