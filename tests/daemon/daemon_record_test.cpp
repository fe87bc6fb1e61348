// The daemon knows, tells and keeps what is on screen: query current names
// it, and a daemon started again puts it back.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/dummy_outputs.hpp"
#include "support/http_server.hpp"
#include "support/window_manager.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The output is parsed with exceptions off, so malformed text gives a discarded value instead of
// throwing here. EXPECT is used because an ASSERT cannot return from a function that yields a
// value. On the parsed object, [] with an absent key gives null, so a comparison with nullptr
// holds for an absent key as well as for an explicit null.
nlohmann::json current(DaemonSession& session) {
    const ProcessResult query = session.orvel({"query", "current"});
    EXPECT_EQ(query.status, 0) << query.err;
    return nlohmann::json::parse(query.out, nullptr, false);
}

std::string record_path(const DaemonSession& session) { return session.cache_dir() + "/orvel/current.json"; }

// Call this before restart(), so that the daemon started there is the one that finds the new
// config. create_directories accepts a folder that is already there, which lets one test configure
// several times.
void configure(DaemonSession& session, const std::string& toml) {
    fs::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml", toml);
}

// Only the daemon is replaced; the X server and the session's folders stay. The ASSERT returns
// from this helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as
// well.
void restart(DaemonSession& session) {
    session.stop_daemon();
    ASSERT_TRUE(session.start_daemon()) << session.log();
}

class DaemonRecord : public ::testing::Test {
protected:
    // Each picture is one solid colour, so scaling cannot change what a probe inside it reads.
    void SetUp() override {
        write_solid_png(picture("red.png"), 8, 8, kRed);
        write_solid_png(picture("blue.png"), 8, 8, kBlue);
    }
    std::string picture(const char* name) const { return session_.home().file(name); }

    // gtest builds a new fixture for each test, so the tests in this suite do not share a session
    // or its record.
    DaemonSession session_;
};

TEST_F(DaemonRecord, AStillComesBackAfterARestartAndQueryCurrentNamesIt) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    EXPECT_EQ(current(session_)["source"], nullptr);
    ASSERT_EQ(session_.orvel({"set", picture("blue.png"), "--mode", "fit"}).status, 0);
    EXPECT_EQ(current(session_)["source"], picture("blue.png"));
    EXPECT_EQ(current(session_)["mode"], "fit");

    ASSERT_NO_FATAL_FAILURE(restart(session_));
    // A square picture fitted on a wider screen does not reach the sides, so the probe sits well
    // inside instead of at the (4, 4) used by tests where the picture fills the screen.
    EXPECT_EQ(root_pixel(session_.x_client(), 32, 24), kBlue);  // fit: bars left and right
    EXPECT_EQ(current(session_)["source"], picture("blue.png"));
    EXPECT_EQ(current(session_)["mode"], "fit");
    // The log line ties the picture to the restore itself, as the X server kept running while the
    // daemon was away.
    EXPECT_NE(session_.log().find("Restoring the last wallpaper: " + picture("blue.png")), std::string::npos);
}

TEST_F(DaemonRecord, AColourComesBackAfterARestartWithoutAnyFile) {
    constexpr Rgba kBase{0x1e, 0x1e, 0x2e, 255};
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    ASSERT_EQ(session_.orvel({"set", "rgb:1e/1e/2e"}).status, 0);
    EXPECT_EQ(root_pixel(session_.x_client(), 32, 24), kBase);
    // The colour is recorded in one normal form whatever spelling was given: rgb:1e/1e/2e becomes
    // #1e1e2e. The file is read while the daemon still runs, so the record has to be written by
    // the time set returns, not at exit.
    EXPECT_EQ(nlohmann::json::parse(read_file(record_path(session_)))["screen"]["source"], "#1e1e2e");

    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_EQ(root_pixel(session_.x_client(), 32, 24), kBase);
    EXPECT_EQ(current(session_)["source"], "#1e1e2e");
    // A colour has no file behind it, so the check that warns about a missing picture must not
    // fire for it.
    EXPECT_EQ(session_.log().find("is gone"), std::string::npos) << session_.log();
}

