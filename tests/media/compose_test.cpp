/*
 * These tests write images as small character pictures, turn them into pixels, run them through
 * `Composer::composite` and read the canvas back as a picture, so a failure prints as two
 * drawings. `placed` pairs a picture with a monitor of the same size, and the order of the
 * wallpapers is the order of pasting. The conversions in both directions rest on `colour_of`, so a
 * symbol has to map to one distinct colour. The later tests check the canvas size that
 * `Composer::for_outputs` derives from monitor positions alone.
 */
#include "media/compose.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvel::media {
namespace {

// Images and canvases are written as pictures, one character per pixel:
// '.' is opaque black, what the canvas starts as; 't' is fully transparent
// but not black; every other letter is an opaque colour of its own.
std::array<std::uint8_t, 4> colour_of(char symbol) {
    if (symbol == '.') return {0, 0, 0, 0xFF};
    if (symbol == 't') return {0x10, 0x20, 0x30, 0x00};
    // The character code itself is the red channel, which keeps any two letters apart and keeps a
    // letter from looking like '.'. The green product wraps at 256: 'A' (65) gives {65, 195, 190,
    // 255}, while 'a' (97) gives 291 - 256 = 35 for green.
    const auto code = static_cast<std::uint8_t>(symbol);
    return {code, static_cast<std::uint8_t>(code * 3), static_cast<std::uint8_t>(0xFF - code), 0xFF};
}

using Picture = std::vector<std::string>;

media::RgbaImage image_of(const Picture& rows) {
    // The width comes from the first row only, so the rows of a picture must be equally long. An
    // empty picture has no first row to ask and becomes a 0x0 image.
    media::RgbaImage image{rows.empty() ? 0u : static_cast<std::uint32_t>(rows.front().size()),
                           static_cast<std::uint32_t>(rows.size()),
                           {}};
    for (const std::string& row : rows) {
        for (const char symbol : row) {
            const auto colour = colour_of(symbol);
            image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
        }
    }
    return image;
}

// The picture an image shows; '?' marks a pixel of no known colour.
Picture picture_of(const media::RgbaImage& image) {
    // A symbol used in an expected picture has to be listed here, or its pixels are read back as
    // '?'.
    std::string symbols = ".t";
    for (char letter = 'A'; letter <= 'Z'; ++letter) symbols += letter;
    for (char letter = 'a'; letter <= 'z'; ++letter) symbols += letter;
    Picture rows;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // The column is widened before the multiplication so that the byte offset is computed
            // in `std::size_t`, not in 32 bits.
            const std::uint8_t* pixel = image.row(y) + std::size_t{x} * 4;
            char shown = '?';
            for (const char symbol : symbols) {
                const auto colour = colour_of(symbol);
                // The four channels are compared, alpha included, so a 't' whose alpha was forced
                // to opaque would show as '?' and fail the test.
                if (std::equal(colour.begin(), colour.end(), pixel)) shown = symbol;
            }
            row += shown;
        }
        rows.push_back(row);
    }
    return rows;
}

OutputPicture placed(std::int16_t x, std::int16_t y, const Picture& picture) {
    media::RgbaImage image = image_of(picture);
    // The monitor takes its size from the image, so an image exactly fills its monitor. This has
    // to be read before the image is moved into the result.
    display::Output monitor{"OUT", x, y, image.width, image.height, false};
    return {monitor, std::move(image)};
}

struct CompositeCase {
    std::string name;
    std::uint32_t width;
    std::uint32_t height;
    // Pasted from first to last; where two overlap, the later one is expected to win.
    std::vector<OutputPicture> wallpapers;
    Picture expected;
};

