#pragma once

#include <memory>

#include "media/byte_stream.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Opens JPEG data for decoding row by row into RGBA. Grey, YCbCr and RGB
// files are converted by libjpeg-turbo, CMYK and YCCK ones here. Rows a
// caller skips are not colour-converted, and the file may be decoded at a
// reduced DCT scale when asked for (RowSource::reduce_to_at_least). A file
// that ends before its last row is an error. Reads `stream` as rows are asked
// for; the stream must outlive the source. With `background`, big images are
// decoded on a worker thread.
Result<std::unique_ptr<RowSource>> open_jpeg(ByteStream& stream, bool background);

}  // namespace orvel::media
