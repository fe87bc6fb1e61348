#pragma once

// Shared by the fuzz targets: views of libFuzzer's input and the checks that
// turn a broken property into a crash libFuzzer records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "media/animation.hpp"
#include "media/decode_limits.hpp"
#include "media/gif.hpp"
#include "media/image.hpp"

namespace orvel::fuzz {

// Decoding runs under bounds far below the program's, set through the
// program's own limits, so the code under test is the program's. A file of
// a few dozen bytes may legally declare a picture of hundreds of megabytes,
// and one of a few kilobytes may legally hold megapixels of flat colour;
// under the program's bounds such inputs made the decoders allocate and
// fill that much, and the fuzzer ran a hundred inputs a second. 64 KiB of
// RGBA (128x128) still reaches every row, block, macroblock and pass
// boundary. Rows are bounded too: a picture 16384 pixels wide and one high
// fits the area, but shrinking it weighs thousands of source pixels into
// each target pixel, which is where the time went. The streamed decode's
// deadline stays below the fuzzer's own time-out (10 s), so a slow input
// meets the program's limit.
inline constexpr std::size_t kFuzzPictureBytes = std::size_t{64} << 10;
inline constexpr media::DecodeLimits kFuzzDecodeLimits{
    .held_bytes = kFuzzPictureBytes,
    .streamed_pixels = kFuzzPictureBytes / 4,
    .streamed_row_pixels = 1024,
    .streamed_time = std::chrono::seconds(5),
    .gif_frame_bytes = kFuzzPictureBytes,
};
inline const bool kFuzzDecodeLimitsSet = (media::set_decode_limits(kFuzzDecodeLimits), true);

// Animations are decoded under a smaller budget than the daemon's, for the
// same reason: all of an animation's frames, and the canvases they are
// composed on; room for a dozen or so frames of the largest canvas.
inline constexpr std::size_t kAnimationBudget = 16 * kFuzzPictureBytes;

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property the code promises but the input broke. Aborting makes libFuzzer
// keep the input as a crash, so a wrong result is found like a memory fault.
inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

inline void require_consistent(const media::RgbaImage& image) {
    const auto bytes = media::rgba_byte_size(image.width, image.height);
    require(bytes && *bytes == image.pixels.size(), "pixel buffer matches width x height x 4");
}

inline void require_consistent(const media::Animation& animation) {
    require(!animation.frames.empty(), "an animation has frames");
    std::chrono::nanoseconds total{};
    for (const auto& frame : animation.frames) {
        require_consistent(frame.image);
        require(frame.image.width == animation.frames.front().image.width &&
                    frame.image.height == animation.frames.front().image.height,
                "every frame has the canvas size");
        require(frame.delay > std::chrono::nanoseconds::zero(), "a frame's delay is never zero");
        total += frame.delay;
    }
    require(total == animation.total_duration, "total duration is the sum of the delays");
}

}  // namespace orvel::fuzz
