#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <webp/decode.h>

#include "media/image.hpp"
#include "media/orientation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decodes a still WebP, or the first frame of an animated one composed on
// its canvas, to straight-alpha RGBA.
Result<RgbaImage> decode_webp_first_frame(std::span<const std::uint8_t> bytes);

// How the picture is to be turned upright, as its EXIF chunk says (Normal
// without one; a broken one is only worth a DEBUG line).
Orientation webp_orientation(std::span<const std::uint8_t> bytes);

// libwebp's status as words for error messages.
std::string_view webp_status_text(VP8StatusCode status);

}  // namespace orvel::media
