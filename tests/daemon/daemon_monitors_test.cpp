/*
 * Checks how the daemon composes one root picture from a picture per monitor, on an Xorg with
 * dummy outputs. The fixture starts the X server and lays out the outputs before it creates the
 * session on that display; each test then starts the daemon itself, so it can write a
 * configuration or set up a window manager peer first. Commands go through the command line
 * client, and results are read back as single root pixels chosen to lie inside a given monitor.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Two outputs side by side, 800x600 and 640x480, on a dummy Xorg.
class DaemonMonitors : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can use both
    // pointers without checking them.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
        auto server = XorgDummy::start();
        ASSERT_TRUE(server) << server.error().report();
        xorg_ = std::move(*server);
        ASSERT_TRUE(xorg_->use_layout({{"DUMMY1", 800, 600, 0, 0}, {"DUMMY2", 640, 480, 800, 0}}));
        // The primary output is deliberately not the leftmost, so a listing that put the primary
        // first would differ from one sorted by position.
        ASSERT_TRUE(xorg_->set_primary("DUMMY2"));
        session_ = std::make_unique<DaemonSession>(xorg_->display());
        write_solid_png(session_->home().file("red.png"), 16, 16, kRed);
        write_solid_png(session_->home().file("green.png"), 16, 16, kGreen);
        write_solid_png(session_->home().file("blue.png"), 16, 16, kBlue);
    }

    // Coordinates are those of the whole screen: DUMMY1 covers x 0 to 799 and DUMMY2 x 800 to
    // 1439. So (400, 300) is the middle of the first, and (1100, 240) lies 300 pixels into the
    // second.
    Rgba at(std::uint32_t x, std::uint32_t y) {
        session_->reconnect_client();  // the screen may have been resized
        return root_pixel(session_->x_client(), x, y);
    }

    std::string picture(const char* name) { return session_->home().file(name); }

    // Declared before session_, so it is destroyed after it and the X server outlives the session
    // connected to it.
    std::unique_ptr<XorgDummy> xorg_;
    std::unique_ptr<DaemonSession> session_;
};

TEST_F(DaemonMonitors, QueryListsOutputsByPosition) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    auto query = session_->orvel({"query", "monitors"});
    ASSERT_EQ(query.status, 0) << query.err;
    const auto monitors = nlohmann::json::parse(query.out)["monitors"];
    ASSERT_EQ(monitors.size(), 2u) << query.out;
    EXPECT_EQ(monitors[0], (nlohmann::json{{"height", 600}, {"name", "DUMMY1"}, {"primary", false}, {"width", 800},
                                           {"x", 0}, {"y", 0}}));
    EXPECT_EQ(monitors[1], (nlohmann::json{{"height", 480}, {"name", "DUMMY2"}, {"primary", true}, {"width", 640},
                                           {"x", 800}, {"y", 0}}));

    auto unknown = session_->orvel({"set-monitor", "HDMI-1", picture("red.png")});
    EXPECT_EQ(unknown.err,
              "Error: Failed to set monitor wallpaper: Monitor 'HDMI-1' not found. Available: [\"DUMMY1\", \"DUMMY2\"]\n");
}

// No default picture is configured here, which is why a monitor without its own stays black.
// Setting the second monitor must leave the first one's picture alone.
TEST_F(DaemonMonitors, EachMonitorShowsItsOwnPictureAndTheRestIsBlack) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    auto left = session_->orvel({"set-monitor", "DUMMY1", picture("red.png")});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_EQ(left.out, "Wallpaper set on DUMMY1: " + picture("red.png") + "\n");
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kBlack);

    // The square picture is scaled to 480x480 and centred, which leaves bars of (640 - 480) / 2 =
    // 80 pixels. Green therefore spans x 880 to 1359, with 1100 inside it and 810 in the left bar.
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png"), "--mode", "fit"}).status, 0);
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kGreen);
    EXPECT_EQ(at(810, 240), kBlack);  // fit leaves bars left and right on a 640x480 monitor
}

TEST_F(DaemonMonitors, DefaultPictureFillsMonitorsWithoutTheirOwn) {
    std::filesystem::create_directories(session_->config_dir() + "/orvel");
    // Written before the daemon starts, so that the default is there when it reads its
    // configuration.
    write_file(session_->config_dir() + "/orvel/config.toml", "[default]\nsource = \"~/blue.png\"\n");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kBlue);
    EXPECT_EQ(at(1100, 240), kGreen);

    // A per-monitor picture that has gone: that monitor falls back too.
    std::filesystem::remove(picture("green.png"));
    // Setting DUMMY1 composes DUMMY2 again as well, and that is when the deleted file is missed.
    // The command still succeeds, as the failure concerns another monitor and is only logged.
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kBlue);
    EXPECT_NE(session_->log().find("Failed to load wallpaper for DUMMY2: Failed to read file: " + picture("green.png")),
              std::string::npos);
}

TEST_F(DaemonMonitors, WindowManagerReportsOutputsComingAndGoing) {
    // The peer exists before the daemon starts, so there is something to subscribe to, and events
    // are sent only once the subscription has arrived.
    NivoPeer peer(session_->runtime_dir());
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_TRUE(peer.wait_for_subscriber());
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);

    // A third, larger monitor appears on the right: the composite covers it.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    peer.send_monitor("added", "DUMMY3");
    ASSERT_TRUE(session_->wait_for_log("Wallpapers refreshed (composited 3 monitors)")) << session_->log();
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kGreen);
    // Row 700 lies below both older monitors, so this point exists only if the root has grown to
    // 768 rows. It is black because DUMMY3 has no picture and there is no default.
    EXPECT_EQ(at(1900, 700), kBlack);

    // DUMMY2 goes: its choice is forgotten and nothing is redrawn.
    ASSERT_TRUE(xorg_->remove_monitor("DUMMY2"));
    // A removal reported by the window manager drops the monitor's choice. The hotplug tests,
    // where RandR alone reports it, expect the picture to return with the output.
    peer.send_monitor("removed", "DUMMY2");
    ASSERT_TRUE(session_->wait_for_log("Monitor removed: DUMMY2"));
    // When it comes back it has no picture of its own any more.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY2", 640, 480, 800, 0));
    peer.send_monitor("changed", "DUMMY2");
    // Polled because the event is handled some time after it is sent, and green may still be on
    // screen at first.
    ASSERT_TRUE(wait_until([&] { return at(1100, 240) == kBlack; }, 5s)) << session_->log();
    EXPECT_EQ(at(400, 300), kRed);
}

}  // namespace
}  // namespace orvel::testing
