#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// A picture whose download stalls before the first byte.
struct StalledPicture {
    HttpServer server;
    std::string url;

    StalledPicture(Rgba colour, std::chrono::milliseconds stall) : url(server.url("/slow.png")) {
        const Bytes png = encode_png(solid_image(8, 8, colour));
        server.route("/slow.png", HttpServer::Reply{200, std::string(png.begin(), png.end()), {}, stall});
    }
};

// A command run in the background, as a key binding would.
struct Background {
    ProcessResult result;
    std::atomic<bool> done = false;
    std::thread thread;

    Background(DaemonSession& session, std::vector<std::string> arguments)
        : thread([this, &session, arguments = std::move(arguments)] {
              result = session.orvel(arguments);
              done = true;
          }) {}
    ~Background() {
        if (thread.joinable()) thread.join();
    }
    const ProcessResult& wait() {
        thread.join();
        return result;
    }
};

TEST(DaemonLoading, RequestsAreAnsweredWhileAPictureDownloads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    StalledPicture slow(kGreen, 3000ms);
    Background set(session, {"set", slow.url});
    ASSERT_TRUE(session.wait_for_log("Loading " + slow.url + " off the event loop")) << session.log();

    for (const char* question : {"status", "query"}) {
        auto answer = question == std::string("query") ? session.orvel({"query", "current"}) : session.orvel({question});
        EXPECT_EQ(answer.status, 0) << answer.err;
    }
    EXPECT_FALSE(set.done) << "the answers waited for the download";

    // The set is answered once its picture is on screen.
    const auto& done = set.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);
}

TEST(DaemonLoading, NewerRequestSupersedesOneStillLoading) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    StalledPicture slow(kRed, 1500ms);
    Background first(session, {"set", slow.url});
    ASSERT_TRUE(session.wait_for_log("Loading " + slow.url + " off the event loop")) << session.log();

    write_solid_png(session.home().file("green.png"), 8, 8, kGreen);
    auto second = session.orvel({"set", session.home().file("green.png")});
    ASSERT_EQ(second.status, 0) << second.err;
    const auto& superseded = first.wait();
    EXPECT_EQ(superseded.status, 1);
    EXPECT_EQ(superseded.err, "Error: Daemon error: Superseded by a newer request\n");

    // The old picture never shows, not even once its download would be done.
    EXPECT_EQ(colours_over(session, 2500ms), std::set<Rgba>{kGreen});
}

TEST(DaemonLoading, AnimationPlaysOnWhileTheNextPictureLoads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);

    StalledPicture slow(kBlack, 2000ms);
    Background set(session, {"set", slow.url});
    ASSERT_TRUE(session.wait_for_log("Loading " + slow.url + " off the event loop")) << session.log();
    EXPECT_GE(colours_over(session, 1200ms).size(), 2u);
    EXPECT_FALSE(set.done);

    EXPECT_EQ(set.wait().status, 0);
    EXPECT_FALSE(animation_active(session));
    EXPECT_EQ(colours_over(session, 600ms), std::set<Rgba>{kBlack});
}

}  // namespace
}  // namespace orvel::testing
