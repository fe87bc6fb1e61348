#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// The bounds every decode is held to. The program keeps the defaults;
// fuzzers lower them, so that an input declaring a huge picture costs them
// little while the code they run is the program's own.
struct DecodeLimits {
    // Where the whole picture is held at once (interlaced PNG, progressive
    // JPEG, GIF, WebP, and any picture kept at its own size): bytes of RGBA,
    // checked on the header's sizes before anything is allocated for them.
    std::size_t held_bytes = 536870912;  // 512 MiB
    // A picture streamed into the scaler is held a few rows at a time, so
    // its size is bounded by work, not memory: up to this many pixels as
    // the decoder delivers them (a JPEG after its scaled decode, so that
    // 65535x65535 serves any screen up to 8192 wide), in rows of up to
    // streamed_row_pixels, decoded within streamed_time.
    std::uint64_t streamed_pixels = std::uint64_t{1} << 30;
    std::uint64_t streamed_row_pixels = std::uint64_t{1} << 20;
    std::chrono::seconds streamed_time{30};
    // One composed frame of a GIF animation.
    std::size_t gif_frame_bytes = 50000000;
};

// The limits in force. They are read without locking: set them before any
// decoding starts.
const DecodeLimits& decode_limits();
void set_decode_limits(const DecodeLimits& limits);

// Fails when a width x height RGBA image would exceed the held-picture
// bound; run on header sizes before anything is allocated for them.
inline Status check_decode_size(std::uint64_t width, std::uint64_t height) {
    const std::size_t allowed = decode_limits().held_bytes;
    const auto bytes = rgba_byte_size(width, height);
    if (!bytes || *bytes > allowed)
        return fail("A {}x{} image needs more than the {} bytes allowed for decoding", width, height, allowed);
    return {};
}

inline Status check_streamed_size(std::uint64_t width, std::uint64_t height) {
    const DecodeLimits& limits = decode_limits();
    if (width > limits.streamed_row_pixels)
        return fail("A {}x{} image has rows longer than the {} pixels allowed for decoding", width, height,
                    limits.streamed_row_pixels);
    if (width != 0 && height > limits.streamed_pixels / width)
        return fail("A {}x{} image has more than the {} pixels allowed for decoding", width, height,
                    limits.streamed_pixels);
    return {};
}

// Decoders hand big images to a worker thread so decoding overlaps the rest
// of the work; below this many pixels a thread costs more than it saves.
inline constexpr std::uint64_t kBackgroundDecodePixels = 1 << 20;

}  // namespace orvel::media
