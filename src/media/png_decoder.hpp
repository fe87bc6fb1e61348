#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "media/byte_stream.hpp"
#include "media/image.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Opens PNG data for decoding row by row into RGBA: palette and grey become
// RGB, a missing alpha channel 255, 16-bit samples keep their high byte.
// Reads `stream` as rows are asked for; the stream must outlive the source.
// With `background`, big plain images are inflated on a worker thread.
Result<std::unique_ptr<RowSource>> open_png(ByteStream& stream, bool background);

namespace detail {

// Decodes through libpng alone. Non-interlaced 8-bit images without a
// palette or transparency chunk normally take a faster reader; tests check
// the two agree.
Result<RgbaImage> decode_png_with_libpng(std::span<const std::uint8_t> bytes);

}  // namespace detail
}  // namespace orvel::media
