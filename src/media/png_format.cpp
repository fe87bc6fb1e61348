/*
 * Words PNG errors alike and turns an eXIf body into an orientation, logging a failed read instead
 * of returning an error.
 */
#include "media/png_format.hpp"

#include "media/exif.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::png_decoder"};

}  // namespace

std::unexpected<Error> png_failure(std::string_view message) { return fail("Invalid PNG image: {}", message); }

Orientation png_orientation(std::span<const std::uint8_t> exif) {
    // No eXIf data is ordinary, so it logs nothing.
    if (exif.empty()) return Orientation::Normal;
    const ExifOrientation read = read_exif_orientation(exif);
    if (!read.found) kLog.debug("PNG orientation not read: {}", read.reason);
    return read.orientation;
}

}  // namespace orvel::media
