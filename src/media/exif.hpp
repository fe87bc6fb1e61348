#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "media/orientation.hpp"

namespace orvel::media {

// What an EXIF block says about the picture's orientation. A block without a
// usable tag is no fault of the picture, which is then shown as stored:
// `reason` says why, for a DEBUG line, and nothing about it is an error.
struct ExifOrientation {
    Orientation orientation = Orientation::Normal;  // Normal unless found
    bool found = false;
    std::string reason;  // why nothing was found; empty when found
};

// Reads the Orientation tag (0x0112) of IFD0 from an EXIF block: the TIFF
// structure as PNG's eXIf and WebP's EXIF chunks hold it, or the same after
// the "Exif\0\0" prefix that JPEG's APP1 segment (and some WebP writers) put
// before it. Only IFD0 is read and no link to another IFD is followed, so a
// block whose links loop costs no more than any other; every offset and count
// is checked against the block. The value is a SHORT, or a LONG as some
// tools write it; anything else, or a value outside 1..8, counts as absent.
// Borrows `block` for the call only.
ExifOrientation read_exif_orientation(std::span<const std::uint8_t> block);

}  // namespace orvel::media
