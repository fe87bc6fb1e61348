/*
 * Counts the pixels of an image area whose red, green or blue byte differs from an exact colour,
 * ignoring alpha.
 */
#include "support/wayland_client.hpp"

namespace orvel::testing {

std::size_t pixels_not(const media::RgbaImage& image, std::array<std::uint8_t, 3> rgb, wayland::PixelRect area) {
    // Tested before clipping, so an area that clipping leaves empty counts nothing instead of
    // widening to the whole image.
    if (area.width == 0 || area.height == 0) area = {0, 0, image.width, image.height};
    area = wayland::clip(area, {image.width, image.height});
    std::size_t wrong = 0;
    for (std::uint32_t y = area.y; y < area.y + area.height; ++y) {
        const std::uint8_t* pixel = image.row(y) + std::size_t{area.x} * 4;
        for (std::uint32_t x = 0; x < area.width; ++x, pixel += 4) {
            if (pixel[0] != rgb[0] || pixel[1] != rgb[1] || pixel[2] != rgb[2]) ++wrong;
        }
    }
    return wrong;
}

}  // namespace orvel::testing
