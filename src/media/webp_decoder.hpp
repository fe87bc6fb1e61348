#pragma once

#include <cstdint>
#include <span>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decodes a still WebP, or the first frame of an animated one composed on
// its canvas, to straight-alpha RGBA.
Result<RgbaImage> decode_webp_first_frame(std::span<const std::uint8_t> bytes);

}  // namespace orvel::media
