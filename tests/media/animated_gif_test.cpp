/*
 * Builds GIF streams in memory from small solid-colour frames, loads them through `AnimatedGif`,
 * and checks delays, sizes and single pixels of the composed frames. Inputs expected to load go
 * through `decode`, which reports a failure and hands back an empty animation; inputs expected to
 * fail call the loader directly so that the message and causes can be compared. Several tests
 * damage or splice encoded bytes at fixed offsets, which `first_descriptor` derives from the
 * four-colour palette and the control block before the first frame. Two tests at the start
 * exercise delay conversion and the memory budget without a GIF.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/gif.hpp"
#include "media/loader.hpp"
#include "support/animation_fixtures.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using testing::AnimatedGifFrame;
using testing::Bytes;
using testing::encode_animated_gif;
using testing::frame_pixel;
using testing::Rgba;
using testing::solid_gif_frame;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};
// The order must match the index enum below. The four entries also give the global table its 12
// bytes, which `first_descriptor` counts on, so adding colours would move the offsets used by the
// byte-patching tests.
const testing::Palette kPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

enum : std::uint8_t { kRedIndex = 0, kGreenIndex = 1, kBlueIndex = 2, kWhiteIndex = 3 };
// These are the disposal values a GIF stores in its graphic control extension. They differ from
// the numbering PNG uses, where 0 is keep and 2 is previous.
enum : int { kUnspecified = 0, kKeep = 1, kBackground = 2, kPrevious = 3 };

// The check is a non-fatal EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value. A failed load therefore yields an animation without frames, and callers must
// assert the frame count before they index into it.
Animation decode(const Bytes& bytes) {
    auto animation = AnimatedGif::load_from_bytes(bytes);
    EXPECT_TRUE(animation) << animation.error().report();
    return animation ? std::move(*animation) : Animation{};
}

// Where the bytes of the first image descriptor (0x2C) start.
std::size_t first_descriptor(const Bytes& gif) {
    // Header (13) + global table (3 x 4) + graphic control extension (8).
    const std::size_t offset = 13 + 3 * 4 + 8;
    // The offset comes to 33 and holds only with a four-entry global table and a control block on
    // the first frame. This check makes a changed layout show up here instead of as a patch to the
    // wrong byte.
    EXPECT_EQ(gif.at(offset), 0x2C);
    return offset;
}

TEST(FrameDelay, ConvertsMillisecondFractionsToWholeMicrosecondsAndReplacesZero) {
    struct Case {
        std::uint64_t numerator;
        std::uint64_t denominator;
        std::chrono::nanoseconds expected;
    };
    // The fraction is in milliseconds and is cut, not rounded, to whole microseconds: 1000/30 ms
    // is 33333.3 us and gives 33333 us. 1/2000 ms is half a microsecond, which is cut to zero and
    // so becomes 100 ms, as do a zero numerator and a zero denominator.
    for (const Case& c : {Case{70, 1, 70ms}, Case{0, 1, 100ms}, Case{1000, 30, 33333us}, Case{100000, 3, 33333333us},
                          Case{5, 0, 100ms}, Case{1, 2000, 100ms}, Case{3, 2, 1500us}}) {
        EXPECT_EQ(frame_delay(c.numerator, c.denominator), c.expected) << c.numerator << "/" << c.denominator;
    }
}

TEST(FrameCollector, RefusesAFrameThatWouldPassTheAnimationBudget) {
    FrameCollector collector;
    // 16384 x 32768 RGBA is exactly the 2 GiB budget.
    EXPECT_TRUE(collector.reserve_frame(16384, 32768));
    // 65535 x 65535 x 4 is about 17 GB, a product that does not fit in 32 bits, so the size has to
    // be computed in a wider type to be refused for the right reason.
    EXPECT_FALSE(collector.reserve_frame(65535, 65535));
    // A 1x1 RGBA image holds 4 bytes. With those in the collector, the frame that filled the
    // budget exactly a moment ago would end 4 bytes past it.
    collector.add(RgbaImage{1, 1, std::vector<std::uint8_t>(4)}, 10, 1);
    auto refused = collector.reserve_frame(16384, 32768);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("2147483648"), std::string::npos) << refused.error().message();
}

TEST(AnimatedGifDelays, FollowTheDelayFieldWithZeroShownFor100Milliseconds) {
    std::vector<AnimatedGifFrame> frames;
    // The delay field counts hundredths of a second, so 5 means 50 ms and 7 means 70 ms.
    for (int delay : {0, 5, 10, 7}) frames.push_back(solid_gif_frame(0, 0, 2, 2, kRedIndex, delay));
    AnimatedGifFrame without_control = solid_gif_frame(0, 0, 2, 2, kRedIndex);
    // Without the control block the stream has no delay field for this frame at all, which must
    // give the same 100 ms as a stored zero.
    without_control.control_block = false;
    frames.push_back(without_control);

    const Animation animation = decode(encode_animated_gif(2, 2, kPalette, frames));
    ASSERT_EQ(animation.frames.size(), 5u);
    const std::vector<std::chrono::nanoseconds> expected{100ms, 50ms, 100ms, 70ms, 100ms};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(animation.frames[i].delay, expected[i]) << i;
    // The total adds the delays after replacement: 100 + 50 + 100 + 70 + 100 = 420 ms. Summing the
    // stored fields would give 220 ms.
    EXPECT_EQ(animation.total_duration, 420ms);
}

TEST(AnimatedGifDelays, SingleFrameLoadsWithItsDelayAsTotal) {
    const Animation animation =
        decode(encode_animated_gif(3, 2, kPalette, {solid_gif_frame(0, 0, 3, 2, kGreenIndex, 7)}));
    ASSERT_EQ(animation.frames.size(), 1u);
    EXPECT_EQ(animation.total_duration, 70ms);
    EXPECT_EQ(animation.frames[0].image.width, 3u);
    EXPECT_EQ(animation.frames[0].image.height, 2u);
    // (2, 1) is the last pixel of the 3x2 image, so a swapped width and height or a short row
    // would show here.
    EXPECT_EQ(frame_pixel(animation, 0, 2, 1), kGreen);
}

// A red 4x4 screen, a green 2x2 square at (1, 1) with the disposal under
// test, then a blue pixel at (0, 0): the third frame shows what the disposal
// left where the square was.
TEST(AnimatedGifComposition, DisposalDecidesWhatTheNextFrameDrawsOver) {
    struct Case {
        int disposal;
        Rgba where_the_square_was;
    };
    // Unspecified disposal behaves like keep. Background clears the square to full transparency,
    // not to a palette colour, and previous brings back the red that the first frame drew there.
    for (const Case& c :
         {Case{kUnspecified, kGreen}, Case{kKeep, kGreen}, Case{kBackground, kClear}, Case{kPrevious, kRed}}) {
        const Animation animation = decode(encode_animated_gif(
            4, 4, kPalette,
            {solid_gif_frame(0, 0, 4, 4, kRedIndex), solid_gif_frame(1, 1, 2, 2, kGreenIndex, 10, c.disposal),
             solid_gif_frame(0, 0, 1, 1, kBlueIndex)}));
        ASSERT_EQ(animation.frames.size(), 3u);
        // Frames come out composed on the whole screen, so even the 2x2 and 1x1 blocks give 4x4
        // images.
        for (const auto& frame : animation.frames) {
            EXPECT_EQ(frame.image.width, 4u);
            EXPECT_EQ(frame.image.height, 4u);
        }
        // The frame itself always shows the square, whatever happens after.
        EXPECT_EQ(frame_pixel(animation, 1, 1, 1), kGreen) << c.disposal;
        EXPECT_EQ(frame_pixel(animation, 1, 0, 0), kRed) << c.disposal;
        EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kBlue) << c.disposal;
        // (1, 1) and (2, 2) are opposite corners of the square, and (3, 3) lies just outside it.
        // Together they show that disposal covers the square's full extent and leaves the rest of
        // the screen alone.
        EXPECT_EQ(frame_pixel(animation, 2, 1, 1), c.where_the_square_was) << c.disposal;
        EXPECT_EQ(frame_pixel(animation, 2, 2, 2), c.where_the_square_was) << c.disposal;
        EXPECT_EQ(frame_pixel(animation, 2, 3, 3), kRed) << c.disposal;
    }
}

TEST(AnimatedGifComposition, RestoringToPreviousGoesBackPastAFrameThatWasKept) {
    // Kept green square, then a blue square disposed "previous": the fourth
    // frame sees the green again, not the red beneath it.
    const Animation animation = decode(encode_animated_gif(
        4, 4, kPalette,
        {solid_gif_frame(0, 0, 4, 4, kRedIndex), solid_gif_frame(0, 0, 2, 2, kGreenIndex, 10, kKeep),
         solid_gif_frame(0, 0, 2, 2, kBlueIndex, 10, kPrevious), solid_gif_frame(3, 3, 1, 1, kBlueIndex)}));
    ASSERT_EQ(animation.frames.size(), 4u);
    EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kBlue);
    EXPECT_EQ(frame_pixel(animation, 3, 0, 0), kGreen);
    // The last frame draws at (3, 3), away from the square, so that (0, 0) above shows purely what
    // the disposal restored.
    EXPECT_EQ(frame_pixel(animation, 3, 3, 3), kBlue);
}

TEST(AnimatedGifComposition, TransparentIndexShowsWhatLiesBeneath) {
    // White serves as the see-through index: the frame is one green pixel at (0, 0) and three
    // holes. No expected pixel is white, so a decoder that ignored the transparent index would
    // fail on the holes.
    AnimatedGifFrame holes = solid_gif_frame(0, 0, 2, 2, kWhiteIndex);
    holes.transparent_index = kWhiteIndex;
    holes.indices[0] = kGreenIndex;
    AnimatedGifFrame first = holes;  // the same frame on an empty canvas
    const Animation animation =
        decode(encode_animated_gif(2, 2, kPalette, {first, solid_gif_frame(0, 0, 2, 2, kRedIndex), holes}));
    ASSERT_EQ(animation.frames.size(), 3u);
    EXPECT_EQ(frame_pixel(animation, 0, 0, 0), kGreen);
    // A hole in the first frame has nothing beneath it and stays transparent, whereas the same
    // hole in the third frame shows the second frame's red.
    EXPECT_EQ(frame_pixel(animation, 0, 1, 1), kClear);
    EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kGreen);
    EXPECT_EQ(frame_pixel(animation, 2, 1, 0), kRed);
    EXPECT_EQ(frame_pixel(animation, 2, 1, 1), kRed);
}

TEST(AnimatedGifComposition, LocalPaletteOverridesTheGlobalOneForItsFrameOnly) {
    // Both frames draw with index 1. It means {40, 50, 60} in the local table and green in the
    // global one, so the colour tells which table was used.
    AnimatedGifFrame local = solid_gif_frame(0, 0, 1, 1, 1);
    local.local_palette = testing::Palette{{10, 20, 30}, {40, 50, 60}};
    const Animation animation =
        decode(encode_animated_gif(2, 1, kPalette, {local, solid_gif_frame(1, 0, 1, 1, kGreenIndex)}));
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 0, 0, 0), (Rgba{40, 50, 60, 255}));
    EXPECT_EQ(frame_pixel(animation, 1, 0, 0), (Rgba{40, 50, 60, 255}));
    EXPECT_EQ(frame_pixel(animation, 1, 1, 0), kGreen);
}

TEST(AnimatedGifComposition, FramesReachingPastTheScreenAreClipped) {
    const Animation animation = decode(encode_animated_gif(
        4, 4, kPalette,
        {solid_gif_frame(0, 0, 4, 4, kRedIndex), solid_gif_frame(3, 3, 2, 2, kGreenIndex, 10, kBackground),
         solid_gif_frame(10, 10, 2, 2, kBlueIndex), solid_gif_frame(0, 0, 1, 1, kBlueIndex)}));
    ASSERT_EQ(animation.frames.size(), 4u);
    // The 2x2 square at (3, 3) covers columns and rows 3 to 4 of a screen that ends at 3, leaving
    // one visible pixel. Its neighbours must stay red, which they would not if the cut-off part
    // wrapped round or shifted.
    EXPECT_EQ(frame_pixel(animation, 1, 3, 3), kGreen);
    EXPECT_EQ(frame_pixel(animation, 1, 2, 2), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 2, 3), kRed);
    // Wholly off the screen: a frame like the one before, with the clipped
    // part of the disposed square cleared.
    EXPECT_EQ(frame_pixel(animation, 2, 3, 3), kClear);
    EXPECT_EQ(frame_pixel(animation, 2, 2, 2), kRed);
    EXPECT_EQ(frame_pixel(animation, 3, 0, 0), kBlue);
}

// An 8x8 red screen, a green second frame shown for 300 ms that reaches
// past the screen's edge, then a blue pixel at (0, 0): the second frame
// shows its part on the screen, however large it is, and the third follows.
TEST(AnimatedGifComposition, AFrameReachingPastTheScreenShowsItsPartOnIt) {
    struct Point {
        std::uint32_t x;
        std::uint32_t y;
        Rgba colour;
    };
    struct Case {
        const char* name;
        AnimatedGifFrame second;
        std::vector<Point> shown;
    };
    // Six rows starting at y = 4 on a screen of 8 leave rows 0 to 3 visible. Row y takes index y %
    // 3, so canvas rows 4 to 7 should read red, green, blue, red.
    AnimatedGifFrame striped = solid_gif_frame(4, 4, 6, 6, kRedIndex, 30);
    for (std::size_t y = 0; y < 6; ++y)
        std::fill_n(striped.indices.begin() + static_cast<std::ptrdiff_t>(6 * y), 6, static_cast<std::uint8_t>(y % 3));
    // Interlaced rows are stored in the order 0, 4, 2, 1, 3, 5. Row 4 is off the screen yet comes
    // second in the data, so a decoder that stopped at the first row outside would lose rows 2, 1
    // and 3.
    striped.interlaced = true;
    const std::vector<Case> cases{
        {"partly outside",
         solid_gif_frame(4, 4, 8, 8, kGreenIndex, 30),
         {{4, 4, kGreen}, {7, 7, kGreen}, {3, 3, kRed}, {7, 3, kRed}, {3, 7, kRed}}},
        {"larger than the screen on every side it can be",
         solid_gif_frame(0, 0, 16, 16, kGreenIndex, 30),
         {{0, 0, kGreen}, {7, 7, kGreen}}},
        // 65535 x 200 x 4 bytes: more than a whole composed frame may hold.
        {"far larger than a frame may hold",
         solid_gif_frame(4, 4, 65535, 200, kGreenIndex, 30),
         {{4, 4, kGreen}, {7, 7, kGreen}, {3, 3, kRed}, {7, 3, kRed}}},
        {"interlaced, its last rows outside",
         striped,
         {{4, 4, kRed}, {5, 5, kGreen}, {6, 6, kBlue}, {7, 7, kRed}, {3, 3, kRed}}},
        {"entirely outside", solid_gif_frame(8, 8, 4, 4, kGreenIndex, 30), {{0, 0, kRed}, {7, 7, kRed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Animation animation = decode(encode_animated_gif(
            8, 8, kPalette,
            {solid_gif_frame(0, 0, 8, 8, kRedIndex), c.second, solid_gif_frame(0, 0, 1, 1, kBlueIndex)}));
        ASSERT_EQ(animation.frames.size(), 3u);
        EXPECT_EQ(animation.frames[1].delay, 300ms);
        // The 300 ms of the second frame plus 100 ms for each of its neighbours. A clipped or
        // invisible frame still takes up its time.
        EXPECT_EQ(animation.total_duration, 500ms);
        EXPECT_EQ(animation.frames[1].image.width, 8u);
        EXPECT_EQ(animation.frames[1].image.height, 8u);
        for (const Point& point : c.shown)
            EXPECT_EQ(frame_pixel(animation, 1, point.x, point.y), point.colour) << point.x << ", " << point.y;
        EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kBlue);
        // The third frame touches (0, 0) alone and the second is not disposed of, so the far
        // corner must carry over unchanged, whether it is green or the red of a frame that drew
        // nothing.
        EXPECT_EQ(frame_pixel(animation, 2, 7, 7), frame_pixel(animation, 1, 7, 7));
    }
}

TEST(AnimatedGifComposition, InterlacedFrameRowsLandInPlace) {
    // Nine rows give each of the four interlace passes something to do, and the first pass two
    // rows: 0, 8, then 4, then 2, 6, then 1, 3, 5, 7. Left in stored order, the second line would
    // show row 8's blue instead of row 1's green.
    AnimatedGifFrame striped = solid_gif_frame(0, 0, 1, 9, kRedIndex);
    for (std::size_t y = 0; y < 9; ++y) striped.indices[y] = static_cast<std::uint8_t>(y % 3);
    striped.interlaced = true;
    const Animation animation = decode(encode_animated_gif(1, 9, kPalette, {striped}));
    ASSERT_EQ(animation.frames.size(), 1u);
    for (std::uint32_t y = 0; y < 9; ++y)
        EXPECT_EQ(frame_pixel(animation, 0, 0, y), (std::array{kRed, kGreen, kBlue}[y % 3])) << y;
}

TEST(AnimatedGifComposition, ScreenWithoutAreaTakesTheFirstFramesExtent) {
    // With a 0x0 screen the canvas reaches from the origin to the frame's far edge: 1 + 2 = 3 wide
    // and 1 + 3 = 4 high. The offset is kept, so (0, 0) lies outside the frame and stays
    // transparent.
    const Animation animation = decode(encode_animated_gif(0, 0, kPalette, {solid_gif_frame(1, 1, 2, 3, 1)}));
    ASSERT_EQ(animation.frames.size(), 1u);
    EXPECT_EQ(animation.frames[0].image.width, 3u);
    EXPECT_EQ(animation.frames[0].image.height, 4u);
    EXPECT_EQ(frame_pixel(animation, 0, 0, 0), kClear);
    EXPECT_EQ(frame_pixel(animation, 0, 2, 3), kGreen);
}

TEST(AnimatedGifLimits, ScreenOfExactlyTheMemoryLimitDecodesAndOneRowMoreFails) {
    // 5000 x 2500 x 4 = 50,000,000 bytes.
    auto fits =
        AnimatedGif::load_from_bytes(encode_animated_gif(5000, 2500, kPalette, {solid_gif_frame(0, 0, 1, 1, 1)}));
    ASSERT_TRUE(fits) << fits.error().report();
    EXPECT_EQ(fits->frames[0].image.pixels.size(), 50000000u);

    // One more row makes 50,020,000 bytes. The 1x1 frame would be tiny, so it is the screen's size
    // that counts, and the cause must name the limit.
    auto too_big =
        AnimatedGif::load_from_bytes(encode_animated_gif(5000, 2501, kPalette, {solid_gif_frame(0, 0, 1, 1, 1)}));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Failed to decode GIF frame");
    ASSERT_EQ(too_big.error().causes().size(), 1u);
    EXPECT_NE(too_big.error().causes()[0].find("50000000"), std::string::npos) << too_big.error().causes()[0];
}

struct MalformedGif {
    std::string name;
    Bytes bytes;
    // Compared in full with the top-level error message; the causes are checked separately and
    // only for being present.
    std::string message;
};

// Starts from a valid two-frame GIF and damages a fresh copy for each case that needs one, so that
// one defect at a time decides the outcome.
std::vector<MalformedGif> malformed_gifs() {
    const Bytes valid = encode_animated_gif(
        8, 8, kPalette, {solid_gif_frame(0, 0, 8, 8, kRedIndex), solid_gif_frame(0, 0, 8, 8, kGreenIndex)});
    std::vector<MalformedGif> cases;
    cases.push_back({"not a GIF", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Failed to create GIF decoder"});
    cases.push_back({"empty", Bytes{}, "Failed to create GIF decoder"});
    // Nine bytes hold the 6-byte signature and 3 of the 7 bytes of the screen descriptor.
    cases.push_back({"header cut short", Bytes(valid.begin(), valid.begin() + 9), "Failed to create GIF decoder"});
    cases.push_back({"no frames", encode_animated_gif(8, 8, kPalette, {}), "GIF contains no frames"});

    Bytes huge_screen = encode_animated_gif(8, 8, kPalette, {solid_gif_frame(0, 0, 1, 1, 0)});
    // Bytes 6 to 9 hold the screen's width and height, two little-endian bytes each, right after
    // the signature.
    huge_screen[6] = huge_screen[7] = huge_screen[8] = huge_screen[9] = 0xFF;  // 65535 x 65535
    cases.push_back({"huge declared screen", huge_screen, "Failed to decode GIF frame"});

    Bytes huge_frame = valid;
    const std::size_t descriptor = first_descriptor(huge_frame);
    // In the descriptor, byte 0 is the 0x2C marker, 1 to 4 are the position and 5 to 8 the width
    // and height. The data still describe 64 pixels, unlike the oversized frame in the clipping
    // test, which is encoded at its declared size.
    for (std::size_t i = 5; i < 9; ++i) huge_frame[descriptor + i] = 0xFF;  // a 65535 x 65535 frame
    cases.push_back({"huge declared frame", huge_frame, "Failed to decode GIF frame"});

    Bytes bad_lzw = valid;
    // Past the descriptor (10 bytes) and the minimum code size (1 byte):
    // the first data sub-block's length, then codes that name table
    // entries that do not exist yet.
    const std::size_t data = first_descriptor(bad_lzw) + 11;
    // The length byte at `data` stays as it was and bounds the loop, so the block structure
    // remains readable and the failure has to come from the codes themselves.
    for (std::size_t i = data + 1; i < data + 1 + bad_lzw[data]; ++i) bad_lzw[i] = 0xFF;
    cases.push_back({"bad LZW stream", bad_lzw, "Failed to decode GIF frame"});

    // Six bytes take away the trailer, the block terminator and the end of the image data.
    // Removing the trailer alone is accepted, as a later test shows.
    cases.push_back(
        {"cut inside the second frame", Bytes(valid.begin(), valid.end() - 6), "Failed to decode GIF frame"});
    return cases;
}

TEST(AnimatedGifErrors, MalformedFilesFailWithTheTableMessageAndACause) {
    for (const MalformedGif& c : malformed_gifs()) {
        auto animation = AnimatedGif::load_from_bytes(c.bytes);
        ASSERT_FALSE(animation) << c.name;
        EXPECT_EQ(animation.error().message(), c.message) << c.name;
        // A GIF without frames has no underlying failure to report, so a cause is not required for
        // it.
        if (c.message != "GIF contains no frames") {
            EXPECT_FALSE(animation.error().causes().empty()) << c.name;
        }
    }
}

TEST(AnimatedGifErrors, FileEndingAfterItsLastFrameWithoutTrailerKeepsItsFrames) {
    Bytes bytes = encode_animated_gif(
        2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, kRedIndex), solid_gif_frame(0, 0, 2, 2, kGreenIndex)});
    // Makes sure that the byte about to be removed is the trailer; otherwise the test would cut
    // into the last frame's data.
    ASSERT_EQ(bytes.back(), 0x3B);
    bytes.pop_back();
    const Animation animation = decode(bytes);
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 1), kGreen);
}

// GIFs that bend the format, decoded as common decoders show them.
TEST(AnimatedGifQuirks, AFrameWithoutAnyColourTableIsDrawnInBlack) {
    AnimatedGifFrame first = solid_gif_frame(0, 0, 2, 2, kRedIndex);
    // The first frame brings its own copy of the palette, so it still decodes to red once the
    // global table is removed. The second has neither table, and its index 1 must come out as
    // opaque black rather than transparent.
    first.local_palette = kPalette;
    const Bytes bytes = testing::without_global_colour_table(
        encode_animated_gif(2, 2, kPalette, {first, solid_gif_frame(0, 0, 2, 2, kGreenIndex)}));
    const Animation animation = decode(bytes);
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 0, 1, 1), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 1), (Rgba{0, 0, 0, 255}));
}

TEST(AnimatedGifQuirks, ASecondHeaderAfterTheFramesEndsTheAnimationThere) {
    Bytes bytes = encode_animated_gif(
        2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, kRedIndex), solid_gif_frame(0, 0, 2, 2, kGreenIndex)});
    ASSERT_EQ(bytes.back(), 0x3B);
    // With the trailer gone, the decoder meets the next file's header where a block should start.
    // It must keep the two frames it has and not go on to the blue one.
    bytes.pop_back();
    const Bytes spliced = encode_animated_gif(2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, kBlueIndex)});
    bytes.insert(bytes.end(), spliced.begin(), spliced.end());
    const Animation animation = decode(bytes);
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 0, 1, 1), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 1), kGreen);
}

// giflib decodes LZW code sizes up to 8, as the format defines them; a
// larger one is refused under its own name in both paths, not as the failed
// read giflib reports.
TEST(AnimatedGifQuirks, ACodeSizeAboveEightIsRefusedByName) {
    for (const std::uint8_t code_size : {9, 12, 255}) {
        // Converted to int because a `std::uint8_t` would be printed as a character.
        SCOPED_TRACE(int{code_size});
        Bytes bytes = encode_animated_gif(
            2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, kRedIndex), solid_gif_frame(0, 0, 2, 2, kGreenIndex)});
        // The code size follows the 10-byte descriptor directly. Damaging the first frame means
        // that the still loader, tried below, meets the same bad value.
        bytes.at(first_descriptor(bytes) + 10) = code_size;  // past the descriptor: the first frame's code size
        auto animation = AnimatedGif::load_from_bytes(bytes);
        ASSERT_FALSE(animation);
        EXPECT_EQ(animation.error().message(), "Failed to decode GIF frame");
        EXPECT_EQ(animation.error().causes(), std::vector<std::string>{"the frame's LZW code size is above 8"});
        auto still = ImageLoader::load_bytes(bytes, FormatHint::Gif);
        ASSERT_FALSE(still);
        ASSERT_EQ(still.error().causes().size(), 1u);
        EXPECT_EQ(still.error().causes().front(), "Invalid GIF image: the frame's LZW code size is above 8");
    }
}

TEST(AnimatedGifLoad, ReadsTheFileOrNamesThePathItCouldNotRead) {
    // The process id keeps test processes that run at the same time from sharing a directory.
    const auto directory = std::filesystem::temp_directory_path() / ("orvel-gif-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto path = directory / "two.gif";
    const Bytes bytes = encode_animated_gif(
        2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, kRedIndex), solid_gif_frame(0, 0, 2, 2, kBlueIndex)});
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is loaded.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    auto loaded = AnimatedGif::load(path);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->frames.size(), 2u);

    const auto missing = directory / "missing.gif";
    auto failed = AnimatedGif::load(missing);
    ASSERT_FALSE(failed);
    // The message carries the path, while the system's reason is left to the single cause.
    EXPECT_EQ(failed.error().message(), "Failed to read GIF: " + missing.string());
    ASSERT_EQ(failed.error().causes().size(), 1u);
    EXPECT_NE(failed.error().causes()[0].find("No such file"), std::string::npos);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace orvel::media
