// Videos in the daemon on a real X server: the root's pixels read back at
// known times show the clip's colour segments, a held video costs no CPU,
// and a file that does not play leaves the wallpaper as it was.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/image_fixtures.hpp"
#include "support/video_clips.hpp"
#include "support/window_manager.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Red, lime, blue: half a second each at 20 frames a second.
ClipRecipe three_colours(std::vector<std::string> encoder) {
    // That makes 10 frames a colour and 30 in all, 1.5 s a pass. The codec tests differ in nothing
    // but the encoder, so they can share the same checks of order and timing.
    return ClipRecipe{.segments = {{"red", 20, 0.5}, {"lime", 20, 0.5}, {"blue", 20, 0.5}},
                      .encoder = std::move(encoder)};
}

// Which of the clip's colours `pixel` is, or -1 for none of them.
int segment_of(Rgba pixel) {
    // Video encoding loses some accuracy, so an exact comparison would miss; 24 is the tolerance
    // given. Lime is full green, hence kGreen. Blends and other pictures, such as black, come out
    // as -1.
    if (colour_near(pixel, kRed, 24)) return 0;
    if (colour_near(pixel, kGreen, 24)) return 1;
    if (colour_near(pixel, kBlue, 24)) return 2;
    return -1;
}

// The segments the root shows at (x, y) over `period`, each change once.
std::vector<int> segments_over(DaemonSession& session, std::uint32_t x, std::uint32_t y,
                               std::chrono::milliseconds period) {
    // A held or still picture gives a list of one entry and a playing clip one entry for each
    // change. Colours outside the clip are listed too, as -1.
    std::vector<int> seen;
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
        const int segment = segment_of(root_pixel(session.x_client(), x, y));
        if (seen.empty() || seen.back() != segment) seen.push_back(segment);
        // A segment lasts 500 ms, so it is read some 16 times and is not skipped unless the
        // machine stalls badly.
        std::this_thread::sleep_for(30ms);
    }
    return seen;
}

// With exceptions turned off, an answer that is not JSON becomes a discarded value and parse
// itself does not throw.
nlohmann::json current(DaemonSession& session) {
    return nlohmann::json::parse(session.orvel({"query", "current"}).out, nullptr, false);
}

// The CPU ticks (user and system) of every thread of `pid`.
long cpu_ticks(pid_t pid) {
    // This stat file belongs to the process and not to one thread, so the decoder's threads are
    // counted with the rest. If the file cannot be opened, the loop does not run and the result is
    // 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long ticks = 0;
    // The name (field 2) has no spaces here; utime and stime are 14 and 15.
    for (int index = 1; stat >> field; ++index)
        if (index == 14 || index == 15) ticks += std::stol(field);
    return ticks;
}

// Waits until `pid` takes no CPU tick over 300 ms: a frame the decoder had
// begun when playback was held is finished first, which on a loaded machine
// under the sanitizers takes a tick or two.
bool settles(pid_t pid) {
    // Returns whether a quiet stretch came within 15 s. Tests call it after playback is held and
    // before they measure, so that work already begun is not blamed on the held video.
    return wait_until(
        [&] {
            const long before = cpu_ticks(pid);
            std::this_thread::sleep_for(300ms);
            return cpu_ticks(pid) == before;
        },
        15s);
}

// Whether `pid` takes no CPU tick in one of three windows of `window`. The
// kernel charges a whole tick to whatever runs when it strikes, so the
// display-power check a held daemon makes every two seconds is now and then
// charged one under the sanitizers; a held video that decodes takes ticks in
// every window.
bool a_window_without_ticks(pid_t pid, std::chrono::milliseconds window) {
    // One quiet window is enough and ends the search at once; with windows of 2 s, a failure takes
    // 6 s.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const long before = cpu_ticks(pid);
        std::this_thread::sleep_for(window);
        if (cpu_ticks(pid) == before) return true;
    }
    return false;
}

