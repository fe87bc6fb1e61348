/*
 * Encodes small clips in memory, runs them through the animated WebP loader and checks delays,
 * composed canvases and error messages. The tests of good clips go through the decode helper,
 * which turns a failed load into an empty animation, so they assert the frame count before they
 * index a frame. The error tests call the loader directly, because there a failure is the expected
 * result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/webp.hpp"
#include "support/animation_fixtures.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::encode_animated_webp;
using testing::frame_pixel;
using testing::Rgba;
using testing::solid_image;
using testing::WebPFrame;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

WebPFrame frame_at(std::uint32_t x, std::uint32_t y, RgbaImage image, bool blend = true, bool dispose = false,
                   std::uint32_t duration_ms = 100) {
    return WebPFrame{std::move(image), x, y, duration_ms, blend, dispose};
}

// The report is built only when the expectation fails, as gtest evaluates the streamed part on
// failure alone, so error() is not asked of a good result.
Animation decode(const Bytes& bytes) {
    auto animation = AnimatedWebP::load_from_bytes(bytes);
    EXPECT_TRUE(animation) << animation.error().report();
    return animation ? std::move(*animation) : Animation{};
}

TEST(AnimatedWebPDelays, DurationsInMillisecondsWithZeroShownFor100) {
    const Animation animation =
        decode(encode_animated_webp(2, 2,
                                    {frame_at(0, 0, solid_image(2, 2, kRed), true, false, 0),
                                     frame_at(0, 0, solid_image(2, 2, kGreen), true, false, 40),
                                     frame_at(0, 0, solid_image(2, 2, kBlue), true, false, 1000)}));
    ASSERT_EQ(animation.frames.size(), 3u);
    EXPECT_EQ(animation.frames[0].delay, 100ms);
    EXPECT_EQ(animation.frames[1].delay, 40ms);
    EXPECT_EQ(animation.frames[2].delay, 1000ms);
    // The total adds the delays as shown, 100 + 40 + 1000, so the stored zero counts as 100 here
    // too.
    EXPECT_EQ(animation.total_duration, 1140ms);
    EXPECT_EQ(frame_pixel(animation, 2, 1, 1), kBlue);
}

// A red canvas, then a 2x2 frame at (2, 2) whose left column is green and
// right column fully transparent, then a blue pixel at (0, 0).
TEST(AnimatedWebPComposition, BlendingAndDisposalAreApplied) {
    RgbaImage half = solid_image(2, 2, kGreen);
    // Pixel (1, 0) of this image lands on canvas pixel (3, 2) once the frame is placed at (2, 2).
    testing::set_pixel(half, 1, 0, {0, 0, 0, 0});
    testing::set_pixel(half, 1, 1, {0, 0, 0, 0});
    struct Case {
        bool blend;
        bool dispose;
        Rgba transparent_part;  // (3, 2) in the second frame
        Rgba after;             // (2, 2) in the third frame
    };
    // Blending lets the red canvas show through the transparent column; without it the column
    // replaces the red. Disposal clears the frame's rectangle before the third frame is drawn, so
    // the green at (2, 2) is gone by then although the second frame still shows it.
    for (const Case& c : {Case{true, false, kRed, kGreen}, Case{false, false, {0, 0, 0, 0}, kGreen},
                          Case{true, true, kRed, {0, 0, 0, 0}}}) {
        const Animation animation = decode(
            encode_animated_webp(4, 4,
                                 {frame_at(0, 0, solid_image(4, 4, kRed)), frame_at(2, 2, half, c.blend, c.dispose),
                                  frame_at(0, 0, solid_image(1, 1, kBlue))}));
        ASSERT_EQ(animation.frames.size(), 3u);
        // Frames come out as whole canvases, so the 2x2 frame still gives an image 4 wide.
        EXPECT_EQ(animation.frames[1].image.width, 4u);
        EXPECT_EQ(frame_pixel(animation, 1, 2, 2), kGreen);
        EXPECT_EQ(frame_pixel(animation, 1, 1, 1), kRed);
        // Alpha is compared first, and the colour only where alpha is not zero, since the colour
        // of a fully transparent pixel is never seen.
        EXPECT_EQ(frame_pixel(animation, 1, 3, 2)[3], c.transparent_part[3]) << c.blend << c.dispose;
        if (c.transparent_part[3] != 0) {
            EXPECT_EQ(frame_pixel(animation, 1, 3, 2), c.transparent_part);
        }
        EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kBlue);
        EXPECT_EQ(frame_pixel(animation, 2, 2, 2)[3], c.after[3]) << c.blend << c.dispose;
        if (c.after[3] != 0) {
            EXPECT_EQ(frame_pixel(animation, 2, 2, 2), c.after);
        }
        // (1, 1) lies outside the 2x2 frame, so neither its drawing nor its disposal may touch it.
        EXPECT_EQ(frame_pixel(animation, 2, 1, 1), kRed);
    }
}

TEST(AnimatedWebPErrors, StillWebPIsNotAnimated) {
    auto animation = AnimatedWebP::load_from_bytes(testing::encode_webp(solid_image(3, 3, kRed)));
    ASSERT_FALSE(animation);
    EXPECT_EQ(animation.error().message(), "WebP is not animated");
}

TEST(AnimatedWebPErrors, MalformedFilesFailWithTheTableMessage) {
    const Bytes valid = encode_animated_webp(
        4, 4, {frame_at(0, 0, solid_image(4, 4, kRed)), frame_at(0, 0, solid_image(4, 4, kGreen))});
    struct Case {
        std::string name;
        Bytes bytes;
        std::string message;
    };
    // The declared canvas of 16384 x 16384 would need 1 GiB as RGBA, although its only frame is
    // 4x4, so it has to end in an error.
    const std::vector<Case> cases{
        {"not a WebP", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "Failed to create WebP decoder"},
        {"cut inside a frame", Bytes(valid.begin(), valid.end() - 10), "Failed to create WebP decoder"},
        {"huge declared canvas",
         encode_animated_webp(4, 4, {frame_at(0, 0, solid_image(4, 4, kRed))}, std::pair{16384u, 16384u}),
         "Failed to decode WebP frame"},
        {"no frames", encode_animated_webp(4, 4, {}), "WebP contains no frames"},
    };
    for (const Case& c : cases) {
        auto animation = AnimatedWebP::load_from_bytes(c.bytes);
        ASSERT_FALSE(animation) << c.name;
        EXPECT_EQ(animation.error().message(), c.message) << c.name << ": " << animation.error().report();
    }
}

}  // namespace
}  // namespace orvel::media
