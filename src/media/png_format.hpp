#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "media/orientation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// What both PNG readers share: the file's signature, the wording of their
// errors and the reading of an eXIf chunk.
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// "Invalid PNG image: {message}"
std::unexpected<Error> png_failure(std::string_view message);

// An eXIf body's orientation; a broken one is only worth a DEBUG line.
Orientation png_orientation(std::span<const std::uint8_t> exif);

}  // namespace orvel::media