// Starts the daemon and sets an H.264 clip of the three colours, named
// `clip`, playing.
void start_playing(DaemonSession& session, std::string& clip) {
    // ASSERT needs a void function, so the clip's path goes back through the reference. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE, as a failure here would otherwise let the test run
    // on without a video.
    ASSERT_TRUE(session.start_daemon()) << session.log();
    clip = session.home().file("clip.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    ASSERT_EQ(session.orvel({"set", clip}).status, 0) << session.log();
}

// The encoder is kept as a function and called inside the test, so its arguments are not worked
// out while the tests are being registered.
struct CodecCase {
    const char* name;
    const char* file;
    std::vector<std::string> (*encoder)();
};

class EachVideoCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(EachVideoCodec, PlaysItsSegmentsInOrderAndLoopsFromTheLastToTheFirst) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string clip = session.home().file(GetParam().file);
    make_clip(clip, three_colours(GetParam().encoder()));

    const auto set = session.orvel({"set", clip});
    ASSERT_EQ(set.status, 0) << set.err << session.log();
    EXPECT_TRUE(session.wait_for_log("Video started: " + clip + " (160x120")) << session.log();

    // Over two and a half passes every change goes to the next segment,
    // the last one's to the first.
    const std::vector<int> seen = segments_over(session, 10, 10, 3500ms);
    // 3.5 s hold about seven segments of half a second. Asking for five leaves room for a slow
    // start and still has to include a loop.
    ASSERT_GE(seen.size(), 5u) << session.log();
    bool looped = false;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        // The next segment is (0 + 1) % 3 = 1, then 2, then (2 + 1) % 3 = 0. The sum never expects
        // -1, so a colour from outside the clip fails here unless it is the very first reading.
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 3) << "change " << i;
        looped = looped || (seen[i - 1] == 2 && seen[i] == 0);
    }
    EXPECT_TRUE(looped);

    const nlohmann::json now = current(session);
    EXPECT_EQ(now["source"], clip);
    EXPECT_TRUE(now["animation_active"].get<bool>());
    // Asserted first, because get<double> throws on a null.
    ASSERT_TRUE(now["position"].is_number()) << now.dump();
    EXPECT_GE(now["position"].get<double>(), 0.0);
    // The position counts seconds within one pass, so it stays below the clip's 1.5 s however
    // often it has looped.
    EXPECT_LT(now["position"].get<double>(), 1.5);
}

INSTANTIATE_TEST_SUITE_P(DaemonVideo, EachVideoCodec,
                         ::testing::Values(CodecCase{"H264InMp4", "clip.mp4", h264_encoder},
                                           CodecCase{"Vp9InWebm", "clip.webm", vp9_encoder}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonVideo, AContainerUnderAnotherNamePlaysByItsContent) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string named = session.home().file("clip.mp4");
    make_clip(named, three_colours(h264_encoder()));
    const std::string clip = session.home().file("wallpaper.bin");
    // The clip is made under its usual name and renamed after that, so the bytes are a proper MP4
    // and the name no longer says so.
    std::filesystem::rename(named, clip);
    ASSERT_EQ(session.orvel({"set", clip}).status, 0) << session.log();
    EXPECT_TRUE(session.wait_for_log("Video started: " + clip)) << session.log();
    // A clip that merely showed its first frame would give one segment; the second one proves that
    // it plays.
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
}

TEST(DaemonVideo, PauseHoldsTheFrameWithoutCpuAndResumeGoesOn) {
    DaemonSession session;
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(start_playing(session, clip));

    ASSERT_EQ(session.orvel({"pause"}).status, 0);
    ASSERT_TRUE(settles(session.daemon_pid()));
    const double held_at = current(session)["position"].get<double>();
    // Read after the query above, since answering a query costs the daemon CPU of its own. The
    // second count comes before the next query for the same reason.
    const long before = cpu_ticks(session.daemon_pid());
    // The pixels come from the X server and not from the daemon, so watching them for 2 s adds
    // nothing to its ticks.
    EXPECT_EQ(segments_over(session, 10, 10, 2000ms).size(), 1u);
    EXPECT_EQ(cpu_ticks(session.daemon_pid()), before) << "the held video used CPU";
    // Compared exactly: a clock that ran on behind the held frame would show up even as a small
    // difference.
    EXPECT_EQ(current(session)["position"].get<double>(), held_at);

    ASSERT_EQ(session.orvel({"resume"}).status, 0);
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
}

TEST(DaemonVideo, TheScreenSaverHoldsPlaybackWithNoTicksUntilItIsReset) {
    DaemonSession session;
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(start_playing(session, clip));

    ASSERT_EQ(run_on_display(session.display(), {"xset", "s", "activate"}).status, 0);
    ASSERT_TRUE(session.wait_for_log("Animation playback held: screen saver active")) << session.log();
    ASSERT_TRUE(settles(session.daemon_pid()));
    // Remembered so that the check after the quiet window can tell that no new pixmap was
    // published while playback was held.
    const auto pixmap = session.x_client().read_pixmap_property("_XROOTPMAP_ID");
    EXPECT_TRUE(a_window_without_ticks(session.daemon_pid(), 2s)) << "the held video used CPU";
    EXPECT_EQ(session.x_client().read_pixmap_property("_XROOTPMAP_ID"), pixmap);

    ASSERT_EQ(run_on_display(session.display(), {"xset", "s", "reset"}).status, 0);
    ASSERT_TRUE(session.wait_for_log("Animation playback resumed")) << session.log();
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
}

