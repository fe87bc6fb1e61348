#include <gtest/gtest.h>

#include <vector>

#include "media/orientation.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::media {
namespace {

using testing::pixel_at;
using testing::Rgba;
using testing::set_pixel;
using testing::solid_image;

// Six pixels that differ in every channel, named by where they are stored:
//   A B C
//   D E F
constexpr Rgba A{10, 11, 12, 13}, B{20, 21, 22, 23}, C{30, 31, 32, 33};
constexpr Rgba D{40, 41, 42, 43}, E{50, 51, 52, 53}, F{60, 61, 62, 63};

RgbaImage image_of(std::uint32_t width, const std::vector<Rgba>& pixels) {
    const auto height = static_cast<std::uint32_t>(pixels.size() / width);
    RgbaImage image = solid_image(width, height, {});
    for (std::uint32_t i = 0; i < pixels.size(); ++i) set_pixel(image, i % width, i / width, pixels[i]);
    return image;
}

// Every pixel its own colour, so a pixel in the wrong place cannot go unseen.
RgbaImage numbered_image(std::uint32_t width, std::uint32_t height) {
    RgbaImage image = solid_image(width, height, {});
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            set_pixel(image, x, y,
                      {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                       static_cast<std::uint8_t>(x >> 8 | y >> 8 << 4), 255});
    return image;
}

RgbaImage crop(const RgbaImage& image, const PixelRect& rect) {
    RgbaImage part = solid_image(rect.width, rect.height, {});
    for (std::uint32_t y = 0; y < rect.height; ++y)
        for (std::uint32_t x = 0; x < rect.width; ++x) set_pixel(part, x, y, pixel_at(image, rect.x + x, rect.y + y));
    return part;
}

void expect_same(const RgbaImage& actual, const RgbaImage& expected) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.pixels, expected.pixels);
}

struct UprightCase {
    Orientation orientation;
    std::uint32_t width;  // of the upright picture
    std::vector<Rgba> pixels;
};

TEST(Oriented, TurnsEachOfTheEightUpright) {
    const RgbaImage stored = image_of(3, {A, B, C, D, E, F});
    // clang-format off
    const UprightCase cases[] = {
        {Orientation::Normal, 3, {A, B, C,
                                  D, E, F}},
        {Orientation::MirrorLeftRight, 3, {C, B, A,
                                           F, E, D}},
        {Orientation::Rotate180, 3, {F, E, D,
                                     C, B, A}},
        {Orientation::MirrorTopBottom, 3, {D, E, F,
                                           A, B, C}},
        {Orientation::Transpose, 2, {A, D,
                                     B, E,
                                     C, F}},
        {Orientation::Rotate90Clockwise, 2, {D, A,
                                             E, B,
                                             F, C}},
        {Orientation::Transverse, 2, {F, C,
                                      E, B,
                                      D, A}},
        {Orientation::Rotate90CounterClockwise, 2, {C, F,
                                                    B, E,
                                                    A, D}},
    };
    // clang-format on
    for (const auto& [orientation, width, pixels] : cases) {
        SCOPED_TRACE(std::string(to_string(orientation)));
        const RgbaImage expected = image_of(width, pixels);
        EXPECT_EQ(upright_size(3, 2, orientation), (PixelSize{expected.width, expected.height}));
        expect_same(oriented(stored, orientation), expected);
    }
}

// The quarter turns copy block by block, the others work in place; on a
// picture several blocks across with ragged edges, each path must agree with
// the others wherever two ways lead to the same result.
TEST(Oriented, PathsAgreeOnAPictureOfSeveralBlocks) {
    const RgbaImage stored = numbered_image(131, 67);
    const auto then = [](const RgbaImage& image, Orientation first, Orientation second) {
        return oriented(oriented(image, first), second);
    };
    expect_same(then(stored, Orientation::Rotate90Clockwise, Orientation::Rotate90Clockwise),
                oriented(stored, Orientation::Rotate180));
    expect_same(then(stored, Orientation::Transpose, Orientation::MirrorLeftRight),
                oriented(stored, Orientation::Rotate90Clockwise));
    expect_same(then(stored, Orientation::Transpose, Orientation::MirrorTopBottom),
                oriented(stored, Orientation::Rotate90CounterClockwise));
    expect_same(then(stored, Orientation::Transpose, Orientation::Rotate180),
                oriented(stored, Orientation::Transverse));
    expect_same(then(stored, Orientation::Rotate90Clockwise, Orientation::Rotate90CounterClockwise), stored);
    expect_same(then(stored, Orientation::Transverse, Orientation::Transverse), stored);
}

