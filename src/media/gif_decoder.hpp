#pragma once

#include <cstdint>
#include <vector>

#include "media/byte_stream.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decodes the first frame of a GIF as it appears on the file's logical
// screen: the canvas starts fully transparent, the frame is drawn at its
// offset (clipped to the screen) and its transparent colour stays
// transparent. A file whose screen has no area uses the frame's extent.
// Animation is decoded elsewhere.
Result<RgbaImage> decode_gif_first_frame(ByteStream& stream);

// Interlaced frames arrive in four passes; entry n is the row that the n-th
// line read belongs to.
std::vector<std::uint32_t> gif_line_order(std::uint32_t height, bool interlaced);

}  // namespace orvel::media