TEST(DaemonVideo, ATransitionEndsOnTheVideoWhichThenPlays) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Black is none of the clip's colours, so the start and the darker blends of the fade read as
    // -1 and cannot be mistaken for a segment.
    write_solid_png(session.home().file("black.png"), 8, 8, kBlack);
    ASSERT_EQ(session.orvel({"set", session.home().file("black.png")}).status, 0);
    const std::string clip = session.home().file("clip.webm");
    make_clip(clip, three_colours(vp9_encoder()));
    const auto set = session.orvel({"set", clip, "--transition", "fade", "--transition-duration", "300ms"});
    ASSERT_EQ(set.status, 0) << set.err << session.log();
    std::set<int> segments;
    for (int segment : segments_over(session, 10, 10, 2500ms)) segments.insert(segment);
    // Each count is 0 or 1 in a set, so 3 means that all three colours were seen. A -1 from the
    // fade is left out on purpose. The 2.5 s cover the 300 ms fade and more than one pass of 1.5
    // s.
    EXPECT_EQ(segments.count(0) + segments.count(1) + segments.count(2), 3u) << session.log();
}

TEST(DaemonVideo, AFadeOutOfTheVideoEndsOnTheStill) {
    DaemonSession session;
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(start_playing(session, clip));
    write_solid_png(session.home().file("black.png"), 8, 8, kBlack);
    const auto set = session.orvel(
        {"set", session.home().file("black.png"), "--transition", "fade", "--transition-duration", "300ms"});
    ASSERT_EQ(set.status, 0) << set.err << session.log();
    // Polled, since the command can return while the fade still runs. The still is a PNG, which
    // loses nothing, so the black has to be exact.
    EXPECT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 10, 10) == kBlack; }, 5s)) << session.log();
    EXPECT_FALSE(current(session)["animation_active"].get<bool>());
    // A single -1 means that black stayed; a video frame painted late would add 0, 1 or 2.
    EXPECT_EQ(segments_over(session, 10, 10, 500ms), (std::vector<int>{-1}));
}

