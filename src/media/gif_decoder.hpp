#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "media/byte_stream.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decodes the first frame of a GIF as it appears on the file's logical
// screen: the canvas starts fully transparent, the frame is drawn at its
// offset (clipped to the screen) with gif_palette's colours. A file whose
// screen has no area uses the frame's extent.
// Animation is decoded elsewhere.
Result<RgbaImage> decode_gif_first_frame(ByteStream& stream);

// The canvas pixel each palette index draws: the colour table's colours,
// opaque; the transparent index, and indices past the table, transparent
// (they leave the canvas as it is). A frame with no colour table at all,
// neither its own nor the file's, is drawn in black, as common decoders
// show it.
using GifPalette = std::array<std::array<std::uint8_t, 4>, 256>;
GifPalette gif_palette(const ColorMapObject* colours, int transparent_index);

// The text of a giflib error code. giflib reports an LZW code size above
// 8, the largest it decodes, as a failed read: a failed read of an image
// descriptor while data was left (`data_left`) is said to be that.
std::string gif_error_text(int code, bool data_left = false);

// Interlaced frames arrive in four passes; entry n is the row that the n-th
// line read belongs to.
std::vector<std::uint32_t> gif_line_order(std::uint32_t height, bool interlaced);

}  // namespace orvel::media
