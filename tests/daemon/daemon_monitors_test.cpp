#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/dummy_outputs.hpp"
#include "support/nivo_peer.hpp"
#include "support/socket_lines.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Two outputs side by side, 800x600 and 640x480, on a dummy Xorg.
class DaemonMonitors : public OnDummyOutputs<> {
protected:
    void SetUp() override {
        // Together they make a screen of 1440x600. DUMMY2 covers x 800 to 1439 and only the upper
        // 480 rows.
        start_outputs({{"DUMMY1", 800, 600, 0, 0}, {"DUMMY2", 640, 480, 800, 0}});
        // Without a session there is nothing to prepare, and the lines below would dereference a
        // null pointer.
        if (!session_) return;
        // The primary output is deliberately not the first one by position, so a mix-up of the two
        // shows.
        ASSERT_TRUE(xorg_->set_primary("DUMMY2"));
        write_solid_png(session_->home().file("red.png"), 16, 16, kRed);
        write_solid_png(session_->home().file("green.png"), 16, 16, kGreen);
        write_solid_png(session_->home().file("blue.png"), 16, 16, kBlue);
    }

    // Takes coordinates of the whole screen, not of one output: the point (300, 240) of DUMMY2 is
    // (1100, 240) here.
    Rgba at(std::uint32_t x, std::uint32_t y) {
        session_->reconnect_client();  // the screen may have been resized
        return root_pixel(session_->x_client(), x, y);
    }

    std::string picture(const char* name) { return session_->home().file(name); }

    // Asks through the client, as a user would. A failed query is recorded first, and parse then
    // throws if the output is not JSON.
    nlohmann::json current() {
        auto query = session_->orvel({"query", "current"});
        EXPECT_EQ(query.status, 0) << query.err;
        return nlohmann::json::parse(query.out);
    }
};

// DUMMY1 comes first because it lies at x 0, although DUMMY2 is the primary one.
TEST_F(DaemonMonitors, QueryListsOutputsByPosition) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    auto query = session_->orvel({"query", "monitors"});
    ASSERT_EQ(query.status, 0) << query.err;
    const auto monitors = nlohmann::json::parse(query.out)["monitors"];
    ASSERT_EQ(monitors.size(), 2u) << query.out;
    // The whole object is compared, so an added or missing field fails as well as a wrong value.
    EXPECT_EQ(
        monitors[0],
        (nlohmann::json{{"height", 600}, {"name", "DUMMY1"}, {"primary", false}, {"width", 800}, {"x", 0}, {"y", 0}}));
    EXPECT_EQ(
        monitors[1],
        (nlohmann::json{{"height", 480}, {"name", "DUMMY2"}, {"primary", true}, {"width", 640}, {"x", 800}, {"y", 0}}));

    // A name that no output has is refused, and the message lists the ones that exist in the same
    // order.
    auto unknown = session_->orvel({"set-monitor", "HDMI-1", picture("red.png")});
    EXPECT_EQ(
        unknown.err,
        "Error: Failed to set monitor wallpaper: Monitor 'HDMI-1' not found. Available: [\"DUMMY1\", \"DUMMY2\"]\n");
}

TEST_F(DaemonMonitors, EachMonitorShowsItsOwnPictureAndTheRestIsBlack) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    auto left = session_->orvel({"set-monitor", "DUMMY1", picture("red.png")});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_EQ(left.out, "Wallpaper set on DUMMY1: " + picture("red.png") + "\n");
    EXPECT_EQ(at(400, 300), kRed);
    // Nothing was set for the whole screen, so the other output has no picture to fall back on.
    EXPECT_EQ(at(1100, 240), kBlack);

    // Fit scales 16x16 to 480x480 on this output, which leaves bars 80 wide: the picture covers x
    // 880 to 1359, and x 810 lies in the left bar.
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png"), "--mode", "fit"}).status, 0);
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kGreen);
    EXPECT_EQ(at(810, 240), kBlack);  // fit leaves bars left and right on a 640x480 monitor
}

