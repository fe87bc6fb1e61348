#pragma once

#include <memory>

#include "media/byte_stream.hpp"
#include "media/libpng_decoder.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Opens PNG data for decoding row by row into RGBA: palette and grey become
// RGB, a missing alpha channel 255, 16-bit samples keep their high byte.
// Reads `stream` as rows are asked for; the stream must outlive the source.
// With `background`, big plain images are inflated on a worker thread.
// Plain images (see plain_png_decoder.hpp) take the fast reader, every
// other one libpng.
Result<std::unique_ptr<RowSource>> open_png(ByteStream& stream, bool background);

}  // namespace orvel::media
