#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/byte_stream.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// The header of a PNG file the fast reader takes: non-interlaced 8-bit
// grey, grey+alpha, RGB or RGBA without a transparency chunk.
struct PlainPngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t colour_type = 0;
    std::uint32_t channels = 0;
    std::uint32_t first_idat_length = 0;
    // The eXIf chunk's body, when one comes before the pixels.
    std::vector<std::uint8_t> exif;
};

// Reads chunk headers and bodies up to the first image data chunk, keeping
// every byte in `consumed`. Returns the header only for files the fast
// reader takes; anything else, damage included, is left to libpng, which
// has the last word on what is wrong.
Result<std::optional<PlainPngHeader>> scan_plain_png(ByteStream& stream, std::vector<std::uint8_t>& consumed);

// Decodes the image `header` describes, its data read from `stream` right
// after the first image data chunk's header, as rows are asked for; the
// stream must outlive the source. With `background`, big images are
// inflated on a worker thread.
Result<std::unique_ptr<RowSource>> open_plain_png(const PlainPngHeader& header, ByteStream& stream, bool background);

}  // namespace orvel::media
