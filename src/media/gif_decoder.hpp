#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// The text of a giflib error code. giflib refuses an LZW code size above 8,
// the largest it decodes, as a failed read. The code size is the last byte
// it reads for an image descriptor, so a caller that saw the descriptor fail
// with data left passes the last byte read (`last_read`) to have it named.
std::string gif_error_text(int code, std::optional<std::uint8_t> last_read = {});

// Interlaced frames arrive in four passes; entry n is the row that the n-th
// line read belongs to.
std::vector<std::uint32_t> gif_line_order(std::uint32_t height, bool interlaced);

}  // namespace orvel::media
