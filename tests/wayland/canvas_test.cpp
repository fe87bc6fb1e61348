/*
 * Checks mix_area, which blends two canvases into a third at a level from 0 to 255. One test
 * compares its bytes with a floating-point blend for every level and pair of byte values; the
 * other checks that pixels outside the given area keep what they held.
 */
#include "wayland/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace orvel::wayland {
namespace {

// Every level and every pair of byte values, against the blend computed in
// floating point and rounded once: a narrower lane that overflowed would
// show here as a wrong byte.
TEST(WaylandCanvas, MixingRoundsEveryLevelAndByteExactly) {
    const backend::Size size{256, 256};
    Canvas old{size, std::vector<std::uint8_t>(std::size_t{256} * 256 * 4)};
    Canvas next = old.copy();
    // The pixel index encodes the pair: pixel 515 has 3 in old (515 % 256) and 2 in next (515 /
    // 256), so 65536 pixels hold each pair once, repeated in all four channels.
    for (std::size_t pixel = 0; pixel < std::size_t{256} * 256; ++pixel) {
        for (std::size_t channel = 0; channel < 4; ++channel) {
            old.pixels[pixel * 4 + channel] = static_cast<std::uint8_t>(pixel % 256);
            next.pixels[pixel * 4 + channel] = static_cast<std::uint8_t>(pixel / 256);
        }
    }
    Canvas mixed = old.copy();
    for (unsigned level = 0; level <= 255; ++level) {
        mix_area(old.view(), next.view(), mixed, {0, 0, size.width, size.height}, static_cast<std::uint8_t>(level));
        for (std::size_t byte = 0; byte < mixed.pixels.size(); ++byte) {
            // 255.0 keeps the division out of integers. At level 1 over an old byte of 0, next 127
            // gives 0.498 and rounds to 0, while 128 gives 0.502 and rounds to 1. With an odd
            // divisor no result falls exactly halfway, so the tie rule of lround does not matter.
            const double exact = (old.pixels[byte] * (255.0 - level) + next.pixels[byte] * double(level)) / 255.0;
            ASSERT_EQ(mixed.pixels[byte], static_cast<std::uint8_t>(std::lround(exact)))
                << "level " << level << ", " << int(old.pixels[byte]) << " and " << int(next.pixels[byte]);
        }
    }
}

TEST(WaylandCanvas, MixingTouchesOnlyTheArea) {
    const backend::Size size{8, 4};
    const Canvas old{size, std::vector<std::uint8_t>(8 * 4 * 4, 0)};
    const Canvas next{size, std::vector<std::uint8_t>(8 * 4 * 4, 255)};
    // 7 occurs in neither source, so a byte written outside the area cannot pass for an untouched
    // one.
    Canvas mixed{size, std::vector<std::uint8_t>(8 * 4 * 4, 7)};
    mix_area(old.view(), next.view(), mixed, {2, 1, 3, 2}, 255);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(mixed.pixels[(y * 8 + x) * 4], inside ? 255 : 7) << x << "," << y;
        }
}

}  // namespace
}  // namespace orvel::wayland
