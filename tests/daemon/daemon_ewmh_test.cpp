// The daemon follows the desktop a window manager publishes through EWMH:
// real window managers switched by ordinary pager tools, and a plain server
// whose desktop properties the test writes itself when they must be wrong.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/window_manager.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kSwitchTimeout = 5s;

// Workspaces 1 to 3 (desktops 0 to 2) have a wallpaper each; workspace 4,
// the last desktop, has none.
constexpr Rgba kWorkspaceColours[] = {kRed, kGreen, kBlue};
constexpr std::uint32_t kDesktopWithoutEntry = 3;

std::string workspace_picture(const DaemonSession& session, std::uint64_t workspace) {
    return session.home().file(fmt::format("workspace-{}.png", workspace));
}

void configure_workspaces(DaemonSession& session) {
    std::string toml;
    for (std::uint64_t workspace = 1; workspace <= std::size(kWorkspaceColours); ++workspace) {
        write_solid_png(workspace_picture(session, workspace), 8, 8, kWorkspaceColours[workspace - 1]);
        toml += fmt::format("[[workspaces]]\nid = {}\nsource = \"~/workspace-{}.png\"\n", workspace, workspace);
    }
    session.write_config(toml);
}

// The workspace `status` reports, 0 when there is no answer.
std::uint64_t reported_workspace(DaemonSession& session) {
    const auto reply = nlohmann::json::parse(session.raw_request("{\"command\":\"status\"}\n"), nullptr, false);
    const auto workspace =
        reply.is_object() ? reply.value(nlohmann::json::json_pointer("/data/workspace"), nlohmann::json()) : nullptr;
    return workspace.is_number_unsigned() ? workspace.get<std::uint64_t>() : 0;
}

bool shows(DaemonSession& session, std::uint64_t workspace, Rgba colour) {
    return reported_workspace(session) == workspace && root_pixel(session.x_client(), 4, 4) == colour;
}

// Lines of the daemon's log at DEBUG whose message starts with `message`.
std::size_t debug_lines(const std::string& log, std::string_view message) {
    std::istringstream lines(log);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(" DEBUG ") != std::string::npos && line.find(fmt::format(": {}", message)) != std::string::npos)
            ++count;
    return count;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::vector<std::string> wmctrl_switch(std::uint32_t desktop) { return {"wmctrl", "-s", std::to_string(desktop)}; }
std::vector<std::string> xdotool_switch(std::uint32_t desktop) {
    return {"xdotool", "set_desktop", std::to_string(desktop)};
}

// --- Under a real window manager ---------------------------------------------

class UnderWindowManager : public ::testing::TestWithParam<WindowManagerKind> {
protected:
    // The window manager runs before the daemon starts, as in a session,
    // so the desktop it shows at start is there for the daemon to find.
    void SetUp() override {
        configure_workspaces(session_);
        auto started = WindowManager::start(GetParam(), session_.display());
        ASSERT_TRUE(started) << started.error().report();
        window_manager_ = std::move(*started);
    }

    // Asks the window manager through a pager tool, as a user's panel would,
    // and waits until the window manager itself says it switched.
    void switch_desktop(const std::vector<std::string>& command, std::uint32_t desktop) {
        const auto result = run_on_display(session_.display(), command);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(wait_until([&] { return window_manager_->current_desktop() == desktop; }, kSwitchTimeout))
            << window_manager_->log();
    }

    DaemonSession session_;
    std::unique_ptr<WindowManager> window_manager_;
};