TEST_F(DaemonRecord, AnAnimationComesBackPlaying) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    const std::string gif = write_traffic_light_gif(session_.home().file("light.gif"));
    ASSERT_EQ(session_.orvel({"set", gif, "--animate", "--max-fps", "30"}).status, 0);
    EXPECT_EQ(current(session_)["source"], gif);

    ASSERT_NO_FATAL_FAILURE(restart(session_));
    ASSERT_TRUE(session_.wait_for_log("Animation started: " + gif)) << session_.log();
    EXPECT_TRUE(animation_active(session_));
    // Two different colours within 1.5 seconds show that frames advance; a still of the first
    // frame would give just one.
    EXPECT_GE(colours_over(session_, 1500ms).size(), 2u);
    // Read after the restart, so the play options must have outlived the restore and not merely
    // the first set.
    const auto record = nlohmann::json::parse(read_file(record_path(session_)));
    EXPECT_EQ(record["screen"]["animate"], true);
    EXPECT_EQ(record["screen"]["max_fps"], 30);
}

TEST_F(DaemonRecord, APausedSlideshowComesBackPausedAtItsPicture) {
    const std::string folder = session_.home().file("walls");
    fs::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    // With an hour between changes the timer cannot move the slideshow during the test, so only
    // the explicit next below does.
    ASSERT_EQ(session_.orvel({"set", folder, "--interval", "1h"}).status, 0);
    ASSERT_EQ(session_.orvel({"next"}).status, 0);
    ASSERT_EQ(session_.orvel({"pause"}).status, 0);
    // Green is b.png. Restoring the folder from its start would show a.png, red, so the same green
    // after the restart proves the position was kept.
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);

    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);
    // A raw request is one JSON object ended by a newline, and the answer carries its payload
    // under "data". The interval is reported in seconds, so 1h reads as 3600.
    const auto status = nlohmann::json::parse(session_.raw_request("{\"command\":\"status\"}\n"))["data"];
    EXPECT_EQ(status["paused"], true);
    EXPECT_EQ(status["interval_secs"], 3600);
    // The source names the picture being shown, not the folder that was set.
    EXPECT_EQ(current(session_)["source"], folder + "/b.png");
}

TEST_F(DaemonRecord, AURLComesBackFromTheCacheWithTheServerGone) {
    std::string url;
    {
        // The server lives only in this block and is destroyed before the restart, so the restored
        // picture has to come from a copy the daemon kept. The url is declared outside because it
        // is compared afterwards.
        HttpServer server;
        const Bytes png = encode_png(solid_image(8, 8, kRed));
        server.route("/red.png", std::string(png.begin(), png.end()), "image/png");
        url = server.url("/red.png");
        ASSERT_TRUE(session_.start_daemon()) << session_.log();
        ASSERT_EQ(session_.orvel({"set", url}).status, 0);
        EXPECT_EQ(current(session_)["source"], url);
    }
    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kRed);
    EXPECT_EQ(current(session_)["source"], url);
}

TEST_F(DaemonRecord, AConfiguredDefaultWinsAndRestoringCanBeTurnedOff) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    ASSERT_EQ(session_.orvel({"set", picture("blue.png")}).status, 0);

    // The record still names blue.png, so red after the restart means the configured default took
    // precedence. The ~ has to resolve to the session's home, where SetUp wrote red.png.
    configure(session_, "[default]\nsource = \"~/red.png\"\n");
    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kRed);

    // This config names no default either, so with restoring off nothing is left to put up and the
    // source stays null.
    configure(session_, "[general]\nrestore = false\n");
    write_solid_png(picture("green.png"), 8, 8, kGreen);
    run_on_display(session_.display(), {"xsetroot", "-solid", "black"});
    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_EQ(session_.log().find("Restoring"), std::string::npos) << session_.log();
    EXPECT_EQ(current(session_)["source"], nullptr);
}

