// Changes of picture through a transition, on a real X server: what the
// root shows during the transition, and exactly the new picture after it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The colours the root shows at (x, y) until `until` holds or 5 s pass.
std::set<Rgba> colours_until(DaemonSession& session, std::uint32_t x, std::uint32_t y,
                             const std::function<bool(Rgba)>& until) {
    std::set<Rgba> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Rgba colour = root_pixel(session.x_client(), x, y);
        seen.insert(colour);
        if (until(colour)) break;
        std::this_thread::sleep_for(10ms);
    }
    return seen;
}

class DaemonTransition : public ::testing::Test {
protected:
    void SetUp() override {
        write_solid_png(session_.home().file("red.png"), 8, 8, kRed);
        write_solid_png(session_.home().file("blue.png"), 8, 8, kBlue);
        ASSERT_TRUE(session_.start_daemon()) << session_.log();
        ASSERT_EQ(session_.orvel({"set", session_.home().file("red.png")}).status, 0);
    }

    DaemonSession session_;
};

TEST_F(DaemonTransition, FadePassesThroughMixedColoursAndEndsExactlyOnTheNewPicture) {
    const ProcessResult set = session_.orvel(
        {"set", session_.home().file("blue.png"), "--transition", "fade", "--transition-duration", "800ms"});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::set<Rgba> seen = colours_until(session_, 4, 4, [](Rgba colour) { return colour == kBlue; });
    EXPECT_TRUE(seen.contains(kBlue));
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return colour[0] > 30 && colour[2] > 30; }))
        << "no step between red and blue was seen";
    EXPECT_EQ(root_pixel(session_.x_client(), 60, 44), kBlue);
}

TEST_F(DaemonTransition, WipeShowsTheNewPictureOnOneSideFirst) {
    ASSERT_EQ(session_.orvel({"set", session_.home().file("blue.png"), "--transition", "wipe:left",
                              "--transition-duration", "800ms"})
                  .status,
              0);
    // The right edge turns blue while the left one is still red.
    bool split = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!split && std::chrono::steady_clock::now() < deadline) {
        split = root_pixel(session_.x_client(), 62, 20) == kBlue && root_pixel(session_.x_client(), 1, 20) == kRed;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(split);
    colours_until(session_, 1, 20, [](Rgba colour) { return colour == kBlue; });
    EXPECT_EQ(root_pixel(session_.x_client(), 1, 20), kBlue);
}

TEST_F(DaemonTransition, ANewChangeDuringATransitionStartsFromWhatIsOnScreen) {
    write_solid_png(session_.home().file("green.png"), 8, 8, kGreen);
    ASSERT_EQ(session_.orvel({"set", session_.home().file("blue.png"), "--transition", "fade",
                              "--transition-duration", "3s"})
                  .status,
              0);
    ASSERT_EQ(session_.orvel({"set", session_.home().file("green.png")}).status, 0);
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);  // the old transition went with it
}

TEST(DaemonTransitionConfigured, TheConfiguredTransitionAppliesToPlaylistSteps) {
    DaemonSession session;
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kBlue);
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml",
               "[transition]\nkind = \"fade\"\nduration = \"800ms\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    colours_until(session, 4, 4, [](Rgba colour) { return colour == kRed; });
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    const std::set<Rgba> seen = colours_until(session, 4, 4, [](Rgba colour) { return colour == kBlue; });
    EXPECT_TRUE(seen.contains(kBlue));
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return colour[0] > 30 && colour[2] > 30; }));
    // A step's own choice wins: none is instant.
    ASSERT_EQ(session.orvel({"prev", "--transition", "none"}).status, 0);
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
}

TEST(DaemonTransitionMonitors, OneMonitorsTransitionLeavesTheOtherAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
    auto server = XorgDummy::start();
    ASSERT_TRUE(server) << server.error().report();
    auto xorg = std::move(*server);
    ASSERT_TRUE(xorg->add_monitor("DUMMY1", 640, 480, 0, 0));
    ASSERT_TRUE(xorg->add_monitor("DUMMY2", 640, 480, 640, 0));
    ASSERT_TRUE(xorg->remove_monitor("DUMMY0"));
    DaemonSession session(xorg->display());
    write_solid_png(session.home().file("red.png"), 16, 16, kRed);
    write_solid_png(session.home().file("blue.png"), 16, 16, kBlue);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);
    session.reconnect_client();
    ASSERT_EQ(session.orvel({"set-monitor", "DUMMY2", session.home().file("blue.png"), "--transition", "wipe:left",
                             "--transition-duration", "800ms"})
                  .status,
              0);
    // Halfway the right monitor is split, and the left one never changes.
    bool split = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && root_pixel(session.x_client(), 641, 240) != kBlue) {
        split = split || (root_pixel(session.x_client(), 1270, 240) == kBlue &&
                          root_pixel(session.x_client(), 645, 240) == kRed);
        EXPECT_EQ(root_pixel(session.x_client(), 600, 240), kRed);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(split);
    EXPECT_EQ(root_pixel(session.x_client(), 641, 240), kBlue);
    EXPECT_EQ(root_pixel(session.x_client(), 600, 240), kRed);
}

}  // namespace
}  // namespace orvel::testing
