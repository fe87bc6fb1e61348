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

#include "media/gif.hpp"
#include "media/image.hpp"

namespace orvel::fuzz {

// Animations are decoded under a smaller budget than the daemon's. The
// budget code is the same either way, but frames worth 2 GiB, which a file
// of a few hundred bytes may legally describe, would carry a sanitized
// process past the fuzzer's own memory limit.
inline constexpr std::size_t kAnimationBudget = std::size_t{256} << 20;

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

inline void require_consistent(const media::AnimatedGif& animation) {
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