// What is on screen when the X server restarts comes back on the new one,
// not the playlist's picture (red) under it, and the record keeps naming it.
struct OnScreenAtRestart {
    // Becomes part of the gtest test name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    // Makes the screen show something other than the playlist's picture;
    // returns the source the record names.
    std::function<std::string(DaemonSession&)> show;
    // Whether it plays as an animation (the traffic light), else blue.
    bool animation = false;
};

class DaemonRecordAcrossXRestart : public ::testing::TestWithParam<OnScreenAtRestart> {};

TEST_P(DaemonRecordAcrossXRestart, PutsBackWhatWasOnScreen) {
    DaemonSession session;
    const std::string folder = session.home().file("walls");
    fs::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // The playlist holds red and green only, so blue on the new server cannot have come from it.
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    const std::string source = GetParam().show(session);
    // A fatal failure inside show ends only the function it happens in, so it is checked here
    // before the X server is restarted.
    if (::testing::Test::HasFatalFailure()) return;

    // The test does not restart the daemon here; the running one has to find the new server, hence
    // the polling of up to 10 seconds below.
    ASSERT_TRUE(session.restart_x_server());
    if (GetParam().animation) {
        EXPECT_TRUE(wait_until([&] { return animation_active(session); }, 10s)) << session.log();
        EXPECT_GE(colours_over(session, 1500ms).size(), 2u);
    } else {
        EXPECT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) == kBlue; }, 10s)) << session.log();
        // A second probe near the opposite corner shows that the picture covers the screen and not
        // just its top left.
        EXPECT_EQ(root_pixel(session.x_client(), 60, 44), kBlue);
    }
    EXPECT_EQ(current(session)["source"], source);
    const auto record = nlohmann::json::parse(read_file(record_path(session)));
    EXPECT_EQ(record["screen"]["source"], source);
    EXPECT_EQ(record["screen"]["animate"], GetParam().animation);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonRecordAcrossXRestart,
    ::testing::Values(
        OnScreenAtRestart{"Animation",
                          [](DaemonSession& session) {
                              const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
                              EXPECT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);
                              return gif;
                          },
                          true},
        OnScreenAtRestart{
            "FadeHalfWay",
            [](DaemonSession& session) {
                // Long enough that the server dies in the middle of it.
                const std::string blue = session.home().file("blue.png");
                write_solid_png(blue, 8, 8, kBlue);
                EXPECT_EQ(session.orvel({"set", blue, "--transition", "fade", "--transition-duration", "10s"}).status,
                          0);
                // The case is only meaningful while the fade is running. If the pixel were already
                // blue, it would test a plain still.
                EXPECT_NE(root_pixel(session.x_client(), 4, 4), kBlue) << "the fade is over already";
                return blue;
            }},
        OnScreenAtRestart{"URL",
                          [](DaemonSession& session) {
                              // Served once; the daemon has it in its download cache afterwards.
                              HttpServer server;
                              // The server is a local of this callable and is gone once it
                              // returns, before the X server restarts.
                              const Bytes png = encode_png(solid_image(8, 8, kBlue));
                              server.route("/blue.png", std::string(png.begin(), png.end()), "image/png");
                              const std::string url = server.url("/blue.png");
                              EXPECT_EQ(session.orvel({"set", url}).status, 0);
                              return url;
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// gtest finds this through argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const OnScreenAtRestart& onscreen, std::ostream* out) { *out << onscreen.name; }

// The text is written as the whole record before the daemon starts; the warning is a part of the
// log line expected in return.
struct BrokenRecord {
    const char* name;
    const char* text;
    const char* warning;
};

class DaemonUnreadableRecord : public ::testing::TestWithParam<BrokenRecord> {};

TEST_P(DaemonUnreadableRecord, IsLeftForInspectionAndTheDaemonStartsClean) {
    DaemonSession session;
    fs::create_directories(session.cache_dir() + "/orvel");
    write_file(record_path(session), GetParam().text);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Waiting for the warning first means the daemon has already read the record when the checks
    // below look at the state and the file.
    EXPECT_TRUE(session.wait_for_log(GetParam().warning)) << session.log();
    EXPECT_EQ(current(session)["source"], nullptr);
    // Neither the failed read nor the start itself may rewrite the file.
    EXPECT_EQ(read_file(record_path(session)), GetParam().text);

    // The next change replaces it.
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(record_path(session)))["screen"]["source"],
              session.home().file("red.png"));
}