TEST_P(UnderWindowManager, DesktopSwitchesShowTheWorkspaceWallpapers) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    // Nobody switched yet: the desktop shown at start decides.
    EXPECT_TRUE(wait_until([&] { return shows(session_, 1, kRed); }, kSwitchTimeout)) << session_.log();

    struct Step {
        std::vector<std::string> command;
        std::uint32_t desktop;
        bool shown_before;  // so the server still holds its picture
    };
    const Step steps[] = {
        {wmctrl_switch(1), 1, false},
        {wmctrl_switch(2), 2, false},
        {xdotool_switch(0), 0, true},
        {wmctrl_switch(1), 1, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(step.command, " ")));
        const std::uint64_t workspace = step.desktop + 1;
        const std::string from_memory = "Screen shown from memory: " + workspace_picture(session_, workspace);
        const std::size_t shown_from_memory = occurrences(session_.log(), from_memory);
        switch_desktop(step.command, step.desktop);
        EXPECT_TRUE(
            wait_until([&] { return shows(session_, workspace, kWorkspaceColours[step.desktop]); }, kSwitchTimeout))
            << session_.log();
        if (step.shown_before) {
            EXPECT_TRUE(wait_until([&] { return occurrences(session_.log(), from_memory) > shown_from_memory; },
                                   kSwitchTimeout))
                << session_.log();
        } else {
            EXPECT_EQ(occurrences(session_.log(), from_memory), shown_from_memory) << session_.log();
        }
    }

    const auto current = session_.orvel({"query", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(nlohmann::json::parse(current.out, nullptr, false).value("workspace", 0u), 2u) << current.out;
}

TEST_P(UnderWindowManager, DesktopWithoutWorkspaceEntryKeepsThePicture) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    switch_desktop(wmctrl_switch(1), 1);
    ASSERT_TRUE(wait_until([&] { return shows(session_, 2, kGreen); }, kSwitchTimeout)) << session_.log();

    switch_desktop(wmctrl_switch(kDesktopWithoutEntry), kDesktopWithoutEntry);
    // The workspace is taken before the entry is looked for, so once status
    // names it the daemon has done all it is going to do.
    ASSERT_TRUE(wait_until([&] { return reported_workspace(session_) == kDesktopWithoutEntry + 1; }, kSwitchTimeout))
        << session_.log();
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);

    // ... and the next switch is followed as usual.
    switch_desktop(wmctrl_switch(2), 2);
    EXPECT_TRUE(wait_until([&] { return shows(session_, 3, kBlue); }, kSwitchTimeout)) << session_.log();
}

TEST_P(UnderWindowManager, WorkspaceWithoutEntryShowsTheUsersChoiceAndSetWorkspaceIsKeptForLater) {
    constexpr Rgba kOrange{255, 128, 0, 255};
    constexpr Rgba kYellow{255, 255, 0, 255};
    const std::string orange = session_.home().file("orange.png");
    const std::string yellow = session_.home().file("yellow.png");
    write_solid_png(orange, 8, 8, kOrange);
    write_solid_png(yellow, 8, 8, kYellow);
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    switch_desktop(wmctrl_switch(kDesktopWithoutEntry), kDesktopWithoutEntry);
    const std::uint64_t without_entry = kDesktopWithoutEntry + 1;
    ASSERT_TRUE(wait_until([&] { return reported_workspace(session_) == without_entry; }, kSwitchTimeout));
    const auto set = session_.orvel({"set", orange});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kOrange);

    // A workspace with an entry, and back: the user's own choice returns.
    switch_desktop(wmctrl_switch(1), 1);
    ASSERT_TRUE(wait_until([&] { return shows(session_, 2, kGreen); }, kSwitchTimeout)) << session_.log();
    switch_desktop(wmctrl_switch(kDesktopWithoutEntry), kDesktopWithoutEntry);
    EXPECT_TRUE(wait_until([&] { return shows(session_, without_entry, kOrange); }, kSwitchTimeout)) << session_.log();

    // A picture for a workspace not on screen changes nothing now, and is
    // shown, over its configured entry, once that workspace is.
    const auto kept = session_.orvel({"set-workspace", "3", yellow});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "Wallpaper set for workspace 3: " + yellow + "\n");
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kOrange);
    switch_desktop(wmctrl_switch(2), 2);
    EXPECT_TRUE(wait_until([&] { return shows(session_, 3, kYellow); }, kSwitchTimeout)) << session_.log();

    // One for the workspace on screen shows at once.
    const auto now = session_.orvel({"set-workspace", "3", orange, "--mode", "stretch"});
    ASSERT_EQ(now.status, 0) << now.err;
    EXPECT_TRUE(wait_until([&] { return root_pixel(session_.x_client(), 4, 4) == kOrange; }, kSwitchTimeout));
}

TEST_P(UnderWindowManager, ConnectedNivoSocketOverridesTheDesktop) {
    NivoPeer peer(session_.runtime_dir());
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    ASSERT_TRUE(peer.wait_for_subscriber());
    // The start-up look at the desktop belongs to sessions without nivo; the
    // daemon answers only after it, so desktop 0's picture would be up now.
    EXPECT_NE(root_pixel(session_.x_client(), 4, 4), kRed);

    ASSERT_TRUE(peer.send_workspace(3, 1));
    ASSERT_TRUE(wait_until([&] { return shows(session_, 3, kBlue); }, kSwitchTimeout)) << session_.log();

    switch_desktop(wmctrl_switch(1), 1);
    // The server told the daemon of the switch before the test saw it, so by
    // the time the daemon takes this later event (a workspace without an
    // entry) it has had the switch in hand.
    ASSERT_TRUE(peer.send_workspace(9, 3));
    ASSERT_TRUE(wait_until([&] { return reported_workspace(session_) == 9; }, kSwitchTimeout)) << session_.log();
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kBlue);
    EXPECT_EQ(reported_workspace(session_), 9u);
    EXPECT_EQ(session_.log().find("Desktop changed"), std::string::npos) << session_.log();
}

