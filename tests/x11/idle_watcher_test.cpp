// The idle watcher against real servers: Xvfb's screen saver driven by xset,
// real window managers fullscreening, hiding and closing a real client, a
// client list written by hand for the shapes no window manager makes on
// demand, and Xorg's dummy driver for two monitors and for DPMS.

#include "x11/idle_watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "support/window_manager.hpp"
#include "support/xorg_dummy.hpp"
#include "support/xserver.hpp"
#include "x11/connection.hpp"
#include "x11/monitors.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {

void PrintTo(Unseen reason, std::ostream* out) { *out << describe(reason); }

namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScopedDisplay;
using testing::WindowManager;
using testing::WindowManagerKind;
using testing::XClient;
using testing::XorgDummy;
using testing::XServer;

// Window managers answer within milliseconds; the rest is slack for a
// loaded machine.
constexpr auto kEventTimeout = 10s;

constexpr std::uint16_t kScreenWidth = 320;
constexpr std::uint16_t kScreenHeight = 240;

std::string text(const std::optional<Unseen>& answer) {
    return answer ? std::string(describe(*answer)) : std::string("nothing");
}

// --- The covering rule ------------------------------------------------------

struct CoverCase {
    const char* what;
    std::vector<WindowArea> windows;
    std::vector<display::Output> monitors;
    bool covered;
};

