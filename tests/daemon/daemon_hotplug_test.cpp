/*
 * Checks that the daemon recomposes the root pixmap when outputs appear, move, change size or
 * vanish, and when the X server itself is restarted. The fixture sets up two outputs side by side
 * and a configuration for a third; tests then change the layout through xorg_ and poll the
 * pixmap's size and chosen points with shows(). Solid pictures make a point's colour tell which
 * output's picture covers it. Where the number of compositions matters, the log is counted before
 * and after the change, with a pause for late ones.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/dummy_outputs.hpp"
#include "support/nivo_peer.hpp"
#include "support/process.hpp"
#include "support/socket_lines.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;
using Size = std::pair<std::uint16_t, std::uint16_t>;

// How often the daemon composed the screen for a new layout so far.
std::size_t recomposites(const DaemonSession& session) {
    std::size_t count = 0;
    const std::string log = session.log();
    // Relies on the daemon writing a line such as "Screen is 2464x768 with 3 monitor(s)" for each
    // composition; the tests compare differences of this count, not its absolute value.
    for (auto at = log.find("Screen is "); at != std::string::npos; at = log.find("Screen is ", at + 1)) ++count;
    return count;
}

// The size of the pixmap the root's _XROOTPMAP_ID names, or 0x0.
Size root_pixmap_size(XClient& client) {
    const auto pixmap = client.read_pixmap_property("_XROOTPMAP_ID");
    if (!pixmap) return {0, 0};
    // xcb hands over replies allocated with malloc, so they are released with free. The pixmap may
    // be gone between reading the property and asking for its size; the reply is then null and the
    // result 0x0, which keeps a polling caller going.
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(client.get(), xcb_get_geometry(client.get(), *pixmap), nullptr), &std::free);
    if (!geometry) return {0, 0};
    return {geometry->width, geometry->height};
}

// Monitors come and go on a dummy Xorg with no window manager at all: the
// daemon hears of them from RandR alone. DUMMY1 (800x600) and DUMMY2
// (640x480) start side by side; the configuration gives DUMMY3 blue.
class DaemonHotplug : public OnDummyOutputs<> {
protected:
    void SetUp() override {
        start_outputs({{"DUMMY1", 800, 600, 0, 0}, {"DUMMY2", 640, 480, 800, 0}});
        // A failure or skip inside start_outputs returns from that function alone, so this has to
        // stop before the missing session is used.
        if (!session_) return;
        write_solid_png(picture("red.png"), 16, 16, kRed);
        write_solid_png(picture("green.png"), 16, 16, kGreen);
        write_solid_png(picture("blue.png"), 16, 16, kBlue);
        std::filesystem::create_directories(session_->config_dir() + "/orvel");
        // Written before the daemon starts, which each test does itself, so DUMMY3 has its picture
        // configured before it is ever plugged in.
        write_file(session_->config_dir() + "/orvel/config.toml",
                   "[[monitors]]\nname = \"DUMMY3\"\nsource = \"~/blue.png\"\n");
    }

    // Gives each starting output its own colour by name. A failed ASSERT leaves this helper but
    // not the calling test.
    void start_with_two_pictures() {
        ASSERT_TRUE(session_->start_daemon()) << session_->log();
        ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
        ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);
    }

    Rgba at(std::uint32_t x, std::uint32_t y) {
        session_->reconnect_client();  // the screen may have been resized
        return root_pixel(session_->x_client(), x, y);
    }

    // Waits until the root pixmap has `size` and every point shows its colour.
    bool shows(Size size, std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, Rgba>> points) {
        return wait_until(
            [&] {
                // Needed on each try, because the layout may change between two polls and the
                // client has to see the current screen.
                session_->reconnect_client();
                // The size is compared first, so points that lie outside a screen still at its old
                // size are not read.
                if (root_pixmap_size(session_->x_client()) != size) return false;
                for (const auto& [x, y, colour] : points)
                    if (root_pixel(session_->x_client(), x, y) != colour) return false;
                return true;
            },
            5s);
    }

    std::string picture(const char* name) { return session_->home().file(name); }
};

TEST_F(DaemonHotplug, PluggedMovedResizedAndRemovedOutputsAreComposedByName) {
    start_with_two_pictures();
    // The width is 800 + 640 = 1440 and the height that of the taller output, 600.
    ASSERT_TRUE(shows({1440, 600}, {{400, 300, kRed}, {1100, 240, kGreen}}));

    // Plugged: the configuration's picture for DUMMY3.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    // 1440 + 1024 = 2464 wide and now 768 high. The point (1900, 700) lies on DUMMY3 and below the
    // old height, so a pixmap merely widened would not pass.
    EXPECT_TRUE(shows({2464, 768}, {{400, 300, kRed}, {1100, 240, kGreen}, {1900, 700, kBlue}})) << session_->log();
    EXPECT_TRUE(session_->wait_for_log("Screen is 2464x768 with 3 monitor(s)"));

    // Resized, then moved below DUMMY1.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 800, 600, 1440, 0));
    EXPECT_TRUE(shows({2240, 600}, {{1100, 240, kGreen}, {1800, 300, kBlue}})) << session_->log();
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 800, 600, 0, 600));
    // DUMMY3 now covers y from 600 to 1199, so the height is 1200 and the width falls back to
    // 1440, the right edge of DUMMY2.
    EXPECT_TRUE(shows({1440, 1200}, {{400, 300, kRed}, {1100, 240, kGreen}, {400, 900, kBlue}})) << session_->log();

    // Removed and back: DUMMY2 gets its own picture again by name.
    ASSERT_TRUE(xorg_->remove_monitor("DUMMY2"));
    EXPECT_TRUE(shows({800, 1200}, {{400, 300, kRed}, {400, 900, kBlue}})) << session_->log();
    // No command follows the replug: green has to come from what the daemon remembers for the name
    // DUMMY2.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY2", 640, 480, 800, 0));
    EXPECT_TRUE(shows({1440, 1200}, {{400, 300, kRed}, {1100, 240, kGreen}, {400, 900, kBlue}})) << session_->log();
}

TEST_F(DaemonHotplug, SubscribersAreToldOfOutputsAndEachOutputsOwnPicture) {
    start_with_two_pictures();
    ASSERT_TRUE(shows({1440, 600}, {{400, 300, kRed}, {1100, 240, kGreen}}));
    // Subscribed once both pictures are on screen, so the commands that set them are over before
    // the events are read.
    SocketLines subscriber(session_->socket_path());
    subscriber.send(subscribe_line({"outputs", "wallpaper"}));
    ASSERT_EQ(subscriber.next_line(), "{\"success\":true}");

    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    const auto output = [](const char* name, int width, int height, int x) {
        return nlohmann::json{{"height", height}, {"name", name}, {"primary", false},
                              {"width", width},   {"x", x},       {"y", 0}};
    };
    // Events are read one at a time, so their order is checked too: the new layout is announced
    // before the picture for the new output.
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "outputs"},
                                                       {"outputs",
                                                        {output("DUMMY1", 800, 600, 0), output("DUMMY2", 640, 480, 800),
                                                         output("DUMMY3", 1024, 768, 1440)}}}));
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "wallpaper"},
                                                       {"file", picture("blue.png")},
                                                       {"mode", "fill"},
                                                       {"output", "DUMMY3"},
                                                       {"source", "~/blue.png"}}));  // as configured
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("red.png"), "--mode", "fit"}).status, 0);
    // The next event must already be the one for DUMMY2. Had the plug also announced wallpapers
    // for DUMMY1 or DUMMY2, which kept theirs, such an event would turn up here with the wrong
    // mode or output.
    const auto changed = subscriber.next_event();
    EXPECT_EQ(changed["output"], "DUMMY2");
    EXPECT_EQ(changed["mode"], "fit");
}

TEST_F(DaemonHotplug, OutputStillReportedDisconnectedCountsByItsCrtc) {
    start_with_two_pictures();
    ASSERT_TRUE(xorg_->light_without_probe("DUMMY3", 1024, 768, 1440, 0));
    // Without DUMMY3 the screen would be composed for two monitors; both the pixmap and the answer
    // to query monitors must include it.
    EXPECT_TRUE(shows({2464, 768}, {{1100, 240, kGreen}, {1900, 700, kBlue}})) << session_->log();
    auto query = session_->orvel({"query", "monitors"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(nlohmann::json::parse(query.out)["monitors"].size(), 3u) << query.out;
}

TEST_F(DaemonHotplug, StormOfChangesEndsInTheLastLayoutWithFewCompositions) {
    start_with_two_pictures();
    // Both modes exist before the storm, so that it is xrandr calls alone;
    // it starts from the smaller one and ends on the larger.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 800, 600, 1440, 0));
    // The layout has to settle before the count is taken, or compositions from the preparation
    // would be charged to the storm.
    ASSERT_TRUE(shows({2240, 600}, {{1800, 500, kBlue}})) << session_->log();
    const std::size_t before = recomposites(*session_);

    constexpr int kCalls = 50;
    // Even calls choose the small mode and odd calls the large one; the last call is number 49, so
    // the storm ends on 1024x768.
    for (int call = 0; call < kCalls; ++call) {
        const bool small = call % 2 == 0;
        ASSERT_TRUE(xorg_->xrandr({"--output", "DUMMY3", "--mode", small ? "orvel-800x600" : "orvel-1024x768"}));
    }
    // The last call left DUMMY3 at 1024x768.
    EXPECT_TRUE(shows({2464, 768}, {{1100, 240, kGreen}, {1900, 700, kBlue}})) << session_->log();
    // Leaves time for a late composition to reach the log before the final count.
    std::this_thread::sleep_for(300ms);
    const std::size_t during = recomposites(*session_) - before;
    EXPECT_GE(during, 1u);
    // At most 50 / 5 = 10 compositions for 50 calls, so changes in quick succession have to be
    // merged. The lower bound holds because the final layout differs from the first.
    EXPECT_LE(during, std::size_t{kCalls / 5}) << session_->log();
}

TEST_F(DaemonHotplug, WindowManagerAndRandrReportingOnePlugComposeOnce) {
    // Created before the daemon starts, so the daemon finds the peer in its runtime directory when
    // it looks for a window manager.
    NivoPeer peer(session_->runtime_dir());
    start_with_two_pictures();
    ASSERT_TRUE(peer.wait_for_subscriber());
    // A plug, then a move below DUMMY1: each reported by both.
    for (const auto& [x, y, action] : {std::tuple{1440, 0, "added"}, std::tuple{0, 600, "changed"}}) {
        const std::size_t before = recomposites(*session_);
        ASSERT_TRUE(
            xorg_->add_monitor("DUMMY3", 1024, 768, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)));
        peer.send_monitor(action, "DUMMY3");
        ASSERT_TRUE(wait_until([&] { return recomposites(*session_) > before; }, 5s)) << session_->log();
        // The first composition may come from either report; the pause gives the other one time to
        // cause a second, which the exact count would then reveal.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(recomposites(*session_), before + 1) << action << session_->log();
    }
    // DUMMY3 ends at y = 600 + 768 = 1368, and DUMMY2 still sets the width of 1440.
    EXPECT_TRUE(shows({1440, 1368}, {{1100, 240, kGreen}, {500, 1000, kBlue}})) << session_->log();
}

TEST_F(DaemonHotplug, AnimationGoesOnAtTheNewScreenSize) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    const std::string gif = write_traffic_light_gif(picture("light.gif"));
    ASSERT_EQ(session_->orvel({"set", gif, "--animate"}).status, 0);
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    ASSERT_TRUE(session_->wait_for_log("Animation restarted for the new screen size: " + gif)) << session_->log();
    EXPECT_TRUE(animation_active(*session_));
    EXPECT_TRUE(wait_until(
        [&] {
            session_->reconnect_client();
            return root_pixmap_size(session_->x_client()) == Size{2464, 768};
        },
        2s));

    // Frames keep coming, over the new output too, at the new size.
    std::set<Rgba> seen;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        session_->reconnect_client();
        // Checked with each sample, so a single frame drawn at the old size is enough to fail.
        EXPECT_EQ(root_pixmap_size(session_->x_client()), (Size{2464, 768}));
        seen.insert(root_pixel(session_->x_client(), 1900, 700));
        std::this_thread::sleep_for(100ms);
    }
    // Two colours at a point on the new output show that frames still change there; the next check
    // makes sure that a picture's colour is among them, not just background.
    EXPECT_GE(seen.size(), 2u);
    EXPECT_TRUE(seen.contains(kRed) || seen.contains(kGreen) || seen.contains(kBlue));
}

// After losing its X server the daemon selects the notifications again on
// the new connection: a change made after the reconnect is still noticed.
TEST(DaemonReconnect, ScreenChangesAfterAnXRestartAreStillNoticed) {
    DaemonSession session(XServerOptions{.width = 640, .height = 480});
    write_solid_png(session.home().file("blue.png"), 16, 16, kBlue);
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml", "[default]\nsource = \"~/blue.png\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();

    session.x_server().kill();
    ASSERT_TRUE(session.x_server().restart());
    // The mode must change after the reconnect. A change made earlier would simply be the size the
    // daemon finds on connecting and would prove nothing about notifications.
    ASSERT_TRUE(session.wait_for_log("Reconnected to X11", 15s)) << session.log();

    const std::map<std::string, std::optional<std::string>> on_display{{"DISPLAY", session.display()}};
    // The order matters: the mode is defined, then attached to the output, then selected, and each
    // call needs the one before it. In the timings 320 and 240 are the visible width and height.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"--newmode", "m320", "10", "320", "330", "340", "350", "240", "250", "260", "270"},
          {"--addmode", "screen", "m320"},
          {"--output", "screen", "--mode", "m320"}}) {
        auto ran = run_process("/usr/bin/xrandr", step, on_display);
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    EXPECT_TRUE(session.wait_for_log("Screen is 320x240 with 1 monitor(s)")) << session.log();
    // The test's own connection belonged to the killed server and has to be opened anew before the
    // root can be read.
    session.reconnect_client();
    EXPECT_TRUE(wait_until([&] { return root_pixmap_size(session.x_client()) == Size{320, 240}; }, 5s));
    EXPECT_EQ(root_pixel(session.x_client(), 300, 200), kBlue);
}

}  // namespace
}  // namespace orvel::testing
