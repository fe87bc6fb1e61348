/*
 * Checks transition settings from their text form up to the [transition] table. Style texts are
 * parsed, compared with the expected style and sent through to_string and back; bad texts must be
 * refused with a reason that quotes them. The numeric limits are tested on their own through
 * check_transition, and the last test reads the same settings through Config::parse.
 */
#include <gtest/gtest.h>

#include "config/transition.hpp"
#include "config/types.hpp"

namespace orvel::config {
namespace {

struct StyleCase {
    const char* text;
    TransitionStyle style;
};

class TransitionStyleText : public ::testing::TestWithParam<StyleCase> {};

// The second comparison is between parsed styles, not texts, so a short form such as `wipe` may be
// written back in a longer spelling as long as it means the same.
TEST_P(TransitionStyleText, ReadsAndWritesBack) {
    auto style = parse_transition_style(GetParam().text);
    ASSERT_TRUE(style) << style.error().message();
    EXPECT_EQ(*style, GetParam().style);
    auto again = parse_transition_style(to_string(*style));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *style);
}

// `wipe` alone means Left. The Left in the last case is there because the origin is the third
// value in the braces and cannot be given without the second.
INSTANTIATE_TEST_SUITE_P(Cases, TransitionStyleText,
                         ::testing::Values(StyleCase{"none", {}}, StyleCase{"fade", {TransitionKind::Fade}},
                                           StyleCase{"wipe", {TransitionKind::Wipe, WipeDirection::Left}},
                                           StyleCase{"wipe:right", {TransitionKind::Wipe, WipeDirection::Right}},
                                           StyleCase{"wipe:up", {TransitionKind::Wipe, WipeDirection::Up}},
                                           StyleCase{"wipe:down", {TransitionKind::Wipe, WipeDirection::Down}},
                                           StyleCase{"grow", {TransitionKind::Grow}},
                                           StyleCase{"grow:960,540",
                                                     {TransitionKind::Grow, WipeDirection::Left,
                                                      TransitionPoint{960, 540}}}));

TEST(TransitionStyleText, RefusesWhatItDoesNotKnowAndSaysWhatItTakes) {
    // Each reason is searched for as a part of the message, so it may stop early. Names are
    // case-sensitive, and an origin takes exactly two numbers without a sign.
    const std::pair<const char*, const char*> cases[] = {
        {"dissolve", "unknown transition `dissolve`, expected none, fade, wipe"},
        {"Fade", "unknown transition `Fade`"},
        {"fade:slow", "unknown transition `fade:slow`"},
        {"wipe:sideways", "unknown wipe direction `sideways`, expected left, right, up or down"},
        {"grow:10", "bad grow origin `10`, expected X,Y"},
        {"grow:-1,5", "bad grow origin `-1,5`"},
        {"grow:1,2,3", "bad grow origin `1,2,3`"},
        {"", "unknown transition ``"},
    };
    for (const auto& [text, reason] : cases) {
        auto style = parse_transition_style(text);
        ASSERT_FALSE(style) << text;
        EXPECT_NE(style.error().message().find(reason), std::string::npos) << style.error().message();
    }
}

// Both limits are inclusive. Duration{10, 1} is ten seconds and one nanosecond, the smallest step
// past the longest duration.
TEST(TransitionBounds, DurationUpToTenSecondsAndStepRateFromOneTo240) {
    EXPECT_TRUE(check_transition(Transition{{}, Duration::from_secs(10), 240}));
    EXPECT_TRUE(check_transition(Transition{{}, Duration{0, 0}, 1}));
    EXPECT_FALSE(check_transition(Transition{{}, Duration{10, 1}, 60}));
    EXPECT_FALSE(check_transition(Transition{{}, Duration::from_secs(1), 0}));
    EXPECT_FALSE(check_transition(Transition{{}, Duration::from_secs(1), 241}));
}

TEST(TransitionConfig, TheTableSetsEveryKeyAndDefaultsToNone) {
    auto defaults = Config::parse("");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->transition.style.kind, TransitionKind::None);
    EXPECT_EQ(defaults->transition.step_rate, 60u);

    auto config = Config::parse("[transition]\nkind = \"wipe:up\"\nduration = \"500ms\"\nstep_rate = 30\n");
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->transition,
              (Transition{{TransitionKind::Wipe, WipeDirection::Up}, Duration{0, 500'000'000}, 30}));
}

}  // namespace
}  // namespace orvel::config