TEST(DaemonVideo, ADownloadWhoseNameSaysNothingPlaysByItsContent) {
    DaemonSession session;
    HttpServer server;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string clip = session.home().file("clip.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    // The path has no file extension, so the name gives no hint that a video is behind it.
    server.route("/loop", read_file(clip), "video/mp4");
    const auto set = session.orvel({"set", server.url("/loop")});
    ASSERT_EQ(set.status, 0) << set.err << session.log();
    EXPECT_TRUE(session.wait_for_log("Video started: " + server.url("/loop"))) << session.log();
    // The source is told as the URL that was asked for, not as the place the download was stored.
    EXPECT_EQ(current(session)["source"], server.url("/loop"));
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
}

TEST(DaemonVideo, WithoutAnimationsAVideoShowsItsFirstFrameStill) {
    DaemonSession session;
    HttpServer server;
    session.write_config("[animation]\nenabled = false\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string clip = session.home().file("clip.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    server.route("/loop", read_file(clip), "video/mp4");
    write_solid_png(session.home().file("white.png"), 8, 8, Rgba{255, 255, 255, 255});
    // A file, and a download whose content alone says video.
    for (const std::string& source : {clip, server.url("/loop")}) {
        SCOPED_TRACE(source);
        // Both sources show the same red first frame. White in between makes sure that the red
        // read below comes from this round and is not left over from the one before.
        ASSERT_EQ(session.orvel({"set", session.home().file("white.png")}).status, 0);
        const auto set = session.orvel({"set", source});
        ASSERT_EQ(set.status, 0) << set.err << session.log();
        // Segment 0 is the clip's first colour. It is read once without waiting, so the frame has
        // to be up when `set` returns; the 800 ms watched below are longer than a segment, so a
        // clip that played would move on to lime.
        EXPECT_EQ(segment_of(root_pixel(session.x_client(), 10, 10)), 0);
        const nlohmann::json now = current(session);
        EXPECT_EQ(now["source"], source);
        EXPECT_FALSE(now["animation_active"].get<bool>());
        // It stays on the first frame.
        EXPECT_EQ(segments_over(session, 10, 10, 800ms), std::vector<int>{0});
    }
}

TEST(DaemonVideo, SetWithoutADaemonStartsOneToPlayTheVideo) {
    DaemonSession session;
    const std::string clip = session.home().file("clip.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    // No start_daemon comes before this: the command itself has to leave a daemon behind.
    const auto set = session.orvel({"set", clip});
    // Stopped however the test ends: it runs in the background on its own.
    const auto stop = [&] {
        // This daemon was started by `set`, so the pid file is how the test finds it. An empty
        // text sends no signal, since stoi would throw on it.
        const std::string pid = read_file(session.pid_path());
        if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        // The pid file disappearing is taken as the sign that the daemon has ended; the wait gives
        // up after 10 s.
        wait_until([&] { return !std::filesystem::exists(session.pid_path()); }, 10s);
    };
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("Started the daemon in the background (PID: "), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("a video plays only while its program runs"), std::string::npos) << set.out;
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
    stop();
}

TEST(DaemonVideo, ANewerSetSupersedesAVideoStillOpening) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string clip = session.home().file("clip.webm");
    make_clip(clip, three_colours(vp9_encoder()));
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    // Both requests go out at once; whichever the daemon reads second wins,
    // and the first is either superseded or shown and then replaced.
    auto video = std::async(std::launch::async, [&] { return session.orvel({"set", clip}); });
    // launch::async gives each command a thread of its own, so neither waits for the other's get()
    // and the two really compete.
    auto still = std::async(std::launch::async, [&] {
        return session.orvel({"set", session.home().file("blue.png")});
    });
    const ProcessResult first = video.get();
    const ProcessResult second = still.get();
    // Both may succeed, if the first was shown before the second was read. Any failure other than
    // being superseded is an error.
    EXPECT_TRUE(first.status == 0 || first.err.find("Superseded by a newer request") != std::string::npos) << first.err;
    EXPECT_TRUE(second.status == 0 || second.err.find("Superseded by a newer request") != std::string::npos)
        << second.err;
    // What shows is the winner's, and nothing the loser left plays on.
    const nlohmann::json now = current(session);
    // Which request won is left to timing, so the daemon is asked, and each outcome has its own
    // checks.
    if (now["source"] == clip) {
        EXPECT_TRUE(now["animation_active"].get<bool>());
        EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
    } else {
        EXPECT_EQ(now["source"], session.home().file("blue.png"));
        EXPECT_FALSE(now["animation_active"].get<bool>());
        // The blue still reads as segment 2, like the clip's own blue. One entry over 800 ms rules
        // out the clip, whose segments last 500 ms.
        EXPECT_EQ(segments_over(session, 10, 10, 800ms), (std::vector<int>{2}));
    }
}

TEST(DaemonVideo, TheRecordBringsTheVideoBackAtStart) {
    DaemonSession session;
    std::string clip;
    ASSERT_NO_FATAL_FAILURE(start_playing(session, clip));
    // Nothing is set after the restart, so the video that plays has to come from what the first
    // daemon recorded.
    session.stop_daemon();
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(session.wait_for_log("Video started: " + clip)) << session.log();
    EXPECT_GE(segments_over(session, 10, 10, 1500ms).size(), 2u);
}

// The source is made by a function, since it needs the running test's home or server. `message` is
// a part of the error text and not the whole of it.
struct BadInputCase {
    const char* name;
    // Makes the source in the session's home (or on the server) and names it.
    std::function<std::string(DaemonSession&, HttpServer&)> make;
    std::string message;
};

class EachBadVideo : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(EachBadVideo, FailsClearlyAndTheWallpaperStays) {
    DaemonSession session;
    HttpServer server;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    ASSERT_EQ(session.orvel({"set", session.home().file("blue.png")}).status, 0);

    // Made after blue is on screen, so the failed set has a wallpaper to leave alone. The checks
    // below want blue, no animation and a daemon that still runs.
    const std::string source = GetParam().make(session, server);
    const auto set = session.orvel({"set", source});
    EXPECT_NE(set.status, 0);
    EXPECT_NE(set.err.find(GetParam().message), std::string::npos) << set.err;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);
    EXPECT_FALSE(current(session)["animation_active"].get<bool>());
    EXPECT_TRUE(session.daemon_running());
}