TEST(Oriented, EmptyAndSinglePixelPictures) {
    for (int value = 1; value <= 8; ++value) {
        const auto orientation = static_cast<Orientation>(value);
        EXPECT_EQ(oriented(RgbaImage{}, orientation).pixels.size(), 0u);
        expect_same(oriented(image_of(1, {E}), orientation), image_of(1, {E}));
        const RgbaImage column = oriented(image_of(1, {A, B, C}), orientation);
        EXPECT_EQ(column.width, swaps_axes(orientation) ? 3u : 1u);
    }
}

struct RectCase {
    Orientation orientation;
    PixelRect upright;
    PixelRect stored;
};

// Against the pictures of the first test: the 3x2 stored picture A..F.
TEST(StoredRect, FindsTheStoredPixelsOfAnUprightRectangle) {
    // clang-format off
    const RectCase cases[] = {
        // Upright D A / E B / F C: its left column D E F is the bottom stored row.
        {Orientation::Rotate90Clockwise, {0, 0, 1, 3}, {0, 1, 3, 1}},
        // Its bottom row F C is the right stored column.
        {Orientation::Rotate90Clockwise, {0, 2, 2, 1}, {2, 0, 1, 2}},
        // Upright C F / B E / A D: its top row is the right stored column.
        {Orientation::Rotate90CounterClockwise, {0, 0, 2, 1}, {2, 0, 1, 2}},
        // Upright F C / E B / D A: E alone.
        {Orientation::Transverse, {0, 1, 1, 1}, {1, 1, 1, 1}},
        // Upright C B A / F E D: C B is stored B C.
        {Orientation::MirrorLeftRight, {0, 0, 2, 1}, {1, 0, 2, 1}},
        // Upright F E D / C B A: B A is stored A B.
        {Orientation::Rotate180, {1, 1, 2, 1}, {0, 0, 2, 1}},
        {Orientation::Normal, {1, 0, 2, 2}, {1, 0, 2, 2}},
        // Reaching past the picture: clipped to it first.
        {Orientation::Transpose, {1, 1, 5, 5}, {1, 1, 2, 1}},
        // Wholly outside: nothing.
        {Orientation::Normal, {3, 0, 1, 1}, {0, 0, 0, 0}},
        {Orientation::Rotate90Clockwise, {0, 0, 2, 0}, {0, 0, 0, 0}},
    };
    // clang-format on
    for (const auto& [orientation, upright, stored] : cases) {
        SCOPED_TRACE(std::string(to_string(orientation)));
        EXPECT_EQ(stored_rect(upright, 3, 2, orientation), stored);
    }
}

// What a decoder of crops relies on: decoding the stored rectangle and
// turning it upright gives exactly the asked-for part of the upright picture.
TEST(StoredRect, OrientedStoredCropIsTheUprightCrop) {
    const RgbaImage stored = numbered_image(7, 5);
    const std::vector<PixelRect> rects{{0, 0, 1, 1}, {2, 1, 3, 2}, {0, 0, 5, 5}, {1, 3, 4, 1}, {4, 0, 1, 5}};
    for (int value = 1; value <= 8; ++value) {
        const auto orientation = static_cast<Orientation>(value);
        SCOPED_TRACE(std::string(to_string(orientation)));
        const RgbaImage upright = oriented(stored, orientation);
        for (const PixelRect& rect : rects) {
            const PixelRect part = stored_rect(rect, stored.width, stored.height, orientation);
            ASSERT_LE(part.x + part.width, stored.width);
            ASSERT_LE(part.y + part.height, stored.height);
            expect_same(oriented(crop(stored, part), orientation), crop(upright, rect));
        }
    }
}

}  // namespace
}  // namespace orvel::media
