/*
 * Turns the text of a colour source into three 8-bit channels, and those into either one canonical
 * spelling or a filled opaque bitmap. The prefix decides which of two parsers runs, and both pass
 * their digit groups to the same scaling routine. The parsers signal failure with an empty
 * optional; parse_colour turns that into the error text which the functions below it forward. No
 * state is kept between calls.
 */
#include "sources/colour.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace orvel::sources {
namespace {

constexpr std::string_view kXPrefix = "rgb:";

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// `digits` hex digits read as a fraction of their own full scale (f, ff,
// fff or ffff), rounded to eight bits: the X rule for "rgb:" fields.
std::optional<std::uint8_t> scaled_field(std::string_view digits) {
    // Refusing empty text keeps full below from being 0, which would divide by zero. The cap of
    // four digits keeps the sum inside 32 bits: at most 65535 * 255 + 32767 = 16744192.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        const auto digit = hex_digit(c);
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
    }
    // Adding half of full before dividing rounds to nearest. For "8", full is 15 and (8 * 255 + 7)
    // / 15 gives 136, which is 0x88; two digits come out unchanged.
    const unsigned full = (1u << (4 * digits.size())) - 1;
    return static_cast<std::uint8_t>((value * 255 + full / 2) / full);
}

std::optional<Colour> parse_hash(std::string_view hex) {
    if (hex.size() != 3 && hex.size() != 6) return std::nullopt;
    const std::size_t width = hex.size() / 3;
    std::array<std::uint8_t, 3> fields{};
    for (std::size_t i = 0; i < 3; ++i) {
        // One digit stands for itself twice ("#f80" is "#ff8800"), which the
        // X scaling of one digit gives as well.
        const auto field = scaled_field(hex.substr(i * width, width));
        if (!field) return std::nullopt;
        fields[i] = *field;
    }
    return Colour{fields[0], fields[1], fields[2]};
}

std::optional<Colour> parse_x_form(std::string_view fields_text) {
    std::array<std::uint8_t, 3> fields{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t slash = fields_text.find('/');
        // A slash must follow the first two fields and not the third: "f/8" fails at i = 1,
        // "f/8/0/0" at i = 2.
        if ((slash == std::string_view::npos) != (i == 2)) return std::nullopt;
        // In the last round slash is npos, so substr takes all the remaining text.
        const auto field = scaled_field(fields_text.substr(0, slash));
        if (!field) return std::nullopt;
        fields[i] = *field;
        if (slash != std::string_view::npos) fields_text.remove_prefix(slash + 1);
    }
    return Colour{fields[0], fields[1], fields[2]};
}

bool starts_with_x_prefix(std::string_view text) {
    return text.size() >= kXPrefix.size() && util::to_lower_ascii(text.substr(0, kXPrefix.size())) == kXPrefix;
}

}  // namespace

bool names_colour(std::string_view source) { return source.starts_with('#') || starts_with_x_prefix(source); }

Result<Colour> parse_colour(std::string_view text) {
    std::optional<Colour> colour;
    if (text.starts_with('#'))
        colour = parse_hash(text.substr(1));
    else if (starts_with_x_prefix(text))
        colour = parse_x_form(text.substr(kXPrefix.size()));
    if (!colour)
        return fail_with_cause(fmt::format("Invalid colour: {}", text),
                               "expected #rgb, #rrggbb or rgb:r/g/b with one to four hex digits per field");
    return *colour;
}

std::string to_string(Colour colour) {
    return fmt::format("#{:02x}{:02x}{:02x}", colour.red, colour.green, colour.blue);
}

Result<std::string> canonical_colour_source(std::string_view source) {
    // This test must come before parsing, because parse_colour fails on text without a colour
    // prefix and a plain file path would become an error.
    if (!names_colour(source)) return std::string(source);
    auto colour = parse_colour(source);
    if (!colour) return forward_error(colour);
    return to_string(*colour);
}

media::RgbaImage solid_picture(Colour colour, std::uint32_t width, std::uint32_t height) {
    media::RgbaImage image{width, height, {}};
    const auto bytes = media::rgba_byte_size(width, height);
    // Without a byte count the pixels stay empty and the loop below writes nothing.
    image.pixels.resize(bytes.value_or(0));
    for (std::size_t at = 0; at + 3 < image.pixels.size(); at += 4) {
        image.pixels[at] = colour.red;
        image.pixels[at + 1] = colour.green;
        image.pixels[at + 2] = colour.blue;
        image.pixels[at + 3] = 255;
    }
    return image;
}

Result<media::RgbaImage> colour_picture(std::string_view source, std::uint32_t width, std::uint32_t height) {
    auto colour = parse_colour(source);
    if (!colour) return forward_error(colour);
    return solid_picture(*colour, width, height);
}

}  // namespace orvel::sources