TEST(CoversEveryMonitor, EachMonitorLiesWhollyInsideOneWindow) {
    const display::Output left{"LEFT", 0, 0, 640, 480};
    const display::Output right{"RIGHT", 640, 0, 800, 600};
    const std::vector<CoverCase> cases = {
        {"a window exactly on the monitor", {{0, 0, 640, 480}}, {left}, true},
        {"a window larger than the monitor", {{-10, -10, 700, 500}}, {left}, true},
        {"one pixel short on the right", {{0, 0, 639, 480}}, {left}, false},
        {"one pixel short at the bottom", {{0, 0, 640, 479}}, {left}, false},
        {"one pixel too far right", {{1, 0, 640, 480}}, {left}, false},
        {"only the left of two monitors", {{0, 0, 640, 480}}, {left, right}, false},
        {"a window on each monitor", {{640, 0, 800, 600}, {0, 0, 640, 480}}, {left, right}, true},
        {"one window across both monitors", {{0, 0, 1440, 600}}, {left, right}, true},
        {"two halves of a monitor are no cover", {{0, 0, 320, 480}, {320, 0, 320, 480}}, {left}, false},
        {"a monitor left of the origin", {{-1920, 0, 1920, 1080}}, {{"WEST", -1920, 0, 1920, 1080}}, true},
        {"no window", {}, {left}, false},
        {"no monitor", {{0, 0, 640, 480}}, {}, false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(covers_every_monitor(test.windows, test.monitors), test.covered) << test.what;
}

// --- Helpers shared by the servers ------------------------------------------

struct FreeEvent {
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeEvent>;

xcb_atom_t intern(xcb_connection_t* link, std::string_view name) {
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        link, xcb_intern_atom(link, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}

// The window manager's _NET_CLIENT_LIST as another client reads it.
std::vector<xcb_window_t> listed_clients(XClient& client) {
    xcb_connection_t* link = client.get();
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        link, xcb_get_property(link, 0, client.root(), intern(link, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024),
        nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return {windows, windows + xcb_get_property_value_length(reply.get()) / 4};
}

// Where the server shows `window`, asked independently of the watcher.
std::optional<WindowArea> area_on_root(XClient& client, xcb_window_t window) {
    xcb_connection_t* link = client.get();
    ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(link, xcb_get_geometry(link, window), nullptr));
    ReplyPtr<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(link, xcb_translate_coordinates(link, window, client.root(), 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    return WindowArea{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

std::string hex(xcb_window_t window) { return fmt::format("{:#x}", window); }

void run(const std::string& display, const std::vector<std::string>& command) {
    const auto result = testing::run_on_display(display, command);
    ASSERT_EQ(result.status, 0) << command.front() << ": " << result.err;
}

// A connection with a watcher, as the daemon holds them.
class Watched {
public:
    Status open() {
        auto connection = Connection::create();
        if (!connection) return forward_error(connection);
        connection_.emplace(std::move(*connection));
        auto watcher = IdleWatcher::watch(*connection_);
        if (!watcher) return forward_error(watcher);
        watcher_.emplace(std::move(*watcher));
        return {};
    }

    Connection& connection() { return *connection_; }
    IdleWatcher& watcher() { return *watcher_; }

    // check(), which must succeed; reads no events.
    std::optional<Unseen> answer(std::span<const display::Output> monitors = {}) {
        auto answer = watcher_->check(*connection_, monitors);
        EXPECT_TRUE(answer) << answer.error().report();
        return answer ? *answer : std::nullopt;
    }

    // Drops the events queued so far; whether one of them mattered.
    bool drain() {
        bool affected = false;
        while (EventPtr event{xcb_poll_for_event(connection_->xcb())}) affected |= watcher_->affected_by(*event);
        return affected;
    }

    // As the daemon does: asks check() only after an event the watcher
    // accepts, until the answer is `expected`. So the answer has to come by
    // way of an event; asking at a lucky moment does not count.
    ::testing::AssertionResult settles_on(std::optional<Unseen> expected,
                                          std::span<const display::Output> monitors = {}) {
        std::optional<std::optional<Unseen>> last;
        const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (drain()) {
                auto answer = watcher_->check(*connection_, monitors);
                if (!answer) return ::testing::AssertionFailure() << answer.error().report();
                if (*answer == expected) return ::testing::AssertionSuccess();
                last = *answer;
            }
            testing::sleep_briefly();
        }
        if (!last) return ::testing::AssertionFailure() << "no event the watcher accepts arrived";
        return ::testing::AssertionFailure() << "still " << text(*last) << " instead of " << text(expected);
    }

private:
    std::optional<Connection> connection_;
    std::optional<IdleWatcher> watcher_;
};

// --- Xvfb -------------------------------------------------------------------

// A watcher on a private Xvfb, and a second client that plays the other
// programs: a screen saver's trigger, a window manager, a fullscreen client.
class IdleOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = XServer::start({.width = kScreenWidth, .height = kScreenHeight});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
    }

    void watch() {
        auto opened = watched_.open();
        ASSERT_TRUE(opened) << opened.error().report();
    }

    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<XClient> client_;
    Watched watched_;
};

TEST_F(IdleOnXvfb, ScreenSaverHoldsUntilReset) {
    ASSERT_NO_FATAL_FAILURE(watch());
    // Xvfb has no DPMS, so there is nothing to poll.
    EXPECT_FALSE(watched_.watcher().polls_display_power());
    // No window manager either, so no client list.
    EXPECT_EQ(watched_.answer(), std::nullopt);

    ASSERT_NO_FATAL_FAILURE(run(server_->display(), {"xset", "s", "activate"}));
    EXPECT_TRUE(watched_.settles_on(Unseen::ScreenSaver));
    ASSERT_NO_FATAL_FAILURE(run(server_->display(), {"xset", "s", "reset"}));
    EXPECT_TRUE(watched_.settles_on(std::nullopt));
}

TEST_F(IdleOnXvfb, KeepsWhatTheConnectionSelectedOnTheRootBefore) {
    // Another part of the program listening on the root over the same link.
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    xcb_connection_t* link = connection->xcb();
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(link, connection->root(), XCB_CW_EVENT_MASK, &structure);

    ASSERT_TRUE(IdleWatcher::watch(*connection));
    ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(link, xcb_get_window_attributes(link, connection->root()), nullptr));
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->your_event_mask, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
}

// What a reparenting window manager leaves on the server, made by hand: a
// screen-sized frame on the root with the client at its top-left corner,
// the client named in _NET_CLIENT_LIST and its _NET_WM_STATE written.
struct ManagedCase {
    const char* what;
    std::vector<std::string_view> states;
    std::optional<Unseen> expected;
    std::int16_t frame_x = 0;
    std::uint16_t client_width = kScreenWidth;
    bool frame_mapped = true;
    bool listed = true;
};

class HandMadeWindowManager : public IdleOnXvfb {
protected:
    // The frame; destroying it takes the client with it.
    xcb_window_t manage(const ManagedCase& shape) {
        xcb_connection_t* link = client_->get();
        const xcb_window_t frame = create_window(client_->root(), shape.frame_x, kScreenWidth);
        const xcb_window_t client = create_window(frame, 0, shape.client_width);
        xcb_map_window(link, client);
        if (shape.frame_mapped) xcb_map_window(link, frame);
        std::vector<xcb_atom_t> states;
        for (const auto name : shape.states) states.push_back(intern(link, name));
        xcb_change_property(link, XCB_PROP_MODE_REPLACE, client, intern(link, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                            states.size(), states.data());
        list_clients(shape.listed ? std::vector<xcb_window_t>{client} : std::vector<xcb_window_t>{});
        return frame;
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(client_->get(), window);
        ASSERT_TRUE(testing::sync(client_->get()));
    }

    void list_clients(const std::vector<xcb_window_t>& clients) {
        xcb_connection_t* link = client_->get();
        xcb_change_property(link, XCB_PROP_MODE_REPLACE, client_->root(), intern(link, "_NET_CLIENT_LIST"),
                            XCB_ATOM_WINDOW, 32, clients.size(), clients.data());
        ASSERT_TRUE(testing::sync(link));
    }

    xcb_window_t create_window(xcb_window_t parent, std::int16_t x, std::uint16_t width) {
        xcb_connection_t* link = client_->get();
        const xcb_window_t window = xcb_generate_id(link);
        xcb_create_window(link, XCB_COPY_FROM_PARENT, window, parent, x, 0, width, kScreenHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        return window;
    }
};

TEST_F(HandMadeWindowManager, OnlyAListedViewableFullscreenClientCoveringTheScreenHolds) {
    constexpr std::string_view kFullscreen = "_NET_WM_STATE_FULLSCREEN";
    const std::vector<ManagedCase> cases = {
        {"fullscreen over the whole screen", {kFullscreen}, Unseen::Fullscreen},
        {"fullscreen among other states", {"_NET_WM_STATE_ABOVE", kFullscreen}, Unseen::Fullscreen},
        {"screen-sized but not fullscreen", {}, std::nullopt},
        {"fullscreen but hidden", {kFullscreen, "_NET_WM_STATE_HIDDEN"}, std::nullopt},
        {"fullscreen in an unmapped frame", {kFullscreen}, std::nullopt, 0, kScreenWidth, false},
        // The client lies at 0,0 of its frame: only the frame tells where.
        {"fullscreen in a frame one pixel right", {kFullscreen}, std::nullopt, 1},
        {"fullscreen but one pixel narrow", {kFullscreen}, std::nullopt, 0, kScreenWidth - 1},
        {"fullscreen but not listed", {kFullscreen}, std::nullopt, 0, kScreenWidth, true, false},
    };
    ASSERT_NO_FATAL_FAILURE(watch());
    for (const auto& shape : cases) {
        const xcb_window_t frame = manage(shape);
        EXPECT_EQ(watched_.answer(), shape.expected) << shape.what;
        destroy(frame);
    }
}

TEST_F(HandMadeWindowManager, AListedWindowThatIsGoneDoesNoHarm) {
    ASSERT_NO_FATAL_FAILURE(watch());
    const xcb_window_t frame = manage({"fullscreen", {"_NET_WM_STATE_FULLSCREEN"}, Unseen::Fullscreen});
    const xcb_window_t gone = create_window(client_->root(), 0, kScreenWidth);
    destroy(gone);
    // The list still names the window: window managers update it late.
    const auto clients = listed_clients(*client_);
    ASSERT_EQ(clients.size(), 1u);
    list_clients({gone, clients.front()});
    watched_.drain();

    EXPECT_EQ(watched_.answer(), Unseen::Fullscreen);
    // Selecting on the gone window earned an error event, which matters to
    // nobody; the link lives on.
    int errors = 0;
    while (EventPtr event{xcb_poll_for_event(watched_.connection().xcb())}) {
        if (event->response_type == 0) ++errors;
        EXPECT_FALSE(watched_.watcher().affected_by(*event)) << int{event->response_type};
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(xcb_connection_has_error(watched_.connection().xcb()), 0);

    destroy(frame);
    EXPECT_TRUE(watched_.settles_on(std::nullopt));
}

// --- Real window managers ---------------------------------------------------

// A real client under a real window manager, changed by the tools a user's
// panel or keyboard shortcuts run.
class IdleUnderWindowManager : public IdleOnXvfb, public ::testing::WithParamInterface<WindowManagerKind> {
protected:
    void SetUp() override {
        IdleOnXvfb::SetUp();
        if (HasFatalFailure()) return;
        auto started = WindowManager::start(GetParam(), server_->display());
        ASSERT_TRUE(started) << started.error().report();
        window_manager_ = std::move(*started);
        ASSERT_NO_FATAL_FAILURE(watch());
    }

    std::unique_ptr<WindowManager> window_manager_;
};

struct Step {
    const char* what;
    std::vector<std::string> command;
    std::optional<Unseen> expected;
};

TEST_P(IdleUnderWindowManager, FollowsAClientInAndOutOfFullscreen) {
    auto eyes = ChildProcess::spawn({"xeyes"}, {"DISPLAY=" + server_->display()});
    ASSERT_TRUE(eyes) << eyes.error().report();
    ASSERT_TRUE(testing::wait_until([&] { return listed_clients(*client_).size() == 1; }, kEventTimeout))
        << window_manager_->log();
    const std::string window = hex(listed_clients(*client_).front());
    // The daemon's first check, which starts listening to the client.
    EXPECT_EQ(watched_.answer(), std::nullopt);

    const std::vector<Step> steps = {
        {"made fullscreen", {"wmctrl", "-i", "-r", window, "-b", "add,fullscreen"}, Unseen::Fullscreen},
        {"fullscreen taken back", {"wmctrl", "-i", "-r", window, "-b", "remove,fullscreen"}, std::nullopt},
        {"fullscreen again", {"wmctrl", "-i", "-r", window, "-b", "add,fullscreen"}, Unseen::Fullscreen},
        {"its desktop left", {"wmctrl", "-s", "1"}, std::nullopt},
        {"its desktop shown again", {"wmctrl", "-s", "0"}, Unseen::Fullscreen},
        {"iconified", {"xdotool", "windowminimize", window}, std::nullopt},
        {"restored", {"wmctrl", "-i", "-a", window}, Unseen::Fullscreen},
        {"closed", {"xdotool", "windowkill", window}, std::nullopt},
    };
    for (const auto& step : steps) {
        ASSERT_NO_FATAL_FAILURE(run(server_->display(), step.command)) << step.what;
        EXPECT_TRUE(watched_.settles_on(step.expected)) << step.what << "\n" << window_manager_->log();
    }
}

INSTANTIATE_TEST_SUITE_P(IdleWatcher, IdleUnderWindowManager,
                         ::testing::Values(WindowManagerKind::Openbox, WindowManagerKind::Herbstluftwm),
                         [](const auto& info) { return std::string(testing::window_manager_name(info.param)); });

// --- Xorg's dummy driver ----------------------------------------------------

// Two 640x480 monitors side by side. Xorg with the dummy driver needs root.
class IdleOnDummyXorg : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
        auto started = XorgDummy::start();
        ASSERT_TRUE(started) << started.error().report();
        server_ = std::move(*started);
        for (const auto& [output, x] : {std::pair{"DUMMY0", 0}, std::pair{"DUMMY1", 640}}) {
            auto lit = server_->add_monitor(output, 640, 480, static_cast<std::uint16_t>(x), 0);
            ASSERT_TRUE(lit) << lit.error().report();
        }
        display_.emplace(server_->display());
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
        auto opened = watched_.open();
        ASSERT_TRUE(opened) << opened.error().report();
    }

    // Opens a client at `x`, `y`, fullscreens it and waits until the window
    // manager has put it over the monitor there.
    void fullscreen_client_at(int x, int y, const WindowArea& monitor) {
        const auto before = listed_clients(*client_).size();
        auto eyes = ChildProcess::spawn({"xeyes", "-geometry", fmt::format("100x100+{}+{}", x, y)},
                                        {"DISPLAY=" + server_->display()});
        ASSERT_TRUE(eyes) << eyes.error().report();
        clients_.push_back(std::move(*eyes));
        ASSERT_TRUE(testing::wait_until([&] { return listed_clients(*client_).size() > before; }, kEventTimeout));
        const xcb_window_t window = listed_clients(*client_).back();
        run(server_->display(), {"wmctrl", "-i", "-r", hex(window), "-b", "add,fullscreen"});
        ASSERT_TRUE(testing::wait_until([&] { return area_on_root(*client_, window) == monitor; }, kEventTimeout));
    }

    std::unique_ptr<XorgDummy> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<XClient> client_;
    Watched watched_;
    std::vector<ChildProcess> clients_;
};

TEST_F(IdleOnDummyXorg, FullscreenHoldsOnlyOnceEveryMonitorIsCovered) {
    auto started = WindowManager::start(WindowManagerKind::Openbox, server_->display());
    ASSERT_TRUE(started) << started.error().report();
    auto monitors = get_outputs(watched_.connection());
    ASSERT_TRUE(monitors) << monitors.error().report();
    ASSERT_EQ(monitors->size(), 2u);
    EXPECT_EQ(watched_.answer(*monitors), std::nullopt);

    ASSERT_NO_FATAL_FAILURE(fullscreen_client_at(50, 50, {0, 0, 640, 480}));
    watched_.drain();
    EXPECT_EQ(watched_.answer(*monitors), std::nullopt);
    // Nor does it cover the screen as a whole.
    ASSERT_TRUE(watched_.connection().refresh_screen_size());
    EXPECT_EQ(watched_.answer(), std::nullopt);

    ASSERT_NO_FATAL_FAILURE(fullscreen_client_at(700, 50, {640, 0, 640, 480}));
    EXPECT_TRUE(watched_.settles_on(Unseen::Fullscreen, *monitors));
}

TEST_F(IdleOnDummyXorg, DisplayOffByDpmsHoldsUntilItIsOn) {
    // Xorg leaves the DPMS extension out when no driver can switch a
    // display's power, and the dummy driver cannot.
    if (!watched_.watcher().polls_display_power())
        GTEST_SKIP() << "this Xorg offers no DPMS: the dummy driver cannot switch a display off";
    ASSERT_NO_FATAL_FAILURE(run(server_->display(), {"xset", "+dpms"}));
    ASSERT_NO_FATAL_FAILURE(run(server_->display(), {"xset", "dpms", "force", "off"}));
    EXPECT_EQ(watched_.answer(), Unseen::DisplayOff);
    ASSERT_NO_FATAL_FAILURE(run(server_->display(), {"xset", "dpms", "force", "on"}));
    EXPECT_EQ(watched_.answer(), std::nullopt);
}

}  // namespace
}  // namespace orvel::x11