class CompositeTest : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(CompositeTest, ShowsEachImageAtItsMonitorOverBlack) {
    const CompositeCase& scenario = GetParam();
    auto canvas = Composer(scenario.width, scenario.height).composite(scenario.wallpapers);
    // `ASSERT_TRUE` ends the test here on an error, because the lines below dereference the
    // result.
    ASSERT_TRUE(canvas) << canvas.error().report();
    EXPECT_EQ(canvas->width, scenario.width);
    EXPECT_EQ(canvas->height, scenario.height);
    EXPECT_EQ(canvas->pixels.size(), std::size_t{scenario.width} * scenario.height * 4);
    EXPECT_EQ(picture_of(*canvas), scenario.expected);
}

// Take "abcd" at x = -2: a and b fall on columns -2 and -1 and are cut, so c and d land on columns
// 0 and 1 of the canvas. At (1, 1) on a 3x2 canvas only "ab" of the first row fits. The case names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompositeTest,
    ::testing::Values(
        CompositeCase{"NothingToPaste", 3, 2, {}, {"...", "..."}},
        // The layout of a 1920x1080 monitor beside a 1280x1024 one, scaled
        // down: the corner below the shorter monitor stays black.
        CompositeCase{"SideBySideOfDifferentHeights",
                      7,
                      3,
                      {placed(0, 0, {"AAAA", "AAAA", "AAAA"}), placed(4, 0, {"BBB", "BBB"})},
                      {"AAAABBB", "AAAABBB", "AAAA..."}},
        CompositeCase{"GapBetweenMonitorsStaysBlack",
                      6,
                      2,
                      {placed(0, 0, {"AA", "AA"}), placed(4, 0, {"BB", "BB"})},
                      {"AA..BB", "AA..BB"}},
        CompositeCase{"OverlapShowsTheLaterEntry",
                      5,
                      3,
                      {placed(0, 0, {"AAAA", "AAAA", "AAAA"}), placed(2, 1, {"BBB", "BBB"})},
                      {"AAAA.", "AABBB", "AABBB"}},
        CompositeCase{"OverlapInTheOtherOrder",
                      5,
                      3,
                      {placed(2, 1, {"BBB", "BBB"}), placed(0, 0, {"AAAA", "AAAA", "AAAA"})},
                      {"AAAA.", "AAAAB", "AAAAB"}},
        CompositeCase{"LeftOfTheOriginLosesItsLeftColumns", 4, 2, {placed(-2, 0, {"abcd", "efgh"})}, {"cd..", "gh.."}},
        CompositeCase{"AboveTheOriginLosesItsTopRows", 2, 3, {placed(0, -1, {"ab", "cd", "ef"})}, {"cd", "ef", ".."}},
        CompositeCase{"CutAtTheRightAndBottomEdges", 3, 2, {placed(1, 1, {"abcd", "efgh"})}, {"...", ".ab"}},
        CompositeCase{"EntirelyOutsideLeavesTheCanvasBlack",
                      2,
                      2,
                      {placed(-3, 0, {"ab"}), placed(2, 0, {"cd"}), placed(0, 5, {"ef"})},
                      {"..", ".."}},
        CompositeCase{
            "TransparentPixelsReplaceRatherThanBlend", 3, 1, {placed(0, 0, {"AAA"}), placed(1, 0, {"tB"})}, {"AtB"}}),
    [](const ::testing::TestParamInfo<CompositeCase>& info) { return info.param.name; });

TEST(Composite, TransparentPixelKeepsItsColourAndZeroAlpha) {
    std::vector<OutputPicture> wallpapers{placed(0, 0, {"t"})};
    auto canvas = Composer(1, 1).composite(wallpapers);
    ASSERT_TRUE(canvas) << canvas.error().report();
    // The raw bytes are compared here: the colour under a zero alpha has to survive the copy,
    // neither cleared to black nor blended with it.
    EXPECT_EQ(canvas->pixels, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x00}));
}