// The first two cases are not valid JSON, the second because it stops inside a key. The third
// parses well and is refused for its version alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonUnreadableRecord,
    ::testing::Values(
        BrokenRecord{"Garbage", "\x7f\x45garbage", "Not restoring the last wallpaper: Failed to parse"},
        BrokenRecord{"Truncated", "{\"version\": 1, \"screen\": {\"sou", "Not restoring the last wallpaper"},
        BrokenRecord{"FutureVersion",
                     R"({"version": 9, "screen": null, "monitors": {}, "slideshow": null, "workspace": 1})",
                     "version 9 is not known here"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonRecord, AFileThatIsGoneIsSkippedWithAWarningAndTheRestKept) {
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    ASSERT_EQ(session_.orvel({"set", picture("blue.png"), "--interval", "2h"}).status, 0);
    // Removed while the daemon runs, after the set recorded it, so the next start reads a record
    // naming a missing file.
    fs::remove(picture("blue.png"));
    ASSERT_NO_FATAL_FAILURE(restart(session_));
    EXPECT_TRUE(
        session_.wait_for_log("Not restoring the wallpaper of the screen: " + picture("blue.png") + " is gone"));
    // The interval is restored although the picture is skipped: 2h comes back as 7200 seconds.
    const auto status = nlohmann::json::parse(session_.raw_request("{\"command\":\"status\"}\n"))["data"];
    EXPECT_EQ(status["interval_secs"], 7200);
}

TEST_F(DaemonRecord, ACacheThatCannotBeWrittenOnlyCostsTheRecord) {
    // A file where the cache's folder belongs: nothing can be written under
    // it, whoever runs the test (permissions do not stop root).
    fs::create_directories(session_.cache_dir());
    write_file(session_.cache_dir() + "/orvel", "not a folder");
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    ASSERT_EQ(session_.orvel({"set", picture("blue.png")}).status, 0);
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kBlue);
    // The record's path runs through a plain file and cannot exist, so this answer comes from what
    // the daemon holds in memory.
    EXPECT_EQ(current(session_)["source"], picture("blue.png"));
    EXPECT_TRUE(session_.wait_for_log("Failed to save what is on screen")) << session_.log();
}

TEST_F(DaemonRecord, TheForegroundSetIsWhatADaemonStartsWith) {
    // No daemon is running yet, so the command itself shows the picture and leaves the record that
    // the daemon later starts from.
    ASSERT_EQ(session_.orvel({"set", picture("red.png")}).status, 0);
    // Painting the root black first means the red read below was put there by the daemon and is
    // not left over from the set.
    run_on_display(session_.display(), {"xsetroot", "-solid", "black"});
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kRed);
    EXPECT_EQ(current(session_)["source"], picture("red.png"));
}

