/*
 * Pins the text forms of the scale modes: the lower-case name, the capitalised debug name and the
 * fmt output, plus two ways back from text. The exact parser takes only the lower-case names,
 * while scale_mode_from_str ignores case and explains a refusal.
 */
#include <gtest/gtest.h>

#include "config/scale_mode.hpp"

namespace orvel::config {
namespace {

TEST(ScaleMode, NamesRoundTripInContractOrder) {
    const std::string_view names[] = {"fill", "fit", "stretch", "center", "tile"};
    const std::string_view debug_names[] = {"Fill", "Fit", "Stretch", "Center", "Tile"};
    // The index ties the three lists together, so a mode added to kAllScaleModes needs its names
    // at the same position in both arrays.
    for (std::size_t i = 0; i < kAllScaleModes.size(); ++i) {
        ScaleMode mode = kAllScaleModes[i];
        EXPECT_EQ(to_string(mode), names[i]);
        EXPECT_EQ(debug_name(mode), debug_names[i]);
        EXPECT_EQ(fmt::format("{}", mode), names[i]);
        EXPECT_EQ(parse_scale_mode_exact(names[i]), mode);
    }
}

TEST(ScaleMode, ExactParseIsCaseSensitive) {
    for (std::string_view text : {"Fill", "FIT", "", " fill", "fill ", "zoom"})
        EXPECT_EQ(parse_scale_mode_exact(text), std::nullopt) << text;
}

TEST(ScaleMode, FromStrIgnoresCase) {
    struct Case {
        std::string_view text;
        ScaleMode expected;
    };
    const Case cases[] = {
        {"fill", ScaleMode::Fill},       {"Fill", ScaleMode::Fill},     {"FIT", ScaleMode::Fit},
        {"StReTcH", ScaleMode::Stretch}, {"CENTER", ScaleMode::Center}, {"Tile", ScaleMode::Tile},
    };
    for (const Case& c : cases) {
        auto mode = scale_mode_from_str(c.text);
        ASSERT_TRUE(mode) << c.text;
        EXPECT_EQ(*mode, c.expected) << c.text;
    }
}

TEST(ScaleMode, FromStrNamesTheTextAsGivenAndTheValidModes) {
    // "ZOOM" must come back in capitals, not lowered for the comparison. "fill " shows that
    // ignoring case does not include trimming spaces.
    for (std::string_view text : {"zoom", "ZOOM", "", "fill "}) {
        auto mode = scale_mode_from_str(text);
        ASSERT_FALSE(mode) << text;
        EXPECT_EQ(mode.error().message(),
                  fmt::format("Unknown scale mode: {}. Valid modes: fill, fit, stretch, center, tile", text));
    }
}

}  // namespace
}  // namespace orvel::config