// A canvas without area is a success with an empty buffer, and it keeps the width and height asked
// for, even when just one of them is zero.
TEST(Composite, EmptyCanvasCopiesNothing) {
    std::vector<OutputPicture> wallpapers{placed(0, 0, {"ab", "cd"})};
    for (const auto& [width, height] : {std::pair{0u, 3u}, std::pair{3u, 0u}, std::pair{0u, 0u}}) {
        auto canvas = Composer(width, height).composite(wallpapers);
        ASSERT_TRUE(canvas) << canvas.error().report();
        EXPECT_EQ(canvas->width, width);
        EXPECT_EQ(canvas->height, height);
        EXPECT_TRUE(canvas->pixels.empty());
    }
}

// An image whose buffer holds fewer rows than it claims is copied as far as
// it goes; nothing is read past the buffer.
TEST(Composite, ImageShorterThanItsSizeClaimsIsCopiedAsFarAsItGoes) {
    OutputPicture wallpaper = placed(0, 0, {"ab", "cd", "ef"});
    // A row takes 2 * 4 = 8 bytes, so 11 bytes hold the first row and three bytes of the second.
    // The expected picture shows that an incomplete row is left out as a whole, not copied in
    // part.
    wallpaper.image.pixels.resize(2 * 4 + 3);
    std::vector<OutputPicture> wallpapers{std::move(wallpaper)};
    auto canvas = Composer(2, 3).composite(wallpapers);
    ASSERT_TRUE(canvas) << canvas.error().report();
    EXPECT_EQ(picture_of(*canvas), (Picture{"ab", "..", ".."}));
}

TEST(Composite, CanvasLargerThanMemoryCanAddressIsAnError) {
    // The byte count would be about 2^32 * 2^32 * 4 = 2^66, which does not fit in 64 bits. The
    // composer must report this as an error, since a wrapped product could pass for a small, valid
    // size.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    auto canvas = Composer(kMax, kMax).composite({});
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().message(), "Canvas too large: 4294967295x4294967295");
}

struct ExtentCase {
    std::string name;
    std::vector<display::Output> monitors;
    std::uint32_t width;
    std::uint32_t height;
};

class ExtentTest : public ::testing::TestWithParam<ExtentCase> {};

// The extent is the largest right edge by the largest bottom edge, measured from (0, 0) and not
// from the leftmost or topmost monitor.
TEST_P(ExtentTest, CanvasIsTheBoundingExtentFromTheRootOrigin) {
    const Composer compositor = Composer::for_outputs(GetParam().monitors);
    EXPECT_EQ(compositor.width(), GetParam().width);
    EXPECT_EQ(compositor.height(), GetParam().height);
}

// Side by side the width is 1920 + 1280 = 3200 and the height the larger of 1080 and 1024; stacked
// the height is 1080 + 1024 = 2104. The monitor at x = -1920 ends at column 0 and adds no width,
// yet its height of 1200 still counts. One ending at -100 + 50 = -50 gives 0, not a negative size
// wrapped to a huge one. At the limits, 32767 + 65535 = 98302 needs more than 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtentTest,
    ::testing::Values(
        ExtentCase{"NoMonitors", {}, 0, 0},
        ExtentCase{"SideBySide", {{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1280, 1024, false}}, 3200, 1080},
        ExtentCase{"Stacked", {{"A", 0, 1080, 1280, 1024, false}, {"B", 0, 0, 1920, 1080, false}}, 1920, 2104},
        // A monitor left of the origin does not widen the canvas.
        ExtentCase{"LeftOfTheOrigin", {{"A", -1920, 0, 1920, 1200, false}, {"B", 0, 0, 1280, 1024, true}}, 1280, 1200},
        ExtentCase{"EntirelyAboveAndLeftIsEmpty", {{"A", -100, -50, 50, 20, false}}, 0, 0},
        // The largest positions and sizes RandR can report add up in 32 bits.
        ExtentCase{"AtTheLimits", {{"A", 32767, 32767, 65535, 65535, false}}, 98302, 98302}),
    [](const ::testing::TestParamInfo<ExtentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::media