INSTANTIATE_TEST_SUITE_P(DaemonEwmh, UnderWindowManager,
                         ::testing::Values(WindowManagerKind::Openbox, WindowManagerKind::Herbstluftwm),
                         [](const auto& info) { return std::string(window_manager_name(info.param)); });

// --- Under i3, which publishes only the workspaces that are open --------------

constexpr Rgba kMagenta{255, 0, 255, 255};

// Runs one i3 command through i3-msg, as a key binding would.
void i3_command(const std::string& display, const std::string& command) {
    const auto result = run_on_display(display, {"i3-msg", command});
    ASSERT_EQ(result.status, 0) << command << ": " << result.out << result.err;
}

// The open workspaces' names as xprop prints them ("1", "9").
std::string desktop_names(const std::string& display) {
    return run_on_display(display, {"xprop", "-root", "_NET_DESKTOP_NAMES"}).out;
}

TEST(DaemonEwmhI3, WorkspacesAreKnownByTheNumberAndNameI3ShowsNotByTheDesktopIndex) {
    DaemonSession session;
    write_solid_png(session.home().file("two.png"), 8, 8, kGreen);
    write_solid_png(session.home().file("three.png"), 8, 8, kBlue);
    write_solid_png(session.home().file("mail.png"), 8, 8, kMagenta);
    session.write_config(
        "[[workspaces]]\nid = 2\nsource = \"~/two.png\"\n"
        "[[workspaces]]\nid = 3\nsource = \"~/three.png\"\n"
        "[[workspaces]]\nname = \"mail\"\nsource = \"~/mail.png\"\n");
    auto started = WindowManager::start(WindowManagerKind::I3, session.display());
    ASSERT_TRUE(started) << started.error().report();
    const std::unique_ptr<WindowManager> i3 = std::move(*started);

    // A window on workspace 9 keeps it open while the others come and go,
    // so the desktop index of each workspace depends on which are open.
    auto window = ChildProcess::spawn({"xlogo"}, {"DISPLAY=" + session.display()});
    ASSERT_TRUE(window) << window.error().report();
    ASSERT_TRUE(wait_until(
        [&] {
            (void)run_on_display(session.display(), {"i3-msg", "[class=\"XLogo\"] move container to workspace 9"});
            return desktop_names(session.display()).find("\"9\"") != std::string::npos;
        },
        15s))
        << i3->log();
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Found through the path i3 itself names, and followed on its socket
    // rather than through the desktop properties.
    EXPECT_TRUE(session.wait_for_log("Following the workspaces i3 shows")) << session.log();

    struct Step {
        std::string command;
        std::uint64_t workspace;  // as status reports it (0: none)
        Rgba colour;
    };
    // Desktop 0 each time: workspace 1, then 3, then 2 close as they are left.
    const Step steps[] = {
        {"workspace 3", 3, kBlue},
        {"workspace 2", 2, kGreen},
        // ["9", "mail"]: desktop 1, which was workspace 3 just before.
        {"workspace mail", 0, kMagenta},
        {"workspace 3:web", 3, kBlue},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        i3_command(session.display(), step.command);
        EXPECT_TRUE(wait_until([&] { return shows(session, step.workspace, step.colour); }, kSwitchTimeout))
            << desktop_names(session.display()) << session.log();
    }
    const auto current = session.orvel({"query", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(nlohmann::json::parse(current.out, nullptr, false).value("workspace_name", ""), "3:web") << current.out;
}

// --- Desktop properties written by the test -----------------------------------

// A root property as a misbehaving window manager might write it.
struct RootProperty {
    xcb_atom_t type;
    std::uint8_t format;
    std::vector<std::uint32_t> values;  // each cut to `format` bits
};

RootProperty cardinal(std::vector<std::uint32_t> values) { return {XCB_ATOM_CARDINAL, 32, std::move(values)}; }

xcb_atom_t intern(XClient& client, std::string_view name) {
    xcb_connection_t* link = client.get();
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(link, xcb_intern_atom(link, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    if (!reply) throw std::runtime_error(fmt::format("cannot intern {}", name));
    return reply->atom;
}

// The values in our own byte order, which the server converts for 16- and
// 32-bit formats.
std::vector<std::uint8_t> packed(const RootProperty& property) {
    const std::size_t width = property.format / 8;
    std::vector<std::uint8_t> bytes(property.values.size() * width);
    for (std::size_t i = 0; i < property.values.size(); ++i) {
        const std::uint32_t value = property.values[i];
        const auto narrow16 = static_cast<std::uint16_t>(value);
        const auto narrow8 = static_cast<std::uint8_t>(value);
        const void* source = width == 4   ? static_cast<const void*>(&value)
                             : width == 2 ? static_cast<const void*>(&narrow16)
                                          : static_cast<const void*>(&narrow8);
        std::memcpy(bytes.data() + i * width, source, width);
    }
    return bytes;
}

void set_root_property(XClient& client, std::string_view name, const RootProperty& property) {
    const auto bytes = packed(property);
    xcb_change_property(client.get(), XCB_PROP_MODE_REPLACE, client.root(), intern(client, name), property.type,
                        property.format, static_cast<std::uint32_t>(property.values.size()), bytes.data());
    ASSERT_TRUE(sync(client.get()));
}

void delete_root_property(XClient& client, std::string_view name) {
    xcb_delete_property(client.get(), client.root(), intern(client, name));
    ASSERT_TRUE(sync(client.get()));
}

struct MalformedDesktopCase {
    std::string_view name;
    std::optional<RootProperty> count;  // _NET_NUMBER_OF_DESKTOPS, if any
    RootProperty current;               // _NET_CURRENT_DESKTOP
};

// Every value below names desktop 2 to a reader that skips a check, and
// desktop 2 has a wallpaper of its own; the screen stays on desktop 0's.
const MalformedDesktopCase kMalformedDesktops[] = {
    {"string type", std::nullopt, {XCB_ATOM_STRING, 32, {2}}},
    {"integer type", std::nullopt, {XCB_ATOM_INTEGER, 32, {2}}},
    {"format 8", std::nullopt, {XCB_ATOM_CARDINAL, 8, {2, 0, 0, 0}}},
    {"format 16", std::nullopt, {XCB_ATOM_CARDINAL, 16, {2, 0}}},
    {"two values", std::nullopt, cardinal({2, 2})},
    {"no value", std::nullopt, cardinal({})},
    {"past the last desktop", cardinal({2}), cardinal({2})},
};

TEST(DaemonEwmhProperties, MalformedCurrentDesktopChangesNothing) {
    DaemonSession session;  // no window manager: the test writes the properties
    configure_workspaces(session);
    XClient& client = session.x_client();
    ASSERT_TRUE(session.start_daemon()) << session.log();
    set_root_property(client, "_NET_CURRENT_DESKTOP", cardinal({0}));
    ASSERT_TRUE(wait_until([&] { return shows(session, 1, kRed); }, kSwitchTimeout)) << session.log();

    for (const auto& bad : kMalformedDesktops) {
        SCOPED_TRACE(bad.name);
        if (bad.count) set_root_property(client, "_NET_NUMBER_OF_DESKTOPS", *bad.count);
        const std::size_t ignored = debug_lines(session.log(), "Ignoring _NET_CURRENT_DESKTOP");
        set_root_property(client, "_NET_CURRENT_DESKTOP", bad.current);
        EXPECT_TRUE(wait_until([&] { return debug_lines(session.log(), "Ignoring _NET_CURRENT_DESKTOP") > ignored; },
                               kSwitchTimeout))
            << session.log();
        EXPECT_TRUE(shows(session, 1, kRed));
        // Back to a well-formed desktop 0 before the count goes, so that
        // dropping it makes the daemon read nothing malformed.
        set_root_property(client, "_NET_CURRENT_DESKTOP", cardinal({0}));
        delete_root_property(client, "_NET_NUMBER_OF_DESKTOPS");
    }

    // The same desktop 2, well formed, is followed.
    set_root_property(client, "_NET_CURRENT_DESKTOP", cardinal({2}));
    EXPECT_TRUE(wait_until([&] { return shows(session, 3, kBlue); }, kSwitchTimeout)) << session.log();
}

TEST(DaemonEwmhProperties, MalformedDesktopCountIsDisregarded) {
    DaemonSession session;
    configure_workspaces(session);
    XClient& client = session.x_client();
    ASSERT_TRUE(session.start_daemon()) << session.log();
    set_root_property(client, "_NET_NUMBER_OF_DESKTOPS", {XCB_ATOM_STRING, 8, {'4'}});
    set_root_property(client, "_NET_CURRENT_DESKTOP", cardinal({1}));
    // A count that cannot be read is as good as none: the desktop is
    // believed without the bound.
    EXPECT_TRUE(wait_until([&] { return shows(session, 2, kGreen); }, kSwitchTimeout)) << session.log();
    EXPECT_GE(debug_lines(session.log(), "Ignoring _NET_NUMBER_OF_DESKTOPS"), 1u) << session.log();
}

}  // namespace
}  // namespace orvel::testing
