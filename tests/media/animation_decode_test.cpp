/*
 * Checks that decode_animation reports the same frame count whether it keeps the frames or passes
 * them to a sink. One three-frame clip each of GIF, APNG and WebP is decoded both ways.
 */
#include "media/animation_decode.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/animation_fixtures.hpp"

namespace orvel::media {
namespace {

using testing::Bytes;
using testing::solid_image;

TEST(DecodeAnimation, CountsTheFramesItKeepsAsWellAsThoseItHandsToASink) {
    const testing::Palette palette{{255, 0, 0}, {0, 0, 255}};
    struct Case {
        std::string source;
        Bytes bytes;
    };
    // The GIF and WebP clips repeat their first colour in the third frame, so a count of three
    // also shows that equal pictures are not merged.
    const std::array<Case, 3> cases{{
        {"three.gif",
         testing::encode_animated_gif(2, 2, palette,
                                      {testing::solid_gif_frame(0, 0, 2, 2, 0), testing::solid_gif_frame(0, 0, 2, 2, 1),
                                       testing::solid_gif_frame(0, 0, 2, 2, 0)})},
        {"three.apng", testing::colour_per_frame_apng(testing::ApngDamage::None)},
        {"three.webp", testing::encode_animated_webp(2, 2,
                                                     {testing::WebPFrame{solid_image(2, 2, {255, 0, 0, 255})},
                                                      testing::WebPFrame{solid_image(2, 2, {0, 0, 255, 255})},
                                                      testing::WebPFrame{solid_image(2, 2, {255, 0, 0, 255})}})},
    }};
    for (const Case& c : cases) {
        auto kept = decode_animation(c.bytes, c.source);
        ASSERT_TRUE(kept) << c.source << ": " << kept.error().report();
        EXPECT_EQ(kept->frame_count, 3u) << c.source;
        EXPECT_EQ(kept->animation.frames.size(), 3u) << c.source;
        // The sink takes each frame by value, drops it and returns success, so the count can't
        // come from stored frames and has to be kept separately.
        auto handed = decode_animation(c.bytes, c.source, [](AnimationFrame) { return Status{}; });
        ASSERT_TRUE(handed) << c.source;
        EXPECT_EQ(handed->frame_count, 3u) << c.source;
    }
}

}  // namespace
}  // namespace orvel::media