// The configured default takes the place of black on an output without its own picture, and on one
// whose own picture can no longer be read.
TEST_F(DaemonMonitors, DefaultPictureFillsMonitorsWithoutTheirOwn) {
    std::filesystem::create_directories(session_->config_dir() + "/orvel");
    // The tilde stands for the session's home, where the fixture wrote the pictures.
    write_file(session_->config_dir() + "/orvel/config.toml", "[default]\nsource = \"~/blue.png\"\n");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kBlue);
    EXPECT_EQ(at(1100, 240), kGreen);

    // A per-monitor picture that has gone: that monitor falls back too.
    std::filesystem::remove(picture("green.png"));
    // Setting DUMMY1 makes the daemon compose both outputs again, and this is when the missing
    // file of DUMMY2 is noticed. The request itself still succeeds.
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kBlue);
    EXPECT_NE(session_->log().find("Failed to load wallpaper for DUMMY2: Failed to read file: " + picture("green.png")),
              std::string::npos);
}

TEST_F(DaemonMonitors, WindowManagerReportsOutputsComingAndGoing) {
    // Created before the daemon starts, so that there is a window manager for the daemon to
    // subscribe to.
    NivoPeer peer(session_->runtime_dir());
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    // An event sent before the subscription would reach nobody, and the waits below would run out.
    ASSERT_TRUE(peer.wait_for_subscriber());
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);

    // A third, larger monitor appears on the right: the composite covers it.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 1024, 768, 1440, 0));
    // The X server's layout is changed first and the event follows, so the daemon finds the new
    // layout when it looks.
    peer.send_monitor("added", "DUMMY3");
    ASSERT_TRUE(session_->wait_for_log("Wallpapers refreshed (composited 3 monitors)")) << session_->log();
    EXPECT_EQ(at(400, 300), kRed);
    EXPECT_EQ(at(1100, 240), kGreen);
    // Row 700 lies below the old screen's height of 600, so the point exists only if the composite
    // has grown. It is black because DUMMY3 has no picture and no default is configured.
    EXPECT_EQ(at(1900, 700), kBlack);

    // DUMMY2 goes: its choice is kept, and not listed while it is off.
    ASSERT_TRUE(xorg_->remove_monitor("DUMMY2"));
    peer.send_monitor("removed", "DUMMY2");
    ASSERT_TRUE(session_->wait_for_log("Monitor removed: DUMMY2"));
    // The daemon handles the event in its own time, so the query is repeated until the output has
    // left the list.
    ASSERT_TRUE(wait_until([&] { return !current()["monitors"].contains("DUMMY2"); }, 5s)) << session_->log();
    // When it comes back it shows its own picture again.
    ASSERT_TRUE(xorg_->add_monitor("DUMMY2", 640, 480, 800, 0));
    peer.send_monitor("changed", "DUMMY2");
    // Green can only come from the choice made before the output was removed, as nothing was set
    // for it since.
    ASSERT_TRUE(wait_until([&] { return at(1100, 240) == kGreen; }, 5s)) << session_->log();
    EXPECT_EQ(at(400, 300), kRed);
}

// A 16x16 picture in fit on 800x600 fills x 100..699; on 640x480 it fills
// 880..1359 of the screen. Scaled once to the whole 1440x600 screen it
// would fill 420..1019 instead.
TEST_F(DaemonMonitors, AWholeScreenFitGivesEachMonitorTheWholePictureAndSpanOnePicture) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set", picture("blue.png"), "--mode", "fit"}).status, 0);
    EXPECT_EQ(at(150, 300), kBlue);
    EXPECT_EQ(at(50, 300), kBlack);
    // These two points test the second output's own copy: 1300 lies within 880 to 1359, and 840 in
    // the bar to its left.
    EXPECT_EQ(at(1300, 240), kBlue);
    EXPECT_EQ(at(840, 240), kBlack);
    // A whole-screen picture is listed under each monitor but is not its own, so own is false.
    const auto shown = current();
    EXPECT_EQ(shown["monitors"]["DUMMY2"],
              (nlohmann::json{{"animation", false}, {"mode", "fit"}, {"own", false}, {"source", picture("blue.png")}}));

    ASSERT_EQ(session_->orvel({"set", picture("blue.png"), "--mode", "fit", "--span"}).status, 0);
    // With span the picture covers x 420 to 1019 once. The points at 150 and 1300, blue a moment
    // ago, are now outside it, and 720 is the middle of the screen.
    EXPECT_EQ(at(150, 300), kBlack);
    EXPECT_EQ(at(720, 300), kBlue);
    EXPECT_EQ(at(1300, 240), kBlack);
    EXPECT_EQ(current()["span"], true);
}

