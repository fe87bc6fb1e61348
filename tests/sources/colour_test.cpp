/*
 * Checks how colour sources are read, written in one canonical spelling, refused, or told apart
 * from paths and URLs, and how a colour becomes a picture. The parsing cases go through both
 * parse_colour and canonical_colour_source, so the two have to agree on each spelling.
 */
#include "sources/colour.hpp"

#include <gtest/gtest.h>

namespace orvel::sources {
namespace {

TEST(Colour, ReadsEveryFormToOneSpelling) {
    struct Case {
        std::string_view text;
        std::string_view canonical;
    };
    for (const Case& c : {
             Case{"#1e1e2e", "#1e1e2e"},
             Case{"#1E1E2E", "#1e1e2e"},
             Case{"#f80", "#ff8800"},
             Case{"rgb:1e/1e/2e", "#1e1e2e"},
             Case{"RGB:ff/00/80", "#ff0080"},
             // X scales each field from its own width: one digit is a
             // sixteenth step, four digits keep the top eight bits rounded.
             Case{"rgb:f/8/0", "#ff8800"},
             Case{"rgb:1/2/3", "#112233"},
             Case{"rgb:fff/800/000", "#ff8000"},
             Case{"rgb:ffff/7fff/0000", "#ff7f00"},
             Case{"rgb:f/80/123", "#ff8012"},
         }) {
        // Expected values follow value * 255 / largest value of that width, rounded: 8 of 15 gives
        // 136, or 88 in hex; 800 of fff gives 128, or 80; 7fff of ffff gives 127, or 7f.
        auto colour = parse_colour(c.text);
        ASSERT_TRUE(colour) << c.text << ": " << colour.error().message();
        EXPECT_EQ(to_string(*colour), c.canonical) << c.text;
        EXPECT_EQ(canonical_colour_source(c.text).value_or(""), c.canonical) << c.text;
    }
}

TEST(Colour, RefusesWhatDoesNotParse) {
    // Covers wrong digit counts, empty, missing and extra fields, a field of five digits, and
    // trailing characters, even a single space.
    for (std::string_view text : {"#12345", "#", "#1234567", "#ggg", "rgb:", "rgb:1/2", "rgb:1/2/3/4", "rgb:12345/0/0",
                                  "rgb://", "rgb:1/2/x", "#1e1e2e ", "rgb:1e/1e/2e/"}) {
        auto colour = canonical_colour_source(text);
        ASSERT_FALSE(colour) << text;
        EXPECT_EQ(colour.error().message(), fmt::format("Invalid colour: {}", text));
    }
}

TEST(Colour, OtherSourcesPassThrough) {
    // A hash counts only as the first character, and rgb only with its colon.
    for (std::string_view source : {"/w/a.png", "./#notes.png", "https://h/#top", "rgbwall.png"}) {
        EXPECT_FALSE(names_colour(source)) << source;
        EXPECT_EQ(canonical_colour_source(source).value_or(""), source);
    }
}

TEST(Colour, SolidPictureIsOpaqueEverywhere) {
    const media::RgbaImage image = solid_picture(Colour{0x1e, 0x1e, 0x2e}, 3, 2);
    ASSERT_EQ(image.pixels.size(), 3u * 2u * 4u);
    for (std::size_t at = 0; at < image.pixels.size(); at += 4) {
        // Red and green are equal here, so the third byte shows that blue comes after them, unlike
        // in video frames.
        EXPECT_EQ(image.pixels[at], 0x1e);
        EXPECT_EQ(image.pixels[at + 1], 0x1e);
        EXPECT_EQ(image.pixels[at + 2], 0x2e);
        EXPECT_EQ(image.pixels[at + 3], 255);
    }
}

}  // namespace
}  // namespace orvel::sources
