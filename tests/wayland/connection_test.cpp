/*
 * Runs Connection against compositors that each test starts for itself. With sway it reads the
 * list of outputs, follows the events that output commands cause, and sees dispatch() fail once
 * the compositor is gone. The remaining tests cover connections that must be refused: a missing
 * socket, an empty name, and a weston without layer-shell. Error texts are compared whole, so
 * rewording a message in Connection means changing it here too.
 */
#include "wayland/connection.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/sway.hpp"
#include "support/wayland_client.hpp"
#include "support/xserver.hpp"

namespace orvel::wayland {
namespace {

using testing::dispatch_until;
using testing::Sway;
using testing::Weston;

TEST(WaylandConnection, ListsTheOutputsWithNameSizeAndScale) {
    auto sway = Sway::start();
    ASSERT_TRUE(sway) << sway.error().report();
    auto connection = Connection::connect((*sway)->wayland_socket());
    ASSERT_TRUE(connection) << connection.error().report();

    const auto outputs = (*connection)->outputs();
    ASSERT_EQ(outputs.size(), 1u);
    const OutputInfo& output = outputs.front();
    EXPECT_EQ(output.name, "HEADLESS-1");
    EXPECT_FALSE(output.description.empty());
    EXPECT_EQ(output.mode_width, 1280);
    EXPECT_EQ(output.mode_height, 720);
    EXPECT_EQ(output.logical_width, 1280);
    EXPECT_EQ(output.logical_height, 720);
    EXPECT_EQ(output.scale, 1);
    // A lookup by name gives a null pointer for an output that is not there, so callers have to
    // check before they use it.
    ASSERT_NE((*connection)->find_output("HEADLESS-1"), nullptr);
    EXPECT_EQ((*connection)->find_output("HEADLESS-9"), nullptr);
    ASSERT_NE((*connection)->layer_shell(), nullptr);
    EXPECT_NE((*connection)->xdg_output_manager(), nullptr);

    // The outputs present at start are news to whoever takes the events first.
    const auto events = (*connection)->take_output_events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<OutputAdded>(events.front()));
    // Taking the events empties the queue: the added output arrives once, equal to the entry in
    // outputs(), and a second take finds nothing.
    EXPECT_EQ(std::get<OutputAdded>(events.front()).output, output);
    EXPECT_TRUE((*connection)->take_output_events().empty());
}

TEST(WaylandConnection, FollowsOutputsAsTheyComeAndChange) {
    auto sway = Sway::start();
    ASSERT_TRUE(sway) << sway.error().report();
    auto connected = Connection::connect((*sway)->wayland_socket());
    ASSERT_TRUE(connected) << connected.error().report();
    Connection& connection = **connected;
    // Throws away the events for outputs present at start, so that the steps below read only what
    // their own commands cause.
    connection.take_output_events();

    // A command for sway and the test that one of the events following it must pass.
    struct Step {
        std::vector<std::string> command;
        std::function<bool(const OutputEvent&)> expected;
    };
    // Holds only for an added or changed HEADLESS-2 that also passes the check. Any other kind of
    // event leaves info null and is turned down before its name is read.
    auto describes = [](const OutputEvent& event, auto check) {
        const OutputInfo* info = nullptr;
        if (const auto* added = std::get_if<OutputAdded>(&event)) info = &added->output;
        if (const auto* changed = std::get_if<OutputChanged>(&event)) info = &changed->output;
        return info && info->name == "HEADLESS-2" && check(*info);
    };
    // The steps build on each other: the output must exist before its mode is set, and the logical
    // size expected at scale 2 follows from the mode set just before it.
    const std::vector<Step> steps = {
        {{"create_output"},
         [&](const OutputEvent& event) {
             // The size a new output starts with is left open; it only has to be known by the time
             // the output is announced.
             return std::holds_alternative<OutputAdded>(event) &&
                    describes(event, [](const OutputInfo& info) { return info.mode_width > 0; });
         }},
        {{"output", "HEADLESS-2", "mode", "800x600"},
         [&](const OutputEvent& event) {
             return std::holds_alternative<OutputChanged>(event) && describes(event, [](const OutputInfo& info) {
                        return info.mode_width == 800 && info.mode_height == 600 && info.logical_width == 800 &&
                               info.logical_height == 600;
                    });
         }},
        {{"output", "HEADLESS-2", "scale", "2"},
         [&](const OutputEvent& event) {
             // Scale divides the logical size and leaves the mode alone: 800x600 at scale 2 is
             // 400x300.
             return std::holds_alternative<OutputChanged>(event) && describes(event, [](const OutputInfo& info) {
                        return info.scale == 2 && info.mode_width == 800 && info.logical_width == 400 &&
                               info.logical_height == 300;
                    });
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(step.command, " ")));
        ASSERT_TRUE((*sway)->command(step.command));
        // Must live outside the condition: taking events removes them, so a match found in one
        // round could not be found again in the next. Events that do not match are passed over,
        // which allows for a change that arrives in several parts.
        bool seen = false;
        EXPECT_TRUE(dispatch_until(connection, [&] {
            for (const auto& event : connection.take_output_events()) seen = seen || step.expected(event);
            return seen;
        }));
    }
    ASSERT_EQ(connection.outputs().size(), 2u);
    EXPECT_EQ(connection.find_output("HEADLESS-2")->info().scale, 2);
}

TEST(WaylandConnection, UnreachableCompositorsAreNamedInTheError) {
    const testing::TempDir nowhere;
    // A path inside a fresh temporary directory, where no socket exists, so that connecting fails
    // with ENOENT and the message can be given in full.
    const std::string missing_socket = nowhere.file("wayland-none");
    auto connection = Connection::connect(missing_socket);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), "Failed to connect to the Wayland compositor at '" + missing_socket +
                                                "': " + errno_text(ENOENT) + ". Is the compositor running?");

    // Not whatever $WAYLAND_DISPLAY happens to name.
    auto unnamed = Connection::connect("");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), "No Wayland display named");
}

TEST(WaylandConnection, ACompositorWithoutLayerShellIsRefusedByName) {
    auto weston = Weston::start();
    ASSERT_TRUE(weston) << weston.error().report();
    auto connection = Connection::connect((*weston)->wayland_socket());
    // The refusal comes from connect() itself, so a caller never gets a connection on which
    // layer_shell() would be missing for this reason.
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "The compositor does not offer the layer-shell protocol (zwlr_layer_shell_v1)");
}

TEST(WaylandConnection, ReportsTheCompositorsExit) {
    auto sway = Sway::start();
    ASSERT_TRUE(sway) << sway.error().report();
    auto connection = Connection::connect((*sway)->wayland_socket());
    ASSERT_TRUE(connection) << connection.error().report();
    // Destroys the Sway object but not the Result around it, while the connection stays open on
    // the client's side.
    sway->reset();

    Status dispatched;
    // A dispatch may still succeed before the loss is noticed, so it is repeated until one fails
    // or 20 seconds pass. The status lives outside the condition to keep the failing call's error
    // for the check of its message.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            dispatched = (*connection)->dispatch();
            return !dispatched;
        },
        std::chrono::seconds(20)));
    ASSERT_FALSE(dispatched);
    EXPECT_EQ(dispatched.error().message(), "Lost the connection to the Wayland compositor");
}

}  // namespace
}  // namespace orvel::wayland