// The set carries no span option, so the result has to come from the configuration; the pixels are
// those of the --span case above.
TEST_F(DaemonMonitors, ConfiguredSpanLaysOnePictureOverTheScreen) {
    std::filesystem::create_directories(session_->config_dir() + "/orvel");
    write_file(session_->config_dir() + "/orvel/config.toml", "[general]\nspan = true\n");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set", picture("blue.png"), "--mode", "fit"}).status, 0);
    EXPECT_EQ(at(150, 300), kBlack);
    EXPECT_EQ(at(720, 300), kBlue);
}

// A set for the whole screen drops the picture DUMMY1 had of its own, and an output that appears
// later takes the new one too.
TEST_F(DaemonMonitors, AWholeScreenSetIsAChoiceForEveryMonitorThroughAHotplug) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set", picture("green.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kGreen);
    EXPECT_EQ(current()["monitors"]["DUMMY1"]["own"], false);

    ASSERT_TRUE(xorg_->add_monitor("DUMMY3", 640, 480, 1440, 0));
    // No window manager takes part here, so the daemon has to learn of the new output from the X
    // server.
    ASSERT_TRUE(wait_until([&] { return at(1700, 240) == kGreen; }, 5s)) << session_->log();
    EXPECT_EQ(at(400, 300), kGreen);
    // Red here would mean that the dropped choice came back when the screen was composed again.
    EXPECT_EQ(current()["monitors"]["DUMMY1"]["source"], picture("green.png"));
}

TEST_F(DaemonMonitors, EachMonitorKeepsItsModeAndClearGoesBackToTheWholeScreen) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    // Unscaled, the picture covers x 392 to 407 of DUMMY1 and x 1112 to 1127 on DUMMY2.
    ASSERT_EQ(session_->orvel({"set", picture("blue.png"), "--mode", "center"}).status, 0);
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);
    EXPECT_EQ(at(400, 300), kBlue);   // centred, 16x16
    EXPECT_EQ(at(100, 100), kBlack);  // not filled
    EXPECT_EQ(at(1100, 240), kGreen);
    // The set for DUMMY2 named no mode and filled that output; it must not change the mode of the
    // other.
    EXPECT_EQ(current()["monitors"]["DUMMY1"]["mode"], "center");

    auto cleared = session_->orvel({"set-monitor", "DUMMY2", "--clear"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "DUMMY2 shows the whole screen's wallpaper again\n");
    // The point at 1120 is used because 1100 lies outside the small centred picture and would be
    // black. The second point shows that the green fill has gone.
    ASSERT_TRUE(wait_until([&] { return at(1120, 240) == kBlue && at(1100, 100) == kBlack; }, 5s)) << session_->log();
    EXPECT_EQ(current()["monitors"]["DUMMY2"]["own"], false);
}

// Removing an output shrinks the screen to 800x600, and the one that stays must keep its own
// picture instead of taking the whole-screen one.
TEST_F(DaemonMonitors, TheLaptopKeepsItsOwnPictureWhenTheExternalGoes) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set", picture("blue.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    ASSERT_TRUE(xorg_->remove_monitor("DUMMY2"));
    // Waits for the daemon to take in the new size, so that the pixel below is not simply the old
    // red still on screen.
    ASSERT_TRUE(session_->wait_for_log("Screen is 800x600 with 1 monitor(s)")) << session_->log();
    ASSERT_TRUE(wait_until([&] { return at(400, 300) == kRed; }, 5s)) << session_->log();
    const auto shown = current();
    EXPECT_EQ(shown["monitors"]["DUMMY1"],
              (nlohmann::json{{"animation", false}, {"mode", "fill"}, {"own", true}, {"source", picture("red.png")}}));
    EXPECT_FALSE(shown["monitors"].contains("DUMMY2"));
}

