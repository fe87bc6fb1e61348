#pragma once

#include <cstdint>
#include <vector>

namespace orvel::media {

// The currency between decoders, scaler, compositor and X upload: rows from
// the top without gaps, each pixel R, G, B, A with straight alpha. Moved
// between stages, never shared.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

}  // namespace orvel::media
