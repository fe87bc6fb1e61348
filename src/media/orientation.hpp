#pragma once

#include <cstdint>
#include <string_view>

#include "media/image.hpp"

namespace orvel::media {

// How a picture's stored pixels relate to the picture as it should be seen,
// numbered as EXIF's Orientation tag numbers them (the values are that tag's
// and must not change). Cameras store the sensor's rows as they come and
// record how the camera was held; the picture is upright only once the
// stored pixels are turned or mirrored as named here.
enum class Orientation : std::uint8_t {
    Normal = 1,                   // stored upright
    MirrorLeftRight = 2,          // mirror left-right to make it upright
    Rotate180 = 3,                // turn 180°
    MirrorTopBottom = 4,          // mirror top-bottom
    Transpose = 5,                // mirror across the top-left to bottom-right diagonal
    Rotate90Clockwise = 6,        // turn 90° clockwise (a phone held upright)
    Transverse = 7,               // mirror across the top-right to bottom-left diagonal
    Rotate90CounterClockwise = 8  // turn 90° counter-clockwise
};

// What the orientation asks for, in words, for log lines ("rotate 90 clockwise").
std::string_view to_string(Orientation orientation);

// Whether turning the picture upright exchanges its width and height (the
// four orientations that go through a quarter turn or a diagonal).
constexpr bool swaps_axes(Orientation orientation) { return static_cast<std::uint8_t>(orientation) >= 5; }

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size of the upright picture whose stored pixels are width x height.
constexpr PixelSize upright_size(std::uint32_t width, std::uint32_t height, Orientation orientation) {
    return swaps_axes(orientation) ? PixelSize{height, width} : PixelSize{width, height};
}

struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The rectangle of stored pixels (of a stored_width x stored_height image)
// that holds `upright`, a rectangle of the upright picture. A decoder that can
// decode part of a file decodes this rectangle, and `oriented` turns the
// result into exactly `upright`. A rectangle reaching past the upright
// picture is clipped to it first; one outside it maps to an empty rectangle.
PixelRect stored_rect(const PixelRect& upright, std::uint32_t stored_width, std::uint32_t stored_height,
                      Orientation orientation);

// The upright picture of stored pixels `image`. Takes the image by value so
// that a caller handing it over lets the orientations without a quarter turn
// work in its own buffer; the others need a second buffer of the same size.
RgbaImage oriented(RgbaImage image, Orientation orientation);

}  // namespace orvel::media