// Both outputs are sampled over the same period, to show that redrawing one leaves the other as it
// was.
TEST_F(DaemonMonitors, AnAnimationOnOneMonitorPlaysBesideTheOthersStill) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    const std::string gif = write_traffic_light_gif(picture("light.gif"));
    ASSERT_EQ(session_->orvel({"set", picture("blue.png")}).status, 0);
    auto animated = session_->orvel({"set-monitor", "DUMMY2", gif, "--animate"});
    ASSERT_EQ(animated.status, 0) << animated.err;
    EXPECT_TRUE(animation_active(*session_));
    // One set of colours is returned for each point, in the order given: DUMMY1 first, then
    // DUMMY2.
    const auto seen = colours_over(*session_, {{400, 300}, {1100, 240}}, 1500ms);
    EXPECT_EQ(seen[0], std::set<Rgba>{kBlue});  // the still output
    EXPECT_GE(seen[1].size(), 2u);              // the animated one
    const auto shown = current();
    EXPECT_EQ(shown["monitors"]["DUMMY2"]["animation"], true);
    EXPECT_EQ(shown["monitors"]["DUMMY1"]["animation"], false);

    // A whole-screen animation plays on both and drops DUMMY2's own choice.
    ASSERT_EQ(session_->orvel({"set", gif, "--animate"}).status, 0);
    const auto covered = current();
    EXPECT_EQ(covered["monitors"]["DUMMY1"]["animation"], true);
    // A later reconfiguration must not bring the choice for DUMMY2 back, so it has to be gone from
    // the record as well as from the screen.
    EXPECT_EQ(covered["monitors"]["DUMMY2"]["own"], false);
}

// An output's animation recorded while animations played comes back as its
// first frame once the configuration turns them off.
TEST_F(DaemonMonitors, AMonitorsRecordedAnimationIsStillWithAnimationsOff) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    const std::string gif = write_traffic_light_gif(picture("light.gif"));
    ASSERT_EQ(session_->orvel({"set", picture("blue.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", gif, "--animate"}).status, 0);
    ASSERT_TRUE(animation_active(*session_));

    // The daemon is stopped before the configuration changes, so the animation can only return
    // from what was recorded.
    session_->stop_daemon();
    session_->write_config("[animation]\nenabled = false\n");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    // Red is the first frame of the traffic light.
    ASSERT_TRUE(wait_until([&] { return at(1100, 240) == kRed; }, 5s)) << session_->log();
    // An animation also passes through red, so the pixel alone would not tell a still from a
    // playing one.
    EXPECT_FALSE(animation_active(*session_));
    EXPECT_EQ(at(400, 300), kBlue);
}

// A monitor's picture given in the configuration counts as its own, and a reload puts the changed
// one in its place.
TEST_F(DaemonMonitors, ConfiguredMonitorsShowAtStartAndOnReload) {
    std::filesystem::create_directories(session_->config_dir() + "/orvel");
    const std::string config = session_->config_dir() + "/orvel/config.toml";
    write_file(config, "[[monitors]]\nname = \"DUMMY2\"\nsource = \"~/green.png\"\n");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_TRUE(wait_until([&] { return at(1100, 240) == kGreen; }, 5s)) << session_->log();
    EXPECT_EQ(current()["monitors"]["DUMMY2"]["own"], true);

    write_file(config, "[[monitors]]\nname = \"DUMMY2\"\nsource = \"~/red.png\"\n");
    // The reply does not promise that the new picture is on screen, so the pixel is polled for.
    ASSERT_EQ(session_->orvel({"reload"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return at(1100, 240) == kRed; }, 5s)) << session_->log();
}

