/*
 * Checks the conversion from RGBA to the screen's BGRA order, both in place and for a band of rows
 * copied into a separate buffer. The band tests go through the convert helper and also cover
 * images whose size or pixel data do not match the screen.
 */
#include "media/bgra.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvel::media {
namespace {

TEST(RgbaToBgra, RedAndBlueSwapPlacesAndAlphaStaysLast) {
    std::vector<std::uint8_t> pixels{10, 20, 30, 255, 1, 2, 3, 4};
    rgba_to_bgra(pixels);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{30, 20, 10, 255, 3, 2, 1, 4}));
}

std::vector<std::uint8_t> convert(const RgbaImage& image, std::uint32_t screen_width, RowBand band) {
    // Filled with 0xEE, a value no expected result contains, so a byte that convert_band leaves
    // unwritten fails the comparison.
    std::vector<std::uint8_t> out(std::size_t{screen_width} * band.rows * 4, 0xEE);
    convert_band(image, screen_width, band, out);
    return out;
}

TEST(ConvertBand, ReordersEachPixelToBlueGreenRedAlpha) {
    const RgbaImage image{2, 1, {0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0}};
    EXPECT_EQ(convert(image, 2, {0, 1}), (std::vector<std::uint8_t>{0x33, 0x22, 0x11, 0x44, 0xC0, 0xB0, 0xA0, 0xD0}));
}

TEST(ConvertBand, TakesTheRowsOfItsBand) {
    const RgbaImage image{1, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    // The band {1, 2} starts at row 1 and takes two rows. Output begins with the band's first row,
    // so bytes 5 to 8 of the image come first, as 7, 6, 5, 8.
    EXPECT_EQ(convert(image, 1, {1, 2}), (std::vector<std::uint8_t>{7, 6, 5, 8, 11, 10, 9, 12}));
}

struct MismatchCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    // May hold fewer bytes than width * height * 4, as the truncated case does with 6 of 8.
    std::vector<std::uint8_t> pixels;
    std::uint32_t screen_width;
    RowBand band;
    std::vector<std::uint8_t> expected;
};

TEST(ConvertBand, ImagesOfAnotherSizeAreCroppedOrPaddedWithBlackWithoutReadingPastTheirPixels) {
    constexpr std::uint8_t k = 0xFF;  // opaque alpha of the padding
    // Padding is opaque black, 0, 0, 0, 255, and not fully transparent. The band {5, 1} lies
    // wholly below a one-row image, so it is padding throughout.
    const MismatchCase cases[]{
        {"narrower", 1, 1, {1, 2, 3, 4}, 2, {0, 1}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"wider", 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, {0, 1}, {3, 2, 1, 4, 7, 6, 5, 8}},
        {"shorter", 1, 1, {1, 2, 3, 4}, 1, {0, 2}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"band below the image", 1, 1, {1, 2, 3, 4}, 1, {5, 1}, {0, 0, 0, k}},
        // Claims two rows but carries one and a half: the partial row is not read.
        {"truncated pixels", 1, 2, {1, 2, 3, 4, 5, 6}, 1, {0, 2}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"empty", 0, 0, {}, 2, {0, 1}, {0, 0, 0, k, 0, 0, 0, k}},
    };
    for (const MismatchCase& c : cases) {
        const RgbaImage image{c.width, c.height, c.pixels};
        EXPECT_EQ(convert(image, c.screen_width, c.band), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvel::media
