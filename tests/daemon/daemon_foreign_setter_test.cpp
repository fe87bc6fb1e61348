/*
 * Checks that the daemon leaves the root background alone once another program has replaced it,
 * and draws again when a command asks for a picture. Each scenario runs its own DaemonSession,
 * brings the daemon to a known picture, lets a foreign setter act on the same display, and then
 * judges by pixels read from the root window and by phrases counted in the daemon's log. Log waits
 * come before the pixel checks, because the daemon must have noticed the other program before its
 * silence means anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/foreign_setter.hpp"
#include "support/window_manager.hpp"

#include <nlohmann/json.hpp>

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr Rgba kMagenta{255, 0, 255, 255};
// Matched as a substring of the daemon's log, so it has to follow the wording of that message.
constexpr std::string_view kStandingAside = "Background replaced by another program";

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Whatever the daemon was doing, another program's background is left on
// screen, untouched, until the user asks the daemon for something.
struct StandAsideCase {
    const char* what;
    // Starts the daemon drawing; returns the log line of one drawing step.
    std::string (*start_drawing)(DaemonSession&);
    // May write files first; returns the orvel arguments that make the daemon draw again.
    std::vector<std::string> (*take_back)(DaemonSession&);
};

const StandAsideCase kStandAsideCases[] = {
    {"an animation",
     [](DaemonSession& session) {
         const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
         EXPECT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);
         return std::string("Animation started");
     },
     [](DaemonSession& session) {
         write_solid_png(session.home().file("black.png"), 8, 8, kBlack);
         return std::vector<std::string>{"set", session.home().file("black.png")};
     }},
    {"a slideshow",
     [](DaemonSession& session) {
         const std::string folder = session.home().file("walls");
         std::filesystem::create_directories(folder);
         write_solid_png(folder + "/a.png", 8, 8, kRed);
         write_solid_png(folder + "/b.png", 8, 8, kGreen);
         // One second is shorter than both watching periods in the test, 1200ms and 1500ms, so a
         // running slideshow takes at least one step in each.
         EXPECT_EQ(session.orvel({"set", folder, "--interval", "1s"}).status, 0);
         EXPECT_TRUE(session.wait_for_log("Slideshow [", 5s));
         return std::string("Slideshow [");
     },
     [](DaemonSession&) { return std::vector<std::string>{"next"}; }},
};

TEST(DaemonForeignSetter, AnotherProgramsBackgroundIsLeftAloneUntilTheNextCommand) {
    // The session lives inside the loop, so each case counts phrases in a fresh log. A failed
    // ASSERT ends the whole test, including the cases still to come.
    for (const auto& test : kStandAsideCases) {
        SCOPED_TRACE(test.what);
        DaemonSession session;
        ASSERT_TRUE(session.start_daemon()) << session.log();
        const std::string step = test.start_drawing(session);
        // Its own changes of the root pixmap are not somebody else's.
        EXPECT_GE(colours_over(session, 1200ms).size(), 2u);
        EXPECT_EQ(session.log().find(kStandingAside), std::string::npos) << session.log();

        ASSERT_TRUE(set_background_like_an_old_setter(session.display(), kMagenta, false));
        ASSERT_TRUE(session.wait_for_log(std::string(kStandingAside))) << session.log();
        // Counted after the daemon has reported the foreign background, so steps drawn before that
        // moment are in the baseline and a later one makes the second count larger.
        const std::size_t steps = occurrences(session.log(), step);
        EXPECT_EQ(colours_over(session, 1500ms), std::set<Rgba>{kMagenta});
        EXPECT_EQ(occurrences(session.log(), step), steps);
        EXPECT_EQ(session.orvel({"status"}).status, 0);  // a question changes nothing
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kMagenta);

        auto taken_back = session.orvel(test.take_back(session));
        ASSERT_EQ(taken_back.status, 0) << taken_back.err;
        EXPECT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) != kMagenta; }, 5s));
        // Still one report: the daemon's own drawing after the take-back must not be mistaken for
        // another foreign change.
        EXPECT_EQ(occurrences(session.log(), kStandingAside), 1u) << session.log();
    }
}

// A setter that kills the owner of the old picture ends the daemon's X
// connection; the daemon comes back, finds the other program's picture and
// does not draw over it.
TEST(DaemonForeignSetter, SetterThatKillsTheDaemonsConnectionIsNotFought) {
    DaemonSession session;
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    // Red comes from the configuration without any command, so after the reconnect the daemon has
    // a picture of its own that it could draw. Magenta staying on screen shows that it held back.
    write_file(session.config_dir() + "/orvel/config.toml", "[default]\nsource = \"~/red.png\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) == kRed; }, 5s));

    ASSERT_TRUE(set_background_like_an_old_setter(session.display(), kMagenta, true));
    ASSERT_TRUE(session.wait_for_log("Reconnected to X11", 15s)) << session.log();
    ASSERT_TRUE(session.wait_for_log(std::string(kStandingAside))) << session.log();
    EXPECT_EQ(colours_over(session, 1500ms), std::set<Rgba>{kMagenta});

    ASSERT_EQ(session.orvel({"set", session.home().file("blue.png")}).status, 0);
    // Read once without waiting, so blue must already be on the root window when the set command
    // returns.
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);
}

// xwallpaper paints its picture into the pixmap _XROOTPMAP_ID names and
// names it again. Whatever the daemon keeps for showing again must not be
// that pixmap: the next set and the next workspace switch show their own
// pictures, not xwallpaper's.
TEST(DaemonForeignSetter, XwallpaperDrawingIntoTheDaemonsPixmapChangesNoKeptScreen) {
    DaemonSession session;
    const std::string red = session.home().file("red.png");
    const std::string green = session.home().file("green.png");
    write_solid_png(red, 8, 8, kRed);
    write_solid_png(green, 8, 8, kGreen);
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    // Workspace ids in the configuration count from 1 while wmctrl counts desktops from 0, so id 2
    // is the desktop reached by switch_to(1, ...).
    session.write_config("[[workspaces]]\nid = 2\nsource = \"~/blue.png\"\n");
    auto started = WindowManager::start(WindowManagerKind::Openbox, session.display());
    ASSERT_TRUE(started) << started.error().report();
    const std::unique_ptr<WindowManager> openbox = std::move(*started);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // An ASSERT in a lambda returns from the lambda alone; the test itself goes on after a failed
    // switch.
    const auto switch_to = [&](std::uint32_t desktop, Rgba colour) {
        ASSERT_EQ(run_on_display(session.display(), {"wmctrl", "-s", std::to_string(desktop)}).status, 0);
        EXPECT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) == colour; }, 5s))
            << "desktop " << desktop << "\n"
            << session.log();
    };
    const auto xwallpaper_draws_green = [&] {
        // Taken before xwallpaper runs, because the second round must wait for a new line and not
        // be satisfied by the one from the first round.
        const std::size_t drawn = occurrences(session.log(), "Another program drew into the wallpaper's pixmap");
        const auto result = run_on_display(session.display(), {"xwallpaper", "--zoom", green});
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) == kGreen; }, 5s));
        EXPECT_TRUE(wait_until(
            [&] { return occurrences(session.log(), "Another program drew into the wallpaper's pixmap") > drawn; }, 5s))
            << session.log();
    };

    ASSERT_EQ(session.orvel({"set", red}).status, 0);
    // Visiting both desktops once puts red and blue among the screens the daemon may keep, before
    // xwallpaper paints over one.
    switch_to(1, kBlue);
    switch_to(0, kRed);
    xwallpaper_draws_green();
    const auto current = session.orvel({"query", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(nlohmann::json::parse(current.out, nullptr, false).value("set_by_another_program", false), true)
        << current.out;
    // Red was shown before, so it comes from the kept screens.
    const auto set = session.orvel({"set", red});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("Wallpaper set via daemon"), std::string::npos) << set.out;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);

    // The same check for a workspace picture: green is painted while blue is showing, then the
    // desktop is left and entered again. Had the daemon kept the painted pixmap for blue, the last
    // switch would show green.
    switch_to(1, kBlue);
    xwallpaper_draws_green();
    switch_to(0, kRed);
    switch_to(1, kBlue);
}

}  // namespace
}  // namespace orvel::testing