// No daemon is started, so the client composes and sets the picture itself. The points are those
// of the fit test with a daemon, and the result must be the same.
TEST_F(DaemonMonitors, TheForegroundSetGivesEachMonitorTheWholePicture) {
    auto set = session_->orvel({"set", picture("blue.png"), "--mode", "fit"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(at(150, 300), kBlue);
    EXPECT_EQ(at(50, 300), kBlack);
    EXPECT_EQ(at(1300, 240), kBlue);
    EXPECT_EQ(at(840, 240), kBlack);
}

// A colour may stand wherever a picture's path does. It is reported in one form, lower case with
// six digits, however it was written.
TEST_F(DaemonMonitors, AColourFillsTheScreenOrOneMonitorWithoutAFile) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    constexpr Rgba kBase{0x1e, 0x1e, 0x2e, 255};
    // The value expected from rgb:f/8/0: a single hex digit is scaled to the full range, so f
    // gives ff, 8 gives 88 and 0 gives 00.
    constexpr Rgba kOrange{0xff, 0x88, 0x00, 255};
    SocketLines subscriber(session_->socket_path());
    subscriber.send(subscribe_line({"wallpaper"}));
    // The acknowledgement must be read first, or it would be taken for the event expected below.
    ASSERT_EQ(subscriber.next_line(), "{\"success\":true}");
    auto whole = session_->orvel({"set", "#1E1E2E"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "Wallpaper set via daemon: #1e1e2e\n");
    EXPECT_EQ(at(400, 300), kBase);
    EXPECT_EQ(at(1100, 240), kBase);
    // A colour comes from no file, and subscribers are told none.
    EXPECT_EQ(
        subscriber.next_event(),
        (nlohmann::json{
            {"event", "wallpaper"}, {"file", nullptr}, {"mode", "fill"}, {"output", nullptr}, {"source", "#1e1e2e"}}));

    // The X form, one digit per field scaled as X scales it.
    auto one = session_->orvel({"set", "--monitor", "DUMMY2", "rgb:f/8/0"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(at(400, 300), kBase);
    EXPECT_EQ(at(1100, 240), kOrange);
    const auto shown = current();
    // The colour set on one monitor does not replace the source of the whole screen.
    EXPECT_EQ(shown["source"], "#1e1e2e");
    EXPECT_EQ(shown["monitors"]["DUMMY2"]["source"], "#ff8800");

    // One line per output with a file to show: the colours have none.
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY1", picture("red.png")}).status, 0);
    // At this point DUMMY1 shows a file and DUMMY2 the orange, so a single line is due. After the
    // next set both have files, and the lines follow the outputs from left to right.
    auto paths = session_->orvel({"query", "current", "--path"});
    ASSERT_EQ(paths.status, 0) << paths.err;
    EXPECT_EQ(paths.out, picture("red.png") + "\n");
    ASSERT_EQ(session_->orvel({"set-monitor", "DUMMY2", picture("green.png")}).status, 0);
    EXPECT_EQ(session_->orvel({"query", "current", "--path"}).out,
              picture("red.png") + "\n" + picture("green.png") + "\n");

    // Five digits fit no hex form of a colour. The text is refused as a colour and not looked up
    // as a file, and the red picture stays.
    auto bad = session_->orvel({"set-monitor", "DUMMY1", "#12345"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: Invalid colour: #12345")) << bad.err;
    EXPECT_EQ(at(400, 300), kRed);
}

// Each output rotating a folder of red, green and blue of its own, in
// order, DUMMY1 every `left` and DUMMY2 every `right`.
class DaemonOutputSlideshows : public DaemonMonitors {
protected:
    // Must run before the daemon starts, as it writes both the folders and the configuration. Each
    // output gets a folder of its own, so a path in a message tells which slideshow it came from.
    void configure(const std::string& left, const std::string& right) {
        for (const char* folder : {"left", "right"}) {
            const std::string path = session_->home().file(folder);
            std::filesystem::create_directories(path);
            write_solid_png(path + "/a.png", 16, 16, kRed);
            write_solid_png(path + "/b.png", 16, 16, kGreen);
            write_solid_png(path + "/c.png", 16, 16, kBlue);
        }
        // The two empty pairs of braces take the intervals in order, DUMMY1's first.
        session_->write_config(fmt::format(R"([[monitors]]
name = "DUMMY1"
source = "~/left"
[monitors.slideshow]
enabled = true
interval = "{}"
shuffle = false

[[monitors]]
name = "DUMMY2"
source = "~/right"
[monitors.slideshow]
enabled = true
interval = "{}"
shuffle = false
)",
                                           left, right));
    }

    ::testing::AssertionResult shows(Rgba left, Rgba right) {
        // Both outputs must match in the same look, within ten seconds. The failure message reads
        // the screen again, so its colours can be newer than the last ones compared.
        const bool both = wait_until([&] { return at(400, 300) == left && at(1100, 240) == right; }, 10s);
        if (both) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "left " << ::testing::PrintToString(at(400, 300)) << ", right "
                                             << ::testing::PrintToString(at(1100, 240)) << "\n"
                                             << session_->log();
    }
};

TEST_F(DaemonOutputSlideshows, EachOutputStepsOnItsOwnPeriod) {
    configure("1s", "1h");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_TRUE(shows(kRed, kRed));
    // The left one goes round on its timer; the right one waits for its hour.
    EXPECT_TRUE(shows(kGreen, kRed));
    EXPECT_TRUE(shows(kBlue, kRed));
    // After the third picture the rotation wraps to the first, while the right output has not
    // moved.
    EXPECT_TRUE(shows(kRed, kRed));

    auto status = session_->orvel({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // The right output is still at its first picture, so its full position can be compared; the
    // hour is printed as 3600 seconds.
    EXPECT_NE(status.out.find("Slideshow on DUMMY2: every 3600s, [1/3] " + picture("right/a.png") + " (next in "),
              std::string::npos)
        << status.out;
    // The left one steps every second, so its position is left out of the comparison.
    EXPECT_NE(status.out.find("Slideshow on DUMMY1: every 1s, ["), std::string::npos) << status.out;
}

// The transition is given with the command, and it must apply to the stepped output alone.
TEST_F(DaemonOutputSlideshows, AStepOfOneOutputTakesTheTransitionAskedFor) {
    configure("1h", "1h");  // and no transition of its own configured
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_TRUE(shows(kRed, kRed));
    auto next = session_->orvel({"next", "--monitor", "DUMMY1", "--transition", "fade", "--transition-duration", "3s"});
    ASSERT_EQ(next.status, 0) << next.err;
    // Midway the output shows neither picture alone; the other stays.
    EXPECT_TRUE(wait_until(
        [&] {
            // Read once and compared twice; two reads could fall on different moments of the fade.
            const Rgba left = at(400, 300);
            return left != kRed && left != kGreen;
        },
        2500ms))
        << ::testing::PrintToString(at(400, 300));
    // Checked while the fade is under way, when a transition drawn over the whole screen would
    // show here.
    EXPECT_EQ(at(1100, 240), kRed);
    EXPECT_TRUE(shows(kGreen, kRed));
}

// Follows the positions through steps, a restart and an unplugged output. From red and red the
// outputs go to green and blue, and DUMMY2 at last wraps to red.
TEST_F(DaemonOutputSlideshows, NextAndPrevStepOneOutputWhosePositionSurvivesARestartAndAnUnplug) {
    configure("1h", "1h");
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_TRUE(shows(kRed, kRed));
    SocketLines subscriber(session_->socket_path());
    subscriber.send(subscribe_line({"slideshow"}));
    ASSERT_EQ(subscriber.next_line(), "{\"success\":true}");
    // The interval is an hour, so the change can only come from this command.
    ASSERT_EQ(session_->orvel({"next", "--monitor", "DUMMY1"}).status, 0);
    ASSERT_TRUE(shows(kGreen, kRed));
    // Subscribers hear of the one output's step.
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "slideshow"},
                                                       {"count", 3},
                                                       {"image", picture("left/b.png")},
                                                       {"output", "DUMMY1"},
                                                       {"position", 2},
                                                       {"source", "~/left"}}));
    // The first picture has none before it, so the step goes to c.png, the blue one.
    ASSERT_EQ(session_->orvel({"prev", "-o", "DUMMY2"}).status, 0);  // wraps to the last
    ASSERT_TRUE(shows(kGreen, kBlue));

    // An output without a slideshow is refused by name, and nothing moves.
    auto unknown = session_->orvel({"next", "--monitor", "HDMI-9"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: Daemon error: Monitor 'HDMI-9' has no slideshow of its own\n");

    session_->stop_daemon();
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    EXPECT_TRUE(shows(kGreen, kBlue));

    // Stepped while unplugged, it shows where it got to once it is back.
    ASSERT_TRUE(xorg_->remove_monitor("DUMMY2"));
    // Wait until the daemon itself has dropped the output. A step sent sooner could still reach a
    // connected one and would not test the case.
    ASSERT_TRUE(wait_until(
        [&] {
            return nlohmann::json::parse(session_->orvel({"query", "monitors"}).out)["monitors"].size() == 1;
        },
        10s))
        << session_->log();
    // The step is accepted although nothing can be shown: the position goes from the last picture
    // back to the first, red.
    ASSERT_EQ(session_->orvel({"next", "--monitor", "DUMMY2"}).status, 0);
    ASSERT_TRUE(xorg_->add_monitor("DUMMY2", 640, 480, 800, 0));
    EXPECT_TRUE(shows(kGreen, kRed));
    // Without a daemon a single output cannot be stepped.
    session_->stop_daemon();
    // The rotation of one output lives in the daemon, so the client refuses and says how to start
    // it.
    auto alone = session_->orvel({"next", "--monitor", "DUMMY1"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Error: Stepping the slideshow of one monitor needs the daemon. Start with: orvel daemon\n");
}

// DUMMY2 clones DUMMY1; DUMMY3, a projector of another size, mirrors the
// top-left part of DUMMY1.
TEST(DaemonClones, OutputsShowingOneAreaShareOnePictureAndAMirrorIsNotPasted) {
    // Skipped and not failed, since an ordinary user cannot run this server here.
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
    auto server = XorgDummy::start();
    ASSERT_TRUE(server) << server.error().report();
    ASSERT_TRUE(
        (*server)->use_layout({{"DUMMY1", 800, 600, 0, 0}, {"DUMMY2", 800, 600, 0, 0}, {"DUMMY3", 640, 480, 0, 0}}));
    DaemonSession session((*server)->display());
    write_solid_png(session.home().file("red.png"), 16, 16, kRed);
    write_solid_png(session.home().file("blue.png"), 16, 16, kBlue);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Reconnects before each read, like the fixture's helper, which a plain TEST cannot use.
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        session.reconnect_client();
        return root_pixel(session.x_client(), x, y);
    };

    // Fit on 800x600 leaves bars left of x 100; pasted last, the 640x480
    // mirror's own copy would fill from x 80.
    ASSERT_EQ(session.orvel({"set", session.home().file("blue.png"), "--mode", "fit"}).status, 0);
    // On 640x480 the fitted picture would be 480 wide and start at x 80, so blue at x 90 would
    // betray a pasted mirror.
    EXPECT_EQ(at(90, 300), kBlack);
    // This point lies beyond the mirror's 640 columns, so it can only belong to the picture fitted
    // to 800x600.
    EXPECT_EQ(at(650, 300), kBlue);

    auto shared = session.orvel({"set-monitor", "DUMMY1", session.home().file("red.png")});
    ASSERT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.out, "Wallpaper set on DUMMY1: " + session.home().file("red.png") +
                              " (also shown on DUMMY2, which shows the same area)\n");
    EXPECT_EQ(at(400, 300), kRed);
    auto query = session.orvel({"query", "current"});
    // The clone was not named in the command, yet it has to report the picture it now shows.
    EXPECT_EQ(nlohmann::json::parse(query.out)["monitors"]["DUMMY2"]["source"], session.home().file("red.png"));

    // A mirror is refused, and the message names the output whose picture should be set instead.
    auto mirror = session.orvel({"set-monitor", "DUMMY3", session.home().file("blue.png")});
    EXPECT_NE(mirror.status, 0);
    EXPECT_NE(mirror.err.find("Monitor 'DUMMY3' shows part of 'DUMMY1' (a mirror): set the picture of 'DUMMY1'"),
              std::string::npos)
        << mirror.err;
}

}  // namespace
}  // namespace orvel::testing
