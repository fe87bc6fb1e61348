/*
 * Plays animations through the daemon and through the foreground command, and judges them by the
 * root window's pixels, the logs and the exit statuses. Each test has a DaemonSession of its own,
 * writes its pictures into that session's home and then runs commands against it. Playback is
 * checked by sampling one pixel for a while and comparing the set of colours seen, which tells
 * which frames appeared but not in what order. The sampling periods are chosen against the traffic
 * light GIF, whose three frames last about 300 ms each.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"
#include "util/fd.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The colours and published pixmaps the root shows over `period`.
struct Observed {
    // As sets, these take no notice of a frame sampled several times or of where in the loop the
    // sampling began.
    std::set<std::array<std::uint8_t, 4>> colours;
    std::set<std::uint32_t> pixmaps;
};
// Samples about every 40 ms, so a 300 ms frame is met some seven times and is hard to miss. A
// period must exceed one loop, about 900 ms, if all three colours are expected.
Observed watch(DaemonSession& session, std::chrono::milliseconds period) {
    Observed seen;
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
        seen.colours.insert(root_pixel(session.x_client(), 4, 4));
        // A sample taken while the property is absent adds nothing to the set.
        if (auto pixmap = session.x_client().read_pixmap_property("_XROOTPMAP_ID")) seen.pixmaps.insert(*pixmap);
        std::this_thread::sleep_for(40ms);
    }
    return seen;
}

TEST(DaemonAnimation, PlaysPausesAndResumesUntilAStillImageReplacesIt) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));

    auto set = session.orvel({"set", gif, "--animate"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(session.wait_for_log("Animation loaded: 3 frames, 3.3 FPS (GIF)"));
    // Sampling starts only after this line is logged: the colours are compared as an exact set,
    // and one left from before the animation would spoil it.
    EXPECT_TRUE(session.wait_for_log("Animation started: " + gif));
    EXPECT_TRUE(animation_active(session));

    const Observed playing = watch(session, 1500ms);
    EXPECT_EQ(playing.colours, (std::set<std::array<std::uint8_t, 4>>{kRed, kGreen, kBlue}));
    // Without a compositor the property names one copy of a frame, renewed
    // now and then, while the root shows every frame.
    EXPECT_EQ(playing.pixmaps.size(), 1u);

    // Paused: the frame stays.
    ASSERT_EQ(session.orvel({"pause"}).status, 0);
    // Leaves time for a frame already under way to reach the root. The 900 ms that follow span
    // about three frames, so an animation still running would show more than one colour.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watch(session, 900ms).colours.size(), 1u);
    ASSERT_EQ(session.orvel({"resume"}).status, 0);
    // One second is barely longer than a loop, so two colours are enough to prove that frames
    // change again.
    EXPECT_GE(watch(session, 1000ms).colours.size(), 2u);

    // A still image ends the animation for good.
    write_solid_png(session.home().file("still.png"), 8, 8, kBlack);
    ASSERT_EQ(session.orvel({"set", session.home().file("still.png")}).status, 0);
    EXPECT_FALSE(animation_active(session));
    // Long enough for at least two frame changes, so a surviving animation would add a colour to
    // the set.
    EXPECT_EQ(watch(session, 800ms).colours, (std::set<std::array<std::uint8_t, 4>>{kBlack}));
}

// A connection to the daemon's socket that sends `bytes` and then neither
// finishes its line nor closes.
util::UniqueFd idle_connection(const std::string& socket_path, const std::string& bytes) {
    // The caller owns the descriptor and has to keep it, since destroying it closes the connection
    // and ends the idling.
    util::UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(stream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!bytes.empty()) {
        // With MSG_NOSIGNAL, a connection closed by the daemon makes send fail here instead of
        // raising SIGPIPE, which would end the test process.
        EXPECT_EQ(::send(stream.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    return stream;
}

// The slowest of a few `status` round trips.
std::chrono::steady_clock::duration slowest_status(DaemonSession& session) {
    // Keeps the maximum and not an average, so that a single delayed reply is enough to show.
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    return slowest;
}

// Clients that connect and send nothing, or half a line, hold up neither
// the others' requests nor the animation: each waits on its own.
TEST(DaemonAnimation, IdleClientsHoldUpNeitherOtherClientsNorTheAnimation) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);
    ASSERT_TRUE(session.wait_for_log("Animation started: " + gif));
    // Measured with the animation already playing, so the later figure differs only by the idle
    // clients.
    const auto idle = slowest_status(session);

    // Holds the connections open until the test ends.
    std::vector<util::UniqueFd> idle_clients;
    for (int i = 0; i < 10; ++i) {
        // Five clients send nothing and five stop in the middle of a line.
        idle_clients.push_back(idle_connection(session.socket_path(), i % 2 == 0 ? "" : "{\"command\":\"sta"));
    }
    // A floor for the scheduler's jitter on a loaded machine; a client held
    // up behind an idle one waits seconds.
    const auto bound = std::max<std::chrono::steady_clock::duration>(3 * idle, 100ms);
    EXPECT_LE(slowest_status(session), bound);
    EXPECT_EQ(colours_over(session, 1500ms), (std::set<Rgba>{kRed, kGreen, kBlue}));
    EXPECT_TRUE(session.daemon_running());
}

TEST(DaemonAnimation, WithoutAnimateAGifIsStillAndFailedStartsFallBack) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    ASSERT_EQ(session.orvel({"set", gif}).status, 0);
    EXPECT_FALSE(animation_active(session));
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);

    write_solid_png(session.home().file("plain.png"), 8, 8, kGreen);
    // The exit status is 0 because the picture is still set, only without animation.
    ASSERT_EQ(session.orvel({"set", session.home().file("plain.png"), "--animate"}).status, 0);
    EXPECT_TRUE(session.wait_for_log(
        "Failed to start animation: PNG is not animated (use without --animate), falling back to static"));
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);

    // A video name takes the video path even without --animate, and a
    // video that does not open is no still either.
    auto video = session.orvel({"set", session.home().file("clip.mp4")});
    // The file was never written, so opening it fails. The log gives the failure on one line,
    // while the client prints the cause in a block of its own.
    EXPECT_EQ(video.status, 1);
    EXPECT_TRUE(session.wait_for_log("Failed to start video " + session.home().file("clip.mp4") +
                                     ": Failed to read: " + session.home().file("clip.mp4")));
    EXPECT_EQ(video.err, "Error: Daemon error: Failed to read: " + session.home().file("clip.mp4") +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_TRUE(session.daemon_running());
}

TEST(ForegroundAnimation, PlaysAGifUntilInterrupted) {
    DaemonSession session;  // no daemon
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    // Without a daemon the command itself plays and does not return, so it runs as a child process
    // with its output in a file.
    auto player = ChildProcess::spawn({orvel_binary(), "set", gif, "--animate"}, session.environment(),
                                      session.home().file("player.log"));
    ASSERT_TRUE(player.has_value());
    ASSERT_TRUE(wait_until(
        [&] { return read_file(session.home().file("player.log")).find("Playing animated GIF") != std::string::npos; },
        10s));
    const Observed playing = watch(session, 1500ms);
    EXPECT_EQ(playing.colours, (std::set<std::array<std::uint8_t, 4>>{kRed, kGreen, kBlue}));
    player->stop();
    // Read again after the player has stopped, so the text covers the whole run.
    const std::string log = read_file(session.home().file("player.log"));
    EXPECT_NE(log.find("Tip: For background animation, start daemon first: orvel daemon -d\n"), std::string::npos);
    EXPECT_NE(log.find("Playing animated GIF: 3 frames, 3.3 FPS (Ctrl+C to stop)"), std::string::npos);
}

TEST(ForegroundAnimation, OtherFormatsNeedTheDaemonAndSingleFramesAreStill) {
    DaemonSession session;
    write_file(session.home().file("x.webp"), "whatever");
    // The content is not WebP at all, so the answer can only come from the file's name.
    auto webp = session.orvel({"set", session.home().file("x.webp"), "--animate"});
    EXPECT_EQ(webp.status, 1);
    EXPECT_EQ(webp.err,
              fmt::format("Note: Animated WebP requires daemon mode.\n      Start daemon first: orvel daemon -d\n"
                          "      Then run: orvel set {} --animate\nError: Animated WebP requires daemon mode\n",
                          session.home().file("x.webp")));
    write_solid_png(session.home().file("x.png"), 8, 8, kGreen);
    auto png = session.orvel({"set", session.home().file("x.png"), "--animate"});
    EXPECT_NE(png.err.find("Note: Animated APNG requires daemon mode."), std::string::npos);

    const Palette palette{{0, 0, 255}, {0, 0, 0}};
    // A single frame filled with palette index 0, which is blue, the colour expected on the root
    // below.
    const Bytes one = encode_animated_gif(8, 8, palette, {solid_gif_frame(0, 0, 8, 8, 0, 10)});
    write_file(session.home().file("one.gif"), std::string(one.begin(), one.end()));
    auto single = session.orvel({"-v", "set", session.home().file("one.gif"), "--animate"});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_NE(single.out.find("GIF has single frame, treating as static image"), std::string::npos);
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);
}

}  // namespace
}  // namespace orvel::testing
