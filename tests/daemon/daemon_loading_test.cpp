/*
 * Drives a running daemon while pictures and animations are still loading off its event loop, and
 * checks that requests are answered, that a later set wins over one in flight, and that SIGTERM
 * ends the work. A local HTTP server with a delayed reply holds a load open, a background thread
 * runs the client that waits for it, and a line in the daemon's log tells when the next request
 * may go out. Results are read from root window pixels, from the clients' exit status and error
 * text, and from the log. The parameterised races at the end repeat this pattern over a table of
 * request orders on two outputs.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"
#include "support/dummy_outputs.hpp"
#include "support/http_server.hpp"
#include "support/image_fixtures.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// A picture whose download stalls before the first byte.
struct StalledPicture {
    // Declared before url, because members are initialised in this order and url is built from the
    // running server.
    HttpServer server;
    std::string url;

    // The stall is the last field of the reply, so the client is held for that long before the
    // small one-colour picture arrives. The route is added in the body, before the url can be
    // handed to any command.
    StalledPicture(Rgba colour, std::chrono::milliseconds stall) : url(server.url("/slow.png")) {
        const Bytes png = encode_png(solid_image(8, 8, colour));
        server.route("/slow.png", HttpServer::Reply{200, std::string(png.begin(), png.end()), {}, stall});
    }
};

// An animation that takes seconds to decode: `count` frames over a large
// canvas, red, green and blue in turn, each a tenth of a second. The frames
// are written once and repeated, so the file is made quickly.
std::string write_long_gif(const std::string& path, std::size_t count) {
    // A frame is a million pixels, so the 400 frames the tests ask for make 400 million pixels to
    // decode. That is what keeps the decoder busy while the tests look.
    constexpr std::uint16_t kSide = 1000;
    const Palette palette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    std::vector<AnimatedGifFrame> frames;
    // The index picks the palette entry, so the frames are red, green and blue in that order. The
    // delay of 10 is in hundredths of a second, as GIF counts it.
    for (std::uint8_t index = 0; index < 3; ++index) frames.push_back(solid_gif_frame(0, 0, kSide, kSide, index, 10));
    // The same animation is encoded with three, two and one frames, so that the difference between
    // two neighbouring files is exactly one frame's blocks.
    const Bytes three = encode_animated_gif(kSide, kSide, palette, frames);
    frames.pop_back();
    const Bytes two = encode_animated_gif(kSide, kSide, palette, frames);
    frames.pop_back();
    const Bytes one = encode_animated_gif(kSide, kSide, palette, frames);
    // Each frame's blocks lie between the shorter file's end and the
    // trailer byte.
    const Bytes green(two.begin() + static_cast<long>(one.size() - 1), two.end() - 1);
    // With sizes of 100 bytes for one and 150 for two, green is bytes 99 to 148 of two: it starts
    // where the trailer of one stood and stops before its own. Blue is cut from three in the same
    // way.
    const Bytes blue(three.begin() + static_cast<long>(two.size() - 1), three.end() - 1);
    // No shorter file exists to subtract for red, so its length is taken from green and counted
    // back from the trailer of one. In the example above that is bytes 49 to 98. This relies on
    // solid frames of one size encoding to the same number of bytes.
    const Bytes red(one.begin() + static_cast<long>(one.size() - 1 - green.size()), one.end() - 1);
    // The base holds the header, the palette and the first red frame without the trailer, which is
    // why the loop starts at 1.
    std::string file(one.begin(), one.end() - 1);
    for (std::size_t i = 1; i < count; ++i) {
        // Index 1 is green, 2 is blue and 3 is red again; with a count of 400 the last index is
        // 399, a red frame.
        const Bytes& frame = i % 3 == 1 ? green : i % 3 == 2 ? blue : red;
        file.append(frame.begin(), frame.end());
    }
    file.push_back(0x3B);  // the trailer
    write_file(path, file);
    return path;
}

// A command run in the background, as a key binding would.
struct Background {
    // A plain object written by the thread, so it may be read only after the join. A test that
    // wants to look earlier reads done instead, which is atomic.
    ProcessResult result;
    std::atomic<bool> done = false;
    // Declared last so that result and done exist before the thread starts writing to them.
    std::thread thread;

    // The thread keeps this and a reference to the session, so the object must stay where it is
    // and the session must outlive it. The arguments are moved into the thread and need no such
    // care.
    Background(DaemonSession& session, std::vector<std::string> arguments)
        : thread([this, &session, arguments = std::move(arguments)] {
              result = session.orvel(arguments);
              done = true;
          }) {}
    // A failed ASSERT returns from the test before wait is called. Destroying a thread that is
    // still joinable would end the whole process, so it is joined here.
    ~Background() {
        if (thread.joinable()) thread.join();
    }
    // Call it once: a second join on the same thread throws. The reference returned lives as long
    // as this object.
    const ProcessResult& wait() {
        thread.join();
        return result;
    }
};

// The picture is held back for three seconds, and a status and a query are sent within that time.
// Both must succeed while the set is still pending.
TEST(DaemonLoading, RequestsAreAnsweredWhileAPictureDownloads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    StalledPicture slow(kGreen, 3000ms);
    // Declared after the session and the server, so on an early return it is destroyed first and
    // its thread is joined while both are still there.
    Background set(session, {"set", slow.url});
    // The line shows that the load has begun. Without this wait the questions could reach the
    // daemon before the set and prove nothing.
    ASSERT_TRUE(session.wait_for_log("Loading " + slow.url + " off the event loop")) << session.log();

    for (const char* question : {"status", "query"}) {
        auto answer =
            question == std::string("query") ? session.orvel({"query", "current"}) : session.orvel({question});
        EXPECT_EQ(answer.status, 0) << answer.err;
    }
    // Holds only if both answers came within the 3000 ms stall; a daemon that downloaded on its
    // event loop would have finished the set first.
    EXPECT_FALSE(set.done) << "the answers waited for the download";

    // The set is answered once its picture is on screen.
    const auto& done = set.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);
}

// The first set is held in its download while a second, from a local file, is made and answered.
// The first client must then fail with the message for a superseded request, for a still picture
// and for an animation alike.
TEST(DaemonLoading, NewerRequestSupersedesOneStillLoading) {
    // A still picture, and an animation (red, green, blue) in its place.
    for (const bool animate : {false, true}) {
        SCOPED_TRACE(animate ? "animation" : "still");
        DaemonSession session;
        ASSERT_TRUE(session.start_daemon()) << session.log();
        HttpServer server;
        const std::string url = server.url(animate ? "/slow.gif" : "/slow.png");
        const Bytes png = encode_png(solid_image(8, 8, kRed));
        // The route takes the body as text, so the animation is written to the session's home and
        // read back.
        const std::string body = animate ? read_file(write_traffic_light_gif(session.home().file("light.gif")))
                                         : std::string(png.begin(), png.end());
        server.route(animate ? "/slow.gif" : "/slow.png", HttpServer::Reply{200, body, {}, 1500ms});
        std::vector<std::string> first_arguments{"set", url};
        if (animate) first_arguments.push_back("--animate");
        Background first(session, first_arguments);
        ASSERT_TRUE(session.wait_for_log(animate ? "Loading animation " + url + " off the event loop"
                                                 : "Loading " + url + " off the event loop"))
            << session.log();

        write_solid_png(session.home().file("black.png"), 8, 8, kBlack);
        // Run in the foreground: its answer means that black is on screen before the watch for the
        // old picture begins.
        auto second = session.orvel({"set", session.home().file("black.png")});
        ASSERT_EQ(second.status, 0) << second.err;
        const auto& superseded = first.wait();
        EXPECT_EQ(superseded.status, 1);
        EXPECT_EQ(superseded.err, "Error: Daemon error: Superseded by a newer request\n");

        // The old picture never shows, not even once its download would be done.
        EXPECT_EQ(colours_over(session, 2500ms), std::set<Rgba>{kBlack});
        // Covers the animated pass, where a late load could leave an animation running even though
        // the samples above saw just black.
        EXPECT_FALSE(animation_active(session));
    }
}

// The log is searched for the end of the decode both after the set and after a status, so the file
// must take longer to decode than those two client runs. That is the reason for its 400 large
// frames.
TEST(DaemonLoading, AnimationShowsItsFirstFramesWhileTheRestDecode) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_long_gif(session.home().file("long.gif"), 400);

    // The reply comes once the first frame is on screen, long before the
    // last is decoded.
    auto set = session.orvel({"set", gif, "--animate"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(session.log().find("Animation started: " + gif), std::string::npos);
    EXPECT_EQ(session.log().find("Animation loaded"), std::string::npos) << session.log();
    EXPECT_TRUE(animation_active(session));
    EXPECT_EQ(session.orvel({"status"}).status, 0);
    EXPECT_EQ(session.log().find("Animation loaded"), std::string::npos) << "the decode ended before status answered";

    // Frames follow in their order, never one twice out of it: red, green,
    // blue, red...
    const std::set<Rgba> traffic{kRed, kGreen, kBlue};
    // Holds the changes of colour, not the samples: ten looks at a red frame add one entry.
    std::vector<Rgba> sequence;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    // Looking about every 10 ms at frames of 100 ms leaves several samples for each frame, so a
    // skipped colour points to the daemon and not to the sampling.
    while (std::chrono::steady_clock::now() < until) {
        const Rgba colour = root_pixel(session.x_client(), 4, 4);
        if (sequence.empty() || sequence.back() != colour) sequence.push_back(colour);
        std::this_thread::sleep_for(10ms);
    }
    // Fewer than three entries would leave the order below almost untested.
    ASSERT_GE(sequence.size(), 3u);
    // Whatever is neither red nor green maps to red, so a stray colour is not caught here but by
    // the check against the set of three.
    const auto next_of = [](Rgba colour) { return colour == kRed ? kGreen : colour == kGreen ? kBlue : kRed; };
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        EXPECT_TRUE(traffic.contains(sequence[i]));
        if (i > 0) {
            EXPECT_EQ(sequence[i], next_of(sequence[i - 1])) << "at change " << i;
        }
    }
}

// The set must still succeed, as its answer depends on the first frame and not on the whole file.
// The two intact frames then go on playing as a shorter loop.
TEST(DaemonLoading, DamageAfterTheSecondFrameShortensTheAnimation) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    std::string gif = read_file(write_traffic_light_gif(session.home().file("light.gif")));
    // The file ends inside the third frame's image data.
    gif.resize(gif.size() - 4);
    write_file(session.home().file("damaged.gif"), gif);

    ASSERT_EQ(session.orvel({"set", session.home().file("damaged.gif"), "--animate"}).status, 0);
    ASSERT_TRUE(session.wait_for_log("Animation stopped loading after 2 frames")) << session.log();
    EXPECT_TRUE(animation_active(session));
    // Blue belongs to the cut frame and must not appear. The outer parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(colours_over(session, 1500ms), (std::set<Rgba>{kRed, kGreen}));
}

TEST(DaemonLoading, SigtermDuringADecodeEndsTheDaemonWithinASecond) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_long_gif(session.home().file("long.gif"), 400);
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);
    // The precondition of the test: had the decode already ended, the signal would meet an idle
    // daemon and the time limit would show nothing.
    ASSERT_EQ(session.log().find("Animation loaded"), std::string::npos) << session.log();

    ::kill(session.daemon_pid(), SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !session.daemon_running(); }, 1s)) << session.log();
    // The decode has to be given up, not run to its end before the exit.
    EXPECT_EQ(session.log().find("Animation loaded"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(session.socket_path()));
    EXPECT_FALSE(std::filesystem::exists(session.pid_path()));
}

// The old animation must keep moving until the new picture is ready, and must be gone once the set
// is answered.
TEST(DaemonLoading, AnimationPlaysOnWhileTheNextPictureLoads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);

    StalledPicture slow(kBlack, 2000ms);
    Background set(session, {"set", slow.url});
    ASSERT_TRUE(session.wait_for_log("Loading " + slow.url + " off the event loop")) << session.log();
    // The 1200 ms of watching fall within the 2000 ms stall, so the colours seen come from the old
    // animation during the download.
    EXPECT_GE(colours_over(session, 1200ms).size(), 2u);
    EXPECT_FALSE(set.done);

    EXPECT_EQ(set.wait().status, 0);
    EXPECT_FALSE(animation_active(session));
    EXPECT_EQ(colours_over(session, 600ms), std::set<Rgba>{kBlack});
}

// The same holds when the load is for a single monitor: the daemon composes the screen off its
// event loop while the running animation advances.
TEST(DaemonLoading, AnimationAdvancesWhileAMonitorPictureLoads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);

    const auto monitors = nlohmann::json::parse(session.raw_request("{\"command\":\"query_monitors\"}\n"));
    // The name is asked of the daemon, since this display's output is not named by the test. The
    // set-monitor command needs it exactly.
    const std::string monitor = monitors["data"]["monitors"][0]["name"].get<std::string>();
    StalledPicture slow(kBlack, 2000ms);
    Background set(session, {"set-monitor", monitor, slow.url});
    ASSERT_TRUE(session.wait_for_log("Composing 1 monitors off the event loop")) << session.log();
    EXPECT_GE(colours_over(session, 1200ms).size(), 2u);
    EXPECT_EQ(session.orvel({"status"}).status, 0);
    EXPECT_FALSE(set.done) << "the answers waited for the download";
    EXPECT_EQ(set.wait().status, 0) << session.log();
    EXPECT_NE(session.log().find("Set wallpaper for monitor " + monitor + ": " + slow.url), std::string::npos);
}

// Requests that race on two outputs side by side: whatever was asked last is
// what both show and what query current names. "SLOW" stands for a red
// picture whose download stalls, so that it is still loading when the
// requests after it come.
struct RaceRequest {
    // "SLOW" and words ending in ".png" are turned into a URL or a path when the request is sent;
    // other words pass unchanged.
    std::vector<std::string> arguments;
    // What the daemon logs once it has the request, before the next is sent.
    std::string received;
    // Whether this client is expected to fail with status 1 because a later request replaced its
    // own.
    bool superseded = false;
};

struct RaceCase {
    // Also becomes the suffix of the test's name, so it may hold only characters that gtest
    // accepts there.
    const char* name;
    std::vector<RaceRequest> requests;
    Rgba left;
    Rgba right;
    // The whole-screen picture that query current must name, written like the arguments and
    // resolved in the same way.
    std::string source;
    // The outputs with a picture of their own in query current; the others
    // show `source`.
    std::map<std::string, std::string> monitors;
};

// Found by gtest through the argument's type, so it has to stay in the same namespace as RaceCase.
// It prints the case's name where gtest would otherwise dump bytes.
void PrintTo(const RaceCase& race, std::ostream* out) { *out << race.name; }

class DaemonLoadingRace : public OnDummyOutputs<::testing::TestWithParam<RaceCase>> {
protected:
    void SetUp() override {
        start_outputs({{"DUMMY1", 640, 480, 0, 0}, {"DUMMY2", 640, 480, 640, 0}});
        // start_outputs may leave no session behind, and the lines below dereference it.
        if (!session_) return;
        write_solid_png(session_->home().file("green.png"), 16, 16, kGreen);
        write_solid_png(session_->home().file("blue.png"), 16, 16, kBlue);
    }

    // A name of the case as the session knows it.
    std::string resolve(const std::string& name) const {
        return name == "SLOW" ? slow_.url : session_->home().file(name);
    }

    // The pair of colours the two outputs showed, looked at every 40 ms or
    // so for `period`.
    std::set<std::pair<Rgba, Rgba>> shown_over(std::chrono::milliseconds period) {
        std::set<std::pair<Rgba, Rgba>> seen;
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            // These are the centres of the two outputs: 320 is half of 640, and 960 is 640 plus
            // 320. The pixels are read one after the other, so a change between the two reads
            // shows up as a mixed pair.
            seen.emplace(root_pixel(session_->x_client(), 320, 240), root_pixel(session_->x_client(), 960, 240));
            std::this_thread::sleep_for(40ms);
        }
        return seen;
    }

    // A member of the fixture, so the server is up before the test sends its first request and
    // outlives the client threads the test body holds.
    StalledPicture slow_{kRed, 1500ms};
};

// Requests go out in the order of the table, each one after the daemon has logged the one before.
// All clients are then collected, and the screen and query current are compared with the expected
// end state.
TEST_P(DaemonLoadingRace, TheLastRequestIsWhatShows) {
    const RaceCase& race = GetParam();
    ASSERT_TRUE(session_->start_daemon()) << session_->log();
    // Held by pointer, because a Background can be neither copied nor moved when the vector grows.
    std::vector<std::unique_ptr<Background>> clients;
    for (const RaceRequest& request : race.requests) {
        std::vector<std::string> arguments;
        for (const std::string& argument : request.arguments)
            arguments.push_back(argument == "SLOW" || argument.ends_with(".png") ? resolve(argument) : argument);
        clients.push_back(std::make_unique<Background>(*session_, arguments));
        std::string received = request.received;
        // The log names the real address, so the placeholder in the expected line is replaced with
        // it.
        if (const auto slow = received.find("SLOW"); slow != std::string::npos) received.replace(slow, 4, slow_.url);
        // An empty text means there is no line to wait for; the table uses it where no further
        // request follows.
        if (!received.empty()) {
            ASSERT_TRUE(session_->wait_for_log(received)) << session_->log();
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const ProcessResult& answer = clients[i]->wait();
        if (race.requests[i].superseded) {
            EXPECT_EQ(answer.status, 1) << "request " << i;
            // Only the end is compared, since set and set-monitor put different words before the
            // reason.
            EXPECT_TRUE(answer.err.ends_with(": Superseded by a newer request\n"))
                << "request " << i << ": " << answer.err;
        } else {
            EXPECT_EQ(answer.status, 0) << "request " << i << ": " << answer.err;
        }
    }
    // Nothing loaded before shows up later, not even once the stalled
    // download would be done.
    EXPECT_EQ(shown_over(2000ms), (std::set<std::pair<Rgba, Rgba>>{{race.left, race.right}}));

    // Asked after all clients have been answered and the screen was watched, so it reports the
    // settled state.
    const auto current = nlohmann::json::parse(session_->orvel({"query", "current"}).out, nullptr, false);
    EXPECT_EQ(current["source"], resolve(race.source)) << current.dump();
    // Every output is listed; one a later whole-screen set covered shows
    // its picture, not the one it had of its own before.
    for (const std::string monitor : {"DUMMY1", "DUMMY2"}) {
        const auto own = race.monitors.find(monitor);
        const bool has_own = own != race.monitors.end();
        EXPECT_EQ(current["monitors"][monitor]["source"], resolve(has_own ? own->second : race.source))
            << current.dump();
        EXPECT_EQ(current["monitors"][monitor]["own"], has_own) << current.dump();
    }
}

// A set for the whole screen replaces everything still loading, while one for a monitor is laid
// over a whole-screen load. In TwoMonitorsThenScreen the first two clients therefore fail and both
// outputs turn blue. In ScreenThenTwoMonitors all three succeed: the outputs end blue and green,
// and the slow picture is still named as the source of the whole screen.
INSTANTIATE_TEST_SUITE_P(
    Orders, DaemonLoadingRace,
    ::testing::Values(RaceCase{"MonitorThenScreen",
                               {{{"set-monitor", "DUMMY1", "SLOW"}, "Composing 2 monitors off the event loop", true},
                                {{"set", "blue.png"}, "", false}},
                               kBlue,
                               kBlue,
                               "blue.png",
                               {}},
                      RaceCase{"ScreenThenMonitor",
                               {{{"set", "SLOW"}, "Loading SLOW off the event loop", false},
                                {{"set-monitor", "DUMMY1", "blue.png"}, "", false}},
                               kBlue,
                               kRed,
                               "SLOW",
                               {{"DUMMY1", "blue.png"}}},
                      RaceCase{"TwoMonitorsThenScreen",
                               {{{"set-monitor", "DUMMY1", "SLOW"}, "Composing 2 monitors off the event loop", true},
                                {{"set-monitor", "DUMMY2", "green.png"}, "The picture for DUMMY2 waits", true},
                                {{"set", "blue.png"}, "", false}},
                               kBlue,
                               kBlue,
                               "blue.png",
                               {}},
                      RaceCase{"ScreenThenTwoMonitors",
                               {{{"set", "SLOW"}, "Loading SLOW off the event loop", false},
                                {{"set-monitor", "DUMMY1", "blue.png"}, "The picture for DUMMY1 waits", false},
                                {{"set-monitor", "DUMMY2", "green.png"}, "The picture for DUMMY2 waits", false}},
                               kBlue,
                               kGreen,
                               "SLOW",
                               {{"DUMMY1", "blue.png"}, {"DUMMY2", "green.png"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::testing
