#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::sources {

// One colour that fills a screen or an output without any file.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const Colour&, const Colour&) = default;
};

// Whether a source is meant as a colour: it starts with "#" or "rgb:". Such a
// source is never a file (a file whose name starts with "#" is given as
// "./#name"), so one that does not parse is an error, not a missing file.
bool names_colour(std::string_view source);

// Reads "#rgb" (each digit doubled, as in "#fff" for white), "#rrggbb", or
// the X form "rgb:r/g/b" with one to four hex digits per field, each field
// scaled from its own width to eight bits ("rgb:f/8/0" is "#ff8800"). Hex
// digits in either case. Anything else fails with "Invalid colour: {}".
Result<Colour> parse_colour(std::string_view text);

// The one spelling the daemon keeps and reports: "#rrggbb", lower case.
std::string to_string(Colour colour);

// `source` in that spelling when it is a colour that parses; any other
// source as it is; an error for one that looks like a colour and does not
// parse.
Result<std::string> canonical_colour_source(std::string_view source);

// An opaque picture of `width` x `height` in `colour`.
media::RgbaImage solid_picture(Colour colour, std::uint32_t width, std::uint32_t height);
// The same for a colour source's text; its parse error otherwise.
Result<media::RgbaImage> colour_picture(std::string_view source, std::uint32_t width, std::uint32_t height);

}  // namespace orvel::sources