std::string truncated(DaemonSession& session, HttpServer&) {
    const std::string clip = session.home().file("whole.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    const std::string bytes = read_file(clip);
    // Keeps the first third of the bytes, so the file begins like a real MP4 but lacks most of its
    // content.
    write_file(session.home().file("cut.mp4"), bytes.substr(0, bytes.size() / 3));
    return session.home().file("cut.mp4");
}

INSTANTIATE_TEST_SUITE_P(
    DaemonVideo, EachBadVideo,
    ::testing::Values(
        BadInputCase{"Truncated", truncated, "as a video"},
        BadInputCase{"RandomBytesUnderAVideoName",
                     [](DaemonSession& session, HttpServer&) {
                         std::string noise(4096, '\0');
                         // A fixed pattern and not a random one, so every run tests the same
                         // bytes: 0, then 7919 % 251 = 138, then 25, and so on, within 0 to 250.
                         for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
                         write_file(session.home().file("noise.mp4"), noise);
                         return session.home().file("noise.mp4");
                     },
                     "is no video: its content is no container the video decoder reads"},
        BadInputCase{"NoVideoStream",
                     [](DaemonSession& session, HttpServer&) {
                         const std::string path = session.home().file("sound.mkv");
                         // A proper container with half a second of sound and no picture, so the
                         // failure must be about the missing stream and not about the format.
                         run_ffmpeg(path, {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "flac"});
                         return path;
                     },
                     "video stream"},
        BadInputCase{"AUrlServingHtml",
                     [](DaemonSession&, HttpServer& server) {
                         // The address ends in .mp4 while the body is a web page, so the refusal
                         // has to come from the content.
                         server.route("/clip.mp4", "<html><body>Not here</body></html>", "text/html");
                         return server.url("/clip.mp4");
                     },
                     "is no video"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonVideo, AGifUnderAVideoNamePlaysAsTheGifItIs) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    // Renamed after writing, so the bytes stay a GIF under a video's name; the log line below has
    // to name the GIF and its three frames.
    std::filesystem::rename(gif, session.home().file("light.mp4"));
    ASSERT_EQ(session.orvel({"set", session.home().file("light.mp4")}).status, 0) << session.log();
    EXPECT_TRUE(session.wait_for_log("Animation loaded: 3 frames, 3.3 FPS (GIF)")) << session.log();
    EXPECT_GE(colours_over(session, 1500ms).size(), 2u);
}

TEST(DaemonVideoOutputs, AVideoOnOneOutputBesideAStillOnTheOther) {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
    auto server = XorgDummy::start();
    ASSERT_TRUE(server) << server.error().report();
    // DUMMY1 covers x 0 to 799 and DUMMY2 x 800 to 1439. The points read below are therefore the
    // middle of the first, (400, 300), and one inside the second, (1100, 200).
    ASSERT_TRUE((*server)->use_layout({{"DUMMY1", 800, 600, 0, 0}, {"DUMMY2", 640, 480, 800, 0}}));
    DaemonSession session((*server)->display());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    write_solid_png(session.home().file("white.png"), 8, 8, Rgba{255, 255, 255, 255});
    ASSERT_EQ(session.orvel({"set", session.home().file("white.png")}).status, 0);
    const std::string clip = session.home().file("clip.mp4");
    make_clip(clip, three_colours(h264_encoder()));
    const auto set = session.orvel({"set-monitor", "DUMMY1", clip});
    ASSERT_EQ(set.status, 0) << set.err << session.log();

    session.reconnect_client();
    std::set<int> on_video;
    std::set<Rgba> on_still;
    const auto until = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < until) {
        on_video.insert(segment_of(root_pixel(session.x_client(), 400, 300)));
        on_still.insert(root_pixel(session.x_client(), 1100, 200));
        std::this_thread::sleep_for(40ms);
    }
    // Exactly these three: a -1, such as the white shown before, fails too. The 2 s are longer
    // than one pass of 1.5 s, so each colour has its turn.
    EXPECT_EQ(on_video, (std::set<int>{0, 1, 2})) << session.log();
    // One colour in the set means that no reading on DUMMY2 ever differed while the video played
    // beside it.
    EXPECT_EQ(on_still, (std::set<Rgba>{Rgba{255, 255, 255, 255}}));
    const nlohmann::json now = current(session);
    EXPECT_TRUE(now["monitors"]["DUMMY1"]["position"].is_number()) << now.dump();
    EXPECT_FALSE(now["monitors"]["DUMMY2"]["animation"].get<bool>());
}

}  // namespace
}  // namespace orvel::testing
