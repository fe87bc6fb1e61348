/*
 * Exercises ScreenPlan as plain data: each test fills in a plan, asks what an output should show,
 * and compares the answer, with no display or daemon behind it. Three sources compete for an
 * output: a choice made by command, the picture of the workspace it shows, and a configured
 * monitor entry. Without any of them it falls back to the whole screen's picture. The plan
 * remembers earlier calls, so the order of calls within a test is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/screen_plan.hpp"

namespace orvel::daemon {
namespace {

using display::Output;

// The two outputs sit side by side: kLeft covers x from 0 up to 800 and kRight starts at 800, so
// neither overlaps the other. The clone and mirror tests depend on these rectangles.
const Output kLeft{"LEFT", 0, 0, 800, 600, true};
const Output kRight{"RIGHT", 800, 0, 800, 600, false};

ScreenPlan plan_with(config::Config config = {}) {
    ScreenPlan plan;
    plan.config = std::move(config);
    return plan;
}

// A request is looked up first, then a configured entry by name, then one by number. Workspace {3,
// "3:mail"} matches both the number 3 entry and the "3:mail" entry, and the name wins although it
// is listed second.
TEST(ScreenPlan, AWorkspacePictureIsTheRequestsThenTheEntryForItsNameThenForItsNumber) {
    config::Config config;
    config.workspaces = {{3, "/w/number.png", std::nullopt, std::nullopt},
                         {std::nullopt, "/w/name.png", std::nullopt, "3:mail"},
                         {4, "/w/four.png", std::nullopt, std::nullopt}};
    ScreenPlan plan = plan_with(config);
    const auto source_for = [&](display::Workspace workspace) {
        const auto* entry = plan.workspace_entry(workspace);
        return entry ? entry->source : std::string("none");
    };
    EXPECT_EQ(source_for({3, "3:mail"}), "/w/name.png");
    // The name "3" matches no entry, so the lookup falls through to number 3.
    EXPECT_EQ(source_for({3, "3"}), "/w/number.png");
    // A workspace may lack a number or a name; the missing half must not match an entry that lacks
    // the same half.
    EXPECT_EQ(source_for({std::nullopt, "web"}), "none");
    EXPECT_EQ(source_for({5, std::nullopt}), "none");

    // The kept picture is filed under the number alone, so it also beats the entry that matched by
    // name, and workspace 4 is left as it was.
    plan.keep_workspace_picture(3, "/w/asked.png", std::nullopt);
    EXPECT_EQ(source_for({3, "3:mail"}), "/w/asked.png");
    EXPECT_EQ(source_for({4, std::nullopt}), "/w/four.png");
}

TEST(ScreenPlan, ClonesShareAChoiceAndAMirrorInsideALargerOutputIsRefused) {
    const Output clone{"CLONE", 0, 0, 800, 600, false};
    const Output mirror{"MIRROR", 0, 0, 400, 300, false};
    // CLONE has exactly the rectangle of LEFT, so it counts as a clone; RIGHT has the same size at
    // another position and does not.
    EXPECT_EQ(clones_of({kLeft, clone, kRight}, "LEFT"), std::vector<std::string>{"CLONE"});
    // An output name that is not in the list gives an empty list, not an error.
    EXPECT_EQ(clones_of({kLeft, kRight}, "GONE"), std::vector<std::string>{});
    // MIRROR's 400x300 at the origin lies within LEFT's 800x600. It cannot have a picture apart
    // from LEFT's, so the result is an error that names the output to set instead.
    auto refused = clones_of({kLeft, mirror}, "MIRROR");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Monitor 'MIRROR' shows part of 'LEFT' (a mirror): set the picture of 'LEFT'");

    ScreenPlan plan = plan_with();
    plan.animated_monitor = "CLONE";
    // The second argument lists the clones that take the same choice. CLONE thereby gets its own
    // entry, and the animation set on it above is dropped even though the command named LEFT.
    plan.choose_for_monitor(MonitorWallpaper{"LEFT", "/w/left.png"}, {"CLONE"});
    ASSERT_TRUE(plan.own_picture("CLONE"));
    EXPECT_EQ(plan.own_picture("CLONE")->source, "/w/left.png");
    EXPECT_FALSE(plan.animated_monitor) << "a still chosen for a clone ends its animation";
    EXPECT_TRUE(plan.wants_per_monitor({kLeft, kRight}));
    // The plan still holds pictures for LEFT and CLONE, but neither is among the outputs passed
    // in, so they do not count.
    EXPECT_FALSE(plan.wants_per_monitor({kRight}));
}

TEST(ScreenPlan, TheAnimationPlannedIsTheAnimatedOutputsElseTheWholeScreensWhereItShows) {
    ScreenPlan plan = plan_with();
    EXPECT_FALSE(plan.planned_animation({kLeft, kRight}));

    // An animation for the whole screen comes back without a monitor name and keeps its span
    // setting in the cover.
    plan.screen_wallpaper = ScreenWallpaper{"/w/loop.gif", config::ScaleMode::Fill, true, true};
    auto whole = plan.planned_animation({kLeft, kRight});
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->monitor);
    EXPECT_TRUE(whole->cover.span);

    // With a still on both outputs the loop would be visible nowhere, so no animation is planned
    // although the whole screen's choice is still stored.
    plan.choose_for_monitor(MonitorWallpaper{"LEFT", "/w/left.png"}, {});
    plan.choose_for_monitor(MonitorWallpaper{"RIGHT", "/w/right.png"}, {});
    EXPECT_FALSE(plan.planned_animation({kLeft, kRight})) << "no output shows the whole screen's choice";

    MonitorWallpaper animated{"RIGHT", "/w/spin.gif"};
    animated.animate = true;
    plan.choose_for_monitor(animated, {});
    // Set after the choice because choose_for_monitor can clear this field, as the clone test
    // shows.
    plan.animated_monitor = "RIGHT";
    auto own = plan.planned_animation({kLeft, kRight});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->monitor, "RIGHT");
    // With RIGHT gone, LEFT still has its own still, so the whole screen's loop does not step in
    // either.
    EXPECT_FALSE(plan.planned_animation({kLeft})) << "the animated output is unplugged";
}

TEST(ScreenPlan, ConfiguredMonitorsGiveWayToCommandsAndStayOutOfTheRecord) {
    config::Config config;
    config.monitors = {{"LEFT", "/w/configured-left.png", std::nullopt, std::nullopt},
                       {"RIGHT", "/w/configured-right.png", config::ScaleMode::Fit, std::nullopt}};
    ScreenPlan plan = plan_with(config);
    // Chosen before the configuration is applied: applying it must fill in RIGHT without
    // overwriting LEFT.
    plan.choose_for_monitor(MonitorWallpaper{"LEFT", "/w/chosen.png"}, {});
    plan.apply_configured_monitors();
    EXPECT_EQ(plan.own_picture("LEFT")->source, "/w/chosen.png");
    EXPECT_EQ(plan.own_picture("RIGHT")->source, "/w/configured-right.png");
    EXPECT_EQ(plan.own_picture("RIGHT")->mode, config::ScaleMode::Fit);

    // The record holds what was chosen by command. RIGHT's picture comes from the configuration
    // and is left out, which leaves one monitor.
    const state::ScreenRecord record = plan.record();
    EXPECT_EQ(record.monitors.size(), 1u);
    EXPECT_TRUE(record.monitors.contains("LEFT"));
    EXPECT_EQ(record.workspace, 1u);

    // Applying again after the entries are gone stands in for a reload; pictures from the earlier
    // configuration must be withdrawn, not just added to.
    plan.config.monitors.clear();
    plan.apply_configured_monitors();
    EXPECT_FALSE(plan.own_picture("RIGHT")) << "an entry removed from the configuration goes on reload";
    plan.clear_own_choices();
    EXPECT_FALSE(plan.own_picture("LEFT"));
}

TEST(ScreenPlan, AWorkspaceShownOnOneOutputIsThatOutputsPictureUntilLeftOrChosenOver) {
    config::Config config;
    config.workspaces = {{2, "/w/two.png", std::nullopt, std::nullopt},
                         {std::nullopt, "/w/mail.png", config::ScaleMode::Fit, "mail"}};
    ScreenPlan plan = plan_with(config);
    plan.choose_for_monitor(MonitorWallpaper{"RIGHT", "/w/right.png"}, {});
    // The text "whole screen's" marks an output without a picture of its own, so the table below
    // can state both cases as strings.
    const auto picture = [&](const std::string& output) {
        const auto own = plan.own_picture(output);
        return own ? own->source : std::string("whole screen's");
    };
    // One change of workspace on one output. The field changes is the expected return value, true
    // when the output's picture differs afterwards; left and right are the pictures of both
    // outputs after the step.
    struct Step {
        std::string output;
        std::optional<std::uint64_t> number;
        std::string name;
        bool changes;
        std::string left;
        std::string right;
    };
    // The steps run on one plan and build on each other. RIGHT's chosen picture is covered by the
    // mail workspace in the third step and returns in the fifth, when workspace 3 has no entry.
    // "2:code" still finds two.png through its number.
    const std::vector<Step> steps = {
        {"LEFT", 1, "1", false, "whole screen's", "/w/right.png"},
        {"LEFT", 2, "2", true, "/w/two.png", "/w/right.png"},
        {"RIGHT", std::nullopt, "mail", true, "/w/two.png", "/w/mail.png"},
        // Another workspace with the same picture changes nothing.
        {"LEFT", 2, "2:code", false, "/w/two.png", "/w/mail.png"},
        {"RIGHT", 3, "3", true, "/w/two.png", "/w/right.png"},
        {"LEFT", 4, "4", true, "whole screen's", "/w/right.png"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.output + " " + step.name);
        EXPECT_EQ(plan.show_workspace_on(step.output, display::Workspace{step.number, step.name}), step.changes);
        EXPECT_EQ(picture("LEFT"), step.left);
        EXPECT_EQ(picture("RIGHT"), step.right);
    }
    // LEFT ended on workspace 4, which has no picture, so the workspace pictures it had before no
    // longer count.
    EXPECT_FALSE(plan.wants_per_monitor({kLeft}));
    EXPECT_EQ(plan.record().monitors.size(), 1U) << "a workspace's picture is nobody's choice to record";

    // Chosen by command for the output, or for the whole screen, it gives
    // way until its workspace is shown again.
    plan.show_workspace_on("LEFT", {2, "2"});
    plan.choose_for_monitor(MonitorWallpaper{"LEFT", "/w/left.png"}, {});
    EXPECT_EQ(picture("LEFT"), "/w/left.png");
    // The same workspace again reports a change, because the command's choice had replaced its
    // picture in between.
    EXPECT_TRUE(plan.show_workspace_on("LEFT", {2, "2"}));
    EXPECT_EQ(picture("LEFT"), "/w/two.png");
    // Clears both layers on LEFT: the chosen left.png and the workspace picture over it.
    plan.clear_own_choices();
    EXPECT_EQ(picture("LEFT"), "whole screen's");

    // A picture kept for a workspace shows on the outputs that show it.
    plan.show_workspace_on("RIGHT", {5, "5"});
    plan.keep_workspace_picture(5, "/w/five.png", std::nullopt);
    // RIGHT was already on workspace 5 before it had a picture. The plan remembers that, so the
    // kept picture can be applied later and the affected outputs are returned.
    EXPECT_EQ(plan.show_kept_picture_on_outputs(5), std::vector<std::string>{"RIGHT"});
    EXPECT_EQ(picture("RIGHT"), "/w/five.png");
    EXPECT_TRUE(plan.forget_output_workspaces());
    EXPECT_EQ(picture("RIGHT"), "whole screen's");
    // The return value tells whether something was dropped, so a second call reports false.
    EXPECT_FALSE(plan.forget_output_workspaces());
}

}  // namespace
}  // namespace orvel::daemon