TEST_F(DaemonRecord, SetWithMonitorNeedsTheDaemonAndIsSetMonitorWithIt) {
    const ProcessResult alone = session_.orvel({"set", picture("red.png"), "--monitor", "FOO"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("needs the daemon. Start with: orvel daemon"), std::string::npos) << alone.err;

    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    const ProcessResult unknown = session_.orvel({"set", picture("red.png"), "--monitor", "FOO"});
    // Both spellings must agree in status and error text, so a change to one command's handling
    // has to reach the other.
    const ProcessResult same = session_.orvel({"set-monitor", "FOO", picture("red.png")});
    EXPECT_EQ(unknown.status, same.status);
    EXPECT_EQ(unknown.err, same.err);
    EXPECT_NE(unknown.err.find("Monitor 'FOO' not found"), std::string::npos) << unknown.err;
}

// Two monitors side by side on a dummy Xorg.
class DaemonRecordMonitors : public OnDummyOutputs<> {
protected:
    void SetUp() override {
        // Each entry gives name, width, height, x and y. DUMMY1 covers x 0 to 639 and DUMMY2 640
        // to 1279, so the probes at x 300 and 900 fall on one output each.
        start_outputs({{"DUMMY1", 640, 480, 0, 0}, {"DUMMY2", 640, 480, 640, 0}});
        // The session may still be null after start_outputs, and the pictures need its home
        // folder.
        if (!session_) return;
        write_solid_png(session_->home().file("red.png"), 16, 16, kRed);
        write_solid_png(session_->home().file("blue.png"), 16, 16, kBlue);
    }

    // Coordinates count across the whole root window, not from the corner of an output.
    Rgba at(std::uint32_t x, std::uint32_t y) {
        session_->reconnect_client();
        return root_pixel(session_->x_client(), x, y);
    }
};

TEST_F(DaemonRecordMonitors, OneMonitorsPictureKeepsTheOthersAndBothComeBack) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    ASSERT_EQ(session_->orvel({"set", session_->home().file("blue.png")}).status, 0);
    ASSERT_EQ(session_->orvel({"set", session_->home().file("red.png"), "--monitor", "DUMMY2"}).status, 0);
    EXPECT_EQ(at(300, 200), kBlue);
    EXPECT_EQ(at(900, 200), kRed);
    const auto shown = current(*session_);
    // Setting one monitor leaves the top-level source as it was. The monitors map gives what each
    // output shows, so DUMMY1 is listed with blue although it was never set by name.
    EXPECT_EQ(shown["source"], session_->home().file("blue.png"));
    EXPECT_EQ(shown["monitors"]["DUMMY1"]["source"], session_->home().file("blue.png"));
    EXPECT_EQ(shown["monitors"]["DUMMY2"]["source"], session_->home().file("red.png"));

    ASSERT_NO_FATAL_FAILURE(restart(*session_));
    EXPECT_EQ(at(300, 200), kBlue);
    EXPECT_EQ(at(900, 200), kRed);
}

// What each output showed comes back, an animation on one output beside a
// still on the other included.
TEST_F(DaemonRecordMonitors, AnAnimationOnOneMonitorComesBackBesideTheOthersStill) {
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    const std::string gif = write_traffic_light_gif(session_->home().file("light.gif"));
    ASSERT_EQ(session_->orvel({"set", session_->home().file("blue.png")}).status, 0);
    auto animated = session_->orvel({"set-monitor", "DUMMY2", gif, "--animate"});
    ASSERT_EQ(animated.status, 0) << animated.err;
    ASSERT_NO_FATAL_FAILURE(restart(*session_));
    ASSERT_TRUE(wait_until([&] { return animation_active(*session_); }, 5s)) << session_->log();
    // The results come in the order of the points: index 0 is the probe on DUMMY1, index 1 the one
    // on DUMMY2. Requiring exactly {kBlue} for the first means the animation next to it must never
    // disturb the still.
    const auto seen = colours_over(*session_, {{300, 200}, {900, 200}}, 1500ms);
    EXPECT_EQ(seen[0], std::set<Rgba>{kBlue});  // the still output
    EXPECT_GE(seen[1].size(), 2u);              // the animated one
    const auto shown = current(*session_);
    EXPECT_EQ(shown["monitors"]["DUMMY2"]["source"], gif);
    // The query calls this flag "animation", while the record file calls its own "animate".
    EXPECT_EQ(shown["monitors"]["DUMMY2"]["animation"], true);
    EXPECT_EQ(shown["monitors"]["DUMMY1"]["animation"], false);
}

}  // namespace
}  // namespace orvel::testing
