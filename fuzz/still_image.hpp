#pragma once

// The body of the still-image targets: one format's decoder, whole and fused
// with scaling to a small target.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "config/scale_mode.hpp"
#include "fuzz_input.hpp"
#include "media/loader.hpp"

namespace orvel::fuzz {

inline void fuzz_still_image(const std::uint8_t* data, std::size_t size, media::FormatHint hint) {
    const auto bytes = as_bytes(data, size);
    if (auto image = media::ImageLoader::load_bytes(bytes, hint)) require_consistent(*image);

    // The target is picked from the input's length rather than its bytes, so
    // every mutation of the image itself still reaches the decoder unchanged.
    // The sizes stay small (the fused path is about cropping and streaming,
    // not resampling speed) and include both enlarging and odd shrinking.
    static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kTargets{
        {{1, 1}, {7, 5}, {16, 9}, {33, 64}}};
    static constexpr std::array<config::ScaleMode, 5> kModes{config::ScaleMode::Fill, config::ScaleMode::Fit,
                                                             config::ScaleMode::Stretch, config::ScaleMode::Center,
                                                             config::ScaleMode::Tile};
    const auto [width, height] = kTargets[size % kTargets.size()];
    const auto mode = kModes[(size / kTargets.size()) % kModes.size()];
    if (auto scaled = media::ImageLoader::load_bytes_scaled(bytes, hint, width, height, mode)) {
        require_consistent(*scaled);
        require(scaled->width == width && scaled->height == height, "a scaled image has the target size");
    }
}

}  // namespace orvel::fuzz
