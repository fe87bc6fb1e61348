#pragma once

#include <cstdint>

#include "support/image_fixtures.hpp"

// EXIF blocks made in code, written byte by byte so that each can be as
// broken as a test needs. Files carrying them are written by the encoders in
// image_fixtures.hpp (encode_jpeg_with_app1, PngOptions::exif,
// encode_webp_with_exif).
namespace orvel::testing {

enum class TiffByteOrder { LittleEndian, BigEndian };

struct ExifBlockOptions {
    TiffByteOrder byte_order = TiffByteOrder::LittleEndian;
    bool app1_prefix = false;            // "Exif\0\0" first, as a JPEG's APP1 segment holds it
    bool with_orientation = true;        // false: IFD0 has no orientation tag
    std::uint16_t orientation_type = 3;  // SHORT; 4 writes a LONG, anything else a SHORT-sized value of that type
    std::uint32_t ifd0_offset = 8;       // the offset the header gives; IFD0 is written at 8 whatever it says
    std::uint16_t declared_entries = 0;  // the count IFD0 claims; 0 writes the true one
    std::uint32_t next_ifd = 0;          // IFD0's link to the next IFD; 8 makes IFD0 its own successor
};

// The TIFF structure of an EXIF block: the 8-byte header, then at offset 8
// IFD0 with five entries (image width, image height, the orientation tag
// holding `orientation`, a resolution whose value lies after the IFD, a
// resolution unit), the link to the next IFD and the resolution's value.
// Without the orientation tag IFD0 has four entries. Offsets are from the
// header, also after the APP1 prefix.
Bytes exif_block(std::uint32_t orientation, const ExifBlockOptions& options = {});

// Where the orientation entry ends in exif_block's layout (without the
// prefix): a block cut anywhere from here on still holds the whole entry.
inline constexpr std::size_t kExifOrientationEntryEnd = 8 + 2 + 3 * 12;

}  // namespace orvel::testing
