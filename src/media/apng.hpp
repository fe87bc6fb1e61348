#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/byte_stream.hpp"
#include "media/gif.hpp"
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
    static Result<AnimatedGif> load_from_bytes(std::span<const std::uint8_t> bytes,
                                               std::size_t max_bytes = kMaxAnimationBytes, FrameSink sink = {});

    // The animation's first frame alone, decoded as load_from_bytes decodes
    // it; the frames after it are not read.
    static Result<RgbaImage> first_frame(std::span<const std::uint8_t> bytes);
};

// Whether the PNG that `stream` holds is an animated PNG whose default image
// is not part of its animation: an acTL chunk, and no fcTL chunk, before the
// image data. Such a file shown still is shown by APNG-aware viewers as its
// animation's first frame, not as its default image. Only the chunk headers
// up to the image data are peeked, so a plain PNG costs a few hundred bytes
// of look-ahead; false when the image data does not begin within `reach`
// bytes. Nothing is consumed.
bool apng_hides_default_image(ByteStream& stream, std::size_t reach);

}  // namespace orvel::media
