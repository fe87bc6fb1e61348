/*
 * Checks how root window properties become a desktop index, a list of names and a workspace
 * number, and how X events become desktop events. The first three tests feed tables of values to
 * plain functions and need no server. The fixture tests start a private X server where a second
 * client writes properties as a window manager would. The watcher then translates the events
 * arriving on its own connection, and its answers are compared with what was written.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "support/image_fixtures.hpp"
#include "support/process.hpp"
#include "support/xserver.hpp"
#include "x11/connection.hpp"
#include "x11/desktop_watcher.hpp"

namespace orvel::x11 {
namespace {

using namespace std::chrono_literals;
using testing::ScopedDisplay;
using testing::XClient;
using testing::XServer;

constexpr xcb_atom_t kCardinal = XCB_ATOM_CARDINAL;
constexpr xcb_atom_t kString = XCB_ATOM_STRING;

// One row of the table: the two properties as read, and the index they should give. An empty
// expected value means the current desktop is not believed; what is printed when the row fails.
struct DesktopCase {
    const char* what;
    CardinalProperty current;
    CardinalProperty count;
    std::optional<std::uint32_t> expected;
};

constexpr std::array<std::uint32_t, 1> kTwo{2};
constexpr std::array<std::uint32_t, 1> kFour{4};
constexpr std::array<std::uint32_t, 2> kTwoValues{1, 2};

// The current desktop needs type CARDINAL, format 32 and exactly one value. Indexes start at zero,
// so with a count of 4 the index 2 is accepted and 4 is not. A missing or malformed count sets no
// limit, and the index stands alone.
TEST(DesktopIndex, BelievesOnlyASingleCardinalBelowTheCount) {
    const std::vector<DesktopCase> cases = {
        {"a desktop of four", {kCardinal, 32, kTwo}, {kCardinal, 32, kFour}, 2},
        {"no window manager", {}, {}, std::nullopt},
        {"no count published (yet)", {kCardinal, 32, kTwo}, {}, 2},
        {"a malformed count does not hide the desktop", {kCardinal, 32, kTwo}, {kString, 8, {}}, 2},
        {"index equal to the count", {kCardinal, 32, kFour}, {kCardinal, 32, kFour}, std::nullopt},
        {"index beyond the count", {kCardinal, 32, kFour}, {kCardinal, 32, kTwo}, std::nullopt},
        {"wrong type", {kString, 32, kTwo}, {kCardinal, 32, kFour}, std::nullopt},
        {"wrong format", {kCardinal, 8, {}}, {kCardinal, 32, kFour}, std::nullopt},
        {"two values", {kCardinal, 32, kTwoValues}, {kCardinal, 32, kFour}, std::nullopt},
        {"no value", {kCardinal, 32, {}}, {kCardinal, 32, kFour}, std::nullopt},
    };
    for (const auto& test : cases) EXPECT_EQ(desktop_index(test.current, test.count), test.expected) << test.what;
}

TEST(DesktopNames, SplitAtEveryTerminatorTheLastOneOptional) {
    using Names = std::vector<std::string>;
    // The length is passed explicitly because a string_view built from a bare pointer would stop
    // at the first zero byte: 2 bytes for "2" and 7 for "3:mail" with their terminators make 9.
    // The literal is split after \0 since "\03" would be read as one octal escape.
    EXPECT_EQ(split_desktop_names(std::string_view("2\0"
                                                   "3:mail\0",
                                                   9)),
              (Names{"2", "3:mail"}));
    EXPECT_EQ(split_desktop_names(std::string_view("2\0"
                                                   "3:mail",
                                                   8)),
              (Names{"2", "3:mail"}));
    // A terminator at the very start closes an empty name, which is kept so that later names stay
    // at their desktop's position.
    EXPECT_EQ(split_desktop_names(std::string_view("\0web\0", 5)), (Names{"", "web"}));
    // Empty input gives no names at all, not one empty name.
    EXPECT_EQ(split_desktop_names(""), Names{});
}

TEST(WorkspaceAt, TheNumberIsTheOneTheNameShowsAndThePositionOnlyWithoutNumberedNames) {
    struct Case {
        const char* what;
        std::uint32_t index;
        std::vector<std::string> names;
        Workspace expected;
    };
    // A number counts only at the start of a name, so "desktop 1" has none. If no name is
    // numbered, or the index has no name, the position plus one is used: index 2 gives 3. Once
    // some name is numbered, an unnumbered one such as "mail" gets no number, since its position
    // could be mistaken for another workspace.
    const Case cases[] = {
        {"i3 with workspaces 2 and 3 open", 1, {"2", "3"}, {3, "3"}},
        {"i3 once workspace 2 closed", 0, {"3"}, {3, "3"}},
        {"a number and a name", 1, {"1", "3:mail"}, {3, "3:mail"}},
        {"a name-only workspace among numbered ones has no number", 1, {"1", "mail"}, {std::nullopt, "mail"}},
        {"names without numbers keep the position", 2, {"desktop 1", "desktop 2", "web"}, {3, "web"}},
        {"no names published", 2, {}, {3, std::nullopt}},
        {"fewer names than desktops", 2, {"1", "2"}, {3, std::nullopt}},
        {"a number too large for 64 bits is none",
         0,
         {"99999999999999999999", "1"},
         {std::nullopt, "99999999999999999999"}},
    };
    for (const auto& test : cases) EXPECT_EQ(workspace_at(test.index, test.names), test.expected) << test.what;
}

// A watcher on a private Xvfb, with a second client acting as the window
// manager or another program.
class DesktopWatcherOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = XServer::start({.width = 640, .height = 480});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
        // The watcher is set up before the second client exists, so property changes made by the
        // tests come after it has begun to watch.
        auto watcher = DesktopWatcher::watch(*connection_);
        ASSERT_TRUE(watcher) << watcher.error().report();
        watcher_.emplace(std::move(*watcher));
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
    }

    void write_root_property(const char* name, xcb_atom_t type, std::uint8_t format, const void* data,
                             std::uint32_t elements) {
        xcb_connection_t* link = client_->get();
        const std::string text = name;
        // The 0 asks the server to create the atom if it does not exist yet. Atoms are shared by
        // the whole server, so the watcher's connection sees the same id for the same name.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(link, xcb_intern_atom(link, 0, text.size(), text.data()), nullptr), &std::free);
        ASSERT_NE(atom, nullptr);
        // elements counts units of the given format, not bytes: one 32-bit cardinal is 1, while
        // text in format 8 is counted by the byte. Replace mode drops the old value along with its
        // type.
        xcb_change_property(link, XCB_PROP_MODE_REPLACE, client_->root(), atom->atom, type, format, elements, data);
        ASSERT_TRUE(testing::sync(link));
    }

    xcb_atom_t utf8_string() {
        xcb_connection_t* link = client_->get();
        // The 11 is the length of the name; xcb takes it separately and needs no terminator.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(link, xcb_intern_atom(link, 0, 11, "UTF8_STRING"), nullptr), &std::free);
        return atom ? atom->atom : XCB_NONE;
    }

    void write_cardinal(const char* name, std::uint32_t value) {
        write_root_property(name, XCB_ATOM_CARDINAL, 32, &value, 1);
    }

    // What the watcher makes of the events that arrive within `period`.
    std::vector<DesktopEvent> events_within(std::chrono::milliseconds period) {
        std::vector<DesktopEvent> seen;
        // The full period is waited out even after the expected event has come, so that a surplus
        // event shows up in the comparison too.
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            // Empties the queue on each round. Events the watcher has no meaning for are dropped,
            // and each event is freed here because xcb leaves that to the caller.
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_->xcb())) {
                if (auto meaning = watcher_->translate(*event)) seen.push_back(*meaning);
                std::free(event);
            }
            testing::sleep_briefly();
        }
        return seen;
    }

    // Destruction runs from the bottom up: the watcher goes before the connection it was made
    // from, and the server goes last.
    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<Connection> connection_;
    std::optional<DesktopWatcher> watcher_;
    std::optional<XClient> client_;
};

TEST_F(DesktopWatcherOnXvfb, ReadsTheDesktopAnotherClientPublishes) {
    auto nothing = watcher_->current_desktop(*connection_);
    ASSERT_TRUE(nothing) << nothing.error().report();
    // A missing property is a successful read with no desktop, not an error.
    EXPECT_EQ(*nothing, std::nullopt);

    write_cardinal("_NET_NUMBER_OF_DESKTOPS", 4);
    write_cardinal("_NET_CURRENT_DESKTOP", 3);
    // Both the count and the current desktop are watched, so two writes give two events.
    EXPECT_EQ(events_within(200ms), (std::vector<DesktopEvent>{DesktopChanged{}, DesktopChanged{}}));
    auto desktop = watcher_->current_desktop(*connection_);
    ASSERT_TRUE(desktop) << desktop.error().report();
    EXPECT_EQ(*desktop, 3u);

    // Names as i3 writes them: only the workspaces that are open.
    write_root_property("_NET_DESKTOP_NAMES", utf8_string(), 8,
                        "1\0"
                        "2\0"
                        "4:web\0"
                        "7\0",
                        12);
    EXPECT_EQ(events_within(200ms), (std::vector<DesktopEvent>{DesktopChanged{}}));
    auto workspace = watcher_->current_workspace(*connection_);
    ASSERT_TRUE(workspace) << workspace.error().report();
    // Desktop 3 is the fourth name, "7", so the workspace is 7 although its position would give 4.
    EXPECT_EQ(*workspace, (Workspace{7, "7"}));
    write_cardinal("_NET_CURRENT_DESKTOP", 2);
    workspace = watcher_->current_workspace(*connection_);
    ASSERT_TRUE(workspace) << workspace.error().report();
    EXPECT_EQ(*workspace, (Workspace{4, "4:web"}));

    // Text where a number belongs is not believed.
    write_root_property("_NET_CURRENT_DESKTOP", XCB_ATOM_STRING, 8, "1", 1);
    desktop = watcher_->current_desktop(*connection_);
    ASSERT_TRUE(desktop) << desktop.error().report();
    EXPECT_EQ(*desktop, std::nullopt);
}

TEST_F(DesktopWatcherOnXvfb, TellsOwnWallpaperChangesFromAnotherProgramsAndSeesRandr) {
    ASSERT_TRUE(connection_->set_wallpaper(testing::solid_image(640, 480, {0, 0, 255, 255})));
    EXPECT_EQ(events_within(200ms), (std::vector<DesktopEvent>{RootPixmapChanged{}}));
    // Asking takes the mark away, so one own change answers true just once; a mark left standing
    // would make the next foreign change look like our own.
    EXPECT_TRUE(connection_->take_own_root_pixmap_change());
    EXPECT_FALSE(connection_->take_own_root_pixmap_change());
    auto published = connection_->published_root_pixmap();
    ASSERT_TRUE(published && *published);
    EXPECT_TRUE(connection_->owns_resource(**published));

    // Another client's pixmap is not ours, and exists until it is freed.
    xcb_connection_t* other = client_->get();
    // Each X client draws ids from a range of its own, so this one cannot collide with an id of
    // connection_.
    const xcb_pixmap_t foreign = xcb_generate_id(other);
    xcb_create_pixmap(other, 24, foreign, client_->root(), 8, 8);
    write_root_property("_XROOTPMAP_ID", XCB_ATOM_PIXMAP, 32, &foreign, 1);
    EXPECT_EQ(events_within(200ms), (std::vector<DesktopEvent>{RootPixmapChanged{}}));
    EXPECT_FALSE(connection_->owns_resource(foreign));
    EXPECT_TRUE(connection_->pixmap_exists(foreign));
    xcb_free_pixmap(other, foreign);
    ASSERT_TRUE(testing::sync(other));
    // The property still names the freed pixmap, so a published id alone does not prove that the
    // pixmap exists.
    EXPECT_FALSE(connection_->pixmap_exists(foreign));

    // Switching the output to a smaller mode through RandR is a monitor
    // change, however many notifications it takes.
    const std::map<std::string, std::optional<std::string>> on_display{{"DISPLAY", server_->display()}};
    // The order matters: xrandr has to define the mode, then attach it to the output, and only
    // then can the output switch to it. The timings describe 320 visible columns and 240 visible
    // rows.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"--newmode", "m320", "10", "320", "330", "340", "350", "240", "250", "260", "270"},
          {"--addmode", "screen", "m320"},
          {"--output", "screen", "--mode", "m320"}}) {
        auto ran = testing::run_process("/usr/bin/xrandr", step, on_display);
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    const auto changes = events_within(300ms);
    ASSERT_FALSE(changes.empty());
    // The number of notifications is left open, but not their kind: a different event among them
    // fails the test.
    for (const auto& change : changes) EXPECT_EQ(change, DesktopEvent{MonitorsChanged{}});
    // The screen started at 640x480, so the new size appears only if the refresh really asks the
    // server again.
    ASSERT_TRUE(connection_->refresh_screen_size());
    EXPECT_EQ(connection_->screen_dimensions(), (std::pair<std::uint16_t, std::uint16_t>{320, 240}));
}

}  // namespace
}  // namespace orvel::x11
