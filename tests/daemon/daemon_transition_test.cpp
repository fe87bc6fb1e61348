// Changes of picture through a transition, on a real X server: what the
// root shows during the transition, and exactly the new picture after it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr Rgba kWhite{255, 255, 255, 255};

// The colours the root shows at (x, y), in the order they come, until
// `until` holds or 5 s pass.
std::vector<Rgba> colours_until(DaemonSession& session, std::uint32_t x, std::uint32_t y,
                                const std::function<bool(Rgba)>& until) {
    // Always read in time order, so the last entry is the latest colour read. After a timeout that
    // is a colour other than the awaited one, and the callers' checks of back() fail on it.
    std::vector<Rgba> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        const Rgba colour = root_pixel(session.x_client(), x, y);
        // Just changes are kept: red, red, purple, blue gives three entries. The colour is stored
        // before `until` is asked, so the one that ends the wait is in the list too.
        if (seen.empty() || seen.back() != colour) seen.push_back(colour);
        if (until(colour)) break;
        // At 10 ms a round, an 800 ms fade is read some 80 times at best. Steps can be missed, so
        // the tests ask for some blend and not for a certain one.
        std::this_thread::sleep_for(10ms);
    }
    return seen;
}

// How far `colour` is on the way from `from` to `to` (0 to 1), when it is a
// blend of the two at all.
std::optional<double> blend_position(Rgba colour, Rgba from, Rgba to) {
    // Holds the fraction of the latest channel that changes between the two colours; alpha is not
    // looked at.
    std::optional<double> position;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const int span = int(to[channel]) - int(from[channel]);
        const int moved = int(colour[channel]) - int(from[channel]);
        // A channel that is the same in both colours has no fraction, and dividing by its span
        // would be a division by zero. It has to stay where it is, give or take 2 for rounding.
        if (span == 0) {
            if (std::abs(moved) > 2) return std::nullopt;
            continue;
        }
        const double here = double(moved) / span;
        // From (255, 0, 0) to (0, 0, 255), the colour (191, 0, 64) gives 64/255, about 0.25, in
        // both red and blue, so it is a blend. (191, 0, 128) gives 0.25 and 0.50, which are more
        // than 0.03 apart, so it is none. The small margins outside 0 to 1 allow for rounding at
        // the ends.
        if (here < -0.02 || here > 1.02 || (position && std::abs(*position - here) > 0.03)) return std::nullopt;
        position = here;
    }
    // Still empty if `from` and `to` are the same colour, since then no channel has a fraction to
    // give.
    return position;
}

// A blend of `from` and `to` well away from both.
bool between(Rgba colour, Rgba from, Rgba to) {
    // The colours of the two pictures themselves have positions 0 and 1, so the limits keep a
    // plain before or after from passing as a step of the transition.
    const auto position = blend_position(colour, from, to);
    return position && *position > 0.1 && *position < 0.9;
}

// Every test here starts from a running daemon with red set, so the colour a transition leaves is
// known. The pictures are of one solid colour, so scaling them does not change what a pixel shows.
class DaemonTransition : public ::testing::Test {
protected:
    void SetUp() override {
        write_solid_png(session_.home().file("red.png"), 8, 8, kRed);
        write_solid_png(session_.home().file("blue.png"), 8, 8, kBlue);
        ASSERT_TRUE(session_.start_daemon()) << session_.log();
        ASSERT_EQ(session_.orvel({"set", session_.home().file("red.png")}).status, 0);
    }

    // `set` of a picture of the home folder through a transition.
    void set_through(const std::string& picture, const std::string& kind, const std::string& duration) {
        // The tests go on to watch the transition after this returns, so they count on `set`
        // answering while it still runs. A failed ASSERT leaves just this helper, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        const ProcessResult set = session_.orvel(
            {"set", session_.home().file(picture), "--transition", kind, "--transition-duration", duration});
        ASSERT_EQ(set.status, 0) << set.err;
    }

    // The root passes through blends of `from` and `to` and ends on `to`.
    void expect_blends_to(Rgba from, Rgba to) {
        // Has to be called right after the change: once the transition is over, the first reading
        // is already `to`, the list holds nothing else, and the check for a blend fails.
        const std::vector<Rgba> seen = colours_until(session_, 4, 4, [&](Rgba colour) { return colour == to; });
        EXPECT_EQ(seen.back(), to);
        EXPECT_TRUE(std::ranges::any_of(seen, [&](Rgba colour) { return between(colour, from, to); }))
            << "no step between the two pictures was seen";
    }

    DaemonSession session_;
};

TEST_F(DaemonTransition, FadePassesThroughMixedColoursAndEndsExactlyOnTheNewPicture) {
    ASSERT_NO_FATAL_FAILURE(set_through("blue.png", "fade", "800ms"));
    expect_blends_to(kRed, kBlue);
    // A point far from the one watched so far, to show that the end picture has arrived there too.
    EXPECT_EQ(root_pixel(session_.x_client(), 60, 44), kBlue);
}

// The source is a colour in X notation, equal to kBlue, and no file. It has to pass the same
// checks as blue.png.
TEST_F(DaemonTransition, AColourFadesInLikeAPicture) {
    const ProcessResult set =
        session_.orvel({"set", "rgb:00/00/ff", "--transition", "fade", "--transition-duration", "800ms"});
    ASSERT_EQ(set.status, 0) << set.err;
    expect_blends_to(kRed, kBlue);
    EXPECT_EQ(root_pixel(session_.x_client(), 60, 44), kBlue);
}

TEST_F(DaemonTransition, EveryFadeStepOnScreenIsTheBlendAtOneFraction) {
    // Many small steps between close colours, one channel starting at 0:
    // whatever step is caught, its channels agree on how far it has come.
    constexpr Rgba kOld{1, 255, 0, 255};
    // From old to new the channels move by +100, -100 and +58, so the step halfway is (51, 205,
    // 29).
    constexpr Rgba kNew{101, 155, 58, 255};
    write_solid_png(session_.home().file("old.png"), 8, 8, kOld);
    write_solid_png(session_.home().file("new.png"), 8, 8, kNew);
    ASSERT_EQ(session_.orvel({"set", session_.home().file("old.png")}).status, 0);
    // Up to 240 steps are spread over a red range of 100 values, so neighbouring steps differ by
    // one value or less and rounding matters most.
    const ProcessResult set = session_.orvel({"set", session_.home().file("new.png"), "--transition", "fade",
                                              "--transition-duration", "1s", "--transition-step-rate", "240"});
    ASSERT_EQ(set.status, 0) << set.err;
    const std::vector<Rgba> seen = colours_until(session_, 4, 4, [&](Rgba colour) { return colour == kNew; });
    EXPECT_EQ(seen.back(), kNew);
    for (const Rgba& colour : seen) {
        // Red moves by 100 in all: the fraction to within 0.01.
        const double fraction = (colour[0] - kOld[0]) / 100.0;
        // Red 26 means a fraction of 0.25, so green has to be near 230 and blue near 14.5. The
        // start and end colours pass by the same sum, with fractions 0 and 1.
        EXPECT_NEAR(colour[1], kOld[1] * (1 - fraction) + kNew[1] * fraction, 2.0) << "red " << int(colour[0]);
        EXPECT_NEAR(colour[2], kOld[2] * (1 - fraction) + kNew[2] * fraction, 2.0) << "red " << int(colour[0]);
    }
}

TEST_F(DaemonTransition, WipeShowsTheNewPictureOnOneSideFirst) {
    ASSERT_NO_FATAL_FAILURE(set_through("blue.png", "wipe:left", "800ms"));
    // The right edge turns blue while the left one is still red.
    bool split = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!split && std::chrono::steady_clock::now() < deadline) {
        // The right point is read first. If it is blue and the left one is still red a moment
        // later, both were so at the same time, since a wiped point stays blue.
        split = root_pixel(session_.x_client(), 62, 20) == kBlue && root_pixel(session_.x_client(), 1, 20) == kRed;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(split);
    // Used for its wait alone; the colour it ends on is checked by the next line.
    colours_until(session_, 1, 20, [](Rgba colour) { return colour == kBlue; });
    EXPECT_EQ(root_pixel(session_.x_client(), 1, 20), kBlue);
}

TEST_F(DaemonTransition, ANewChangeDuringATransitionStartsFromWhatIsOnScreen) {
    write_solid_png(session_.home().file("green.png"), 8, 8, kGreen);
    // The 3 s leave plenty of the fade to run when the next set arrives.
    ASSERT_NO_FATAL_FAILURE(set_through("blue.png", "fade", "3s"));
    // This set names no transition and none is configured, so green has to be there, unmixed, as
    // soon as the command returns.
    ASSERT_EQ(session_.orvel({"set", session_.home().file("green.png")}).status, 0);
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);
    // Time for an old fade that had survived to paint another blend over the green.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(root_pixel(session_.x_client(), 4, 4), kGreen);  // the old transition went with it
}

TEST(DaemonTransitionConfigured, TheConfiguredTransitionAppliesToPlaylistSteps) {
    DaemonSession session;
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kBlue);
    session.write_config("[transition]\nkind = \"fade\"\nduration = \"800ms\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    // The set of the folder takes the configured fade as well. Waiting for pure red makes sure
    // that `next` starts from the first picture and not from a blend.
    colours_until(session, 4, 4, [](Rgba colour) { return colour == kRed; });
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    const std::vector<Rgba> seen = colours_until(session, 4, 4, [](Rgba colour) { return colour == kBlue; });
    EXPECT_EQ(seen.back(), kBlue);
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return between(colour, kRed, kBlue); }));
    // A step's own choice wins: none is instant.
    ASSERT_EQ(session.orvel({"prev", "--transition", "none"}).status, 0);
    // Read once, without waiting: under the configured 800 ms fade this would still be a blend.
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
}

// The pause comes before the set and is not lifted, yet the transition has to show its blends and
// reach blue just as it does without one.
TEST_F(DaemonTransition, PauseHoldsNoTransition) {
    ASSERT_EQ(session_.orvel({"pause"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(set_through("blue.png", "fade", "800ms"));
    expect_blends_to(kRed, kBlue);
}

TEST_F(DaemonTransition, AKeptScreenComesBackThroughTheTransitionToo) {
    // Red was shown before, so the server still holds its screen.
    ASSERT_EQ(session_.orvel({"set", session_.home().file("blue.png")}).status, 0);
    ASSERT_NO_FATAL_FAILURE(set_through("red.png", "fade", "800ms"));
    expect_blends_to(kBlue, kRed);
    // A freshly loaded red would look the same on the root, so the log line is what tells that the
    // kept screen was used.
    EXPECT_TRUE(session_.wait_for_log("Screen shown from memory: " + session_.home().file("red.png")))
        << session_.log();
}

TEST_F(DaemonTransition, IntoAnAnimationItEndsOnTheFirstFrameAndPlaybackFollows) {
    // The GIF's first frame is red, the same as the picture from SetUp. Starting from white
    // instead gives the fade something to show.
    write_solid_png(session_.home().file("white.png"), 8, 8, kWhite);
    ASSERT_EQ(session_.orvel({"set", session_.home().file("white.png")}).status, 0);
    const std::string gif = write_traffic_light_gif(session_.home().file("light.gif"));
    const ProcessResult set =
        session_.orvel({"set", gif, "--animate", "--transition", "fade", "--transition-duration", "1s"});
    ASSERT_EQ(set.status, 0) << set.err;
    // Only white, blends of white and red, then red: no frame plays before
    // the transition is over.
    const std::vector<Rgba> seen = colours_until(session_, 4, 4, [](Rgba colour) { return colour == kRed; });
    EXPECT_EQ(seen.back(), kRed);
    // White and red pass with positions 0 and 1. A green or blue frame shown too early does not:
    // red is 255 in both white and red, so a colour with red at 0 is 255 off and gives no
    // position.
    for (const Rgba colour : seen)
        EXPECT_TRUE(blend_position(colour, kWhite, kRed))
            << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return between(colour, kWhite, kRed); }));
    // The GIF has three frames at about 3.3 a second, so one pass takes some 0.9 s and 1.5 s
    // covers all of them.
    const std::set<Rgba> playing = colours_over(session_, 1500ms);
    EXPECT_TRUE(playing.contains(kGreen) && playing.contains(kBlue)) << session_.log();
}

TEST_F(DaemonTransition, OutOfAnAnimationItStartsFromTheFrameOnScreen) {
    write_solid_png(session_.home().file("black.png"), 8, 8, kBlack);
    write_solid_png(session_.home().file("white.png"), 8, 8, kWhite);
    // Black is the still beneath the animation. A fade that started from it, and not from the
    // frame on screen, would give itself away by greys.
    ASSERT_EQ(session_.orvel({"set", session_.home().file("black.png")}).status, 0);
    const std::string gif = write_traffic_light_gif(session_.home().file("light.gif"));
    ASSERT_EQ(session_.orvel({"set", gif, "--animate"}).status, 0);
    // Without this wait the fade could begin before a frame is on the root.
    ASSERT_TRUE(session_.wait_for_log("Animation started: " + gif));
    ASSERT_NO_FATAL_FAILURE(set_through("white.png", "fade", "1s"));
    const std::vector<Rgba> seen = colours_until(session_, 4, 4, [](Rgba colour) { return colour == kWhite; });
    EXPECT_EQ(seen.back(), kWhite);
    // Blends of a frame's colour with white; none from the black still
    // shown before the animation.
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) {
        // Which frame is up when the fade begins depends on timing, so a blend with any of the
        // three will do.
        return between(colour, kRed, kWhite) || between(colour, kGreen, kWhite) || between(colour, kBlue, kWhite);
    }));
    // A grey such as (128, 128, 128) is halfway in all three channels and would fail here. Pale
    // red (255, 128, 128) has fractions of 1 and 0.5, so it is not taken for a blend of black and
    // white.
    for (const Rgba colour : seen)
        EXPECT_FALSE(between(colour, kBlack, kWhite))
            << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
    EXPECT_FALSE(animation_active(session_));
    // Half a second is longer than one GIF frame, so an animation that played on would show a
    // colour besides white.
    EXPECT_EQ(colours_over(session_, 500ms), (std::set<Rgba>{kWhite}));
}

TEST(DaemonTransitionConfigured, TheStartUpPictureFadesInFromWhatWasThere) {
    DaemonSession session;
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    // No set is sent in this test: the default source alone has to start the fade. `~` stands for
    // the session's home, where red.png was written.
    session.write_config("[default]\nsource = \"~/red.png\"\n[transition]\nkind = \"fade\"\nduration = \"1s\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Nothing was published before: it comes in from black.
    const std::vector<Rgba> seen = colours_until(session, 4, 4, [](Rgba colour) { return colour == kRed; });
    EXPECT_EQ(seen.back(), kRed);
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return between(colour, kBlack, kRed); }));
}

TEST(DaemonTransitionConfigured, AWorkspaceSwitchTakesTheConfiguredTransition) {
    DaemonSession session;
    write_solid_png(session.home().file("green.png"), 8, 8, kGreen);
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    session.write_config(
        "[[workspaces]]\nid = 2\nsource = \"~/green.png\"\n"
        "[transition]\nkind = \"wipe:right\"\nduration = \"1s\"\n");
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(peer.wait_for_subscriber());
    // Blue comes in without the configured wipe, so the screen is still and wholly blue when the
    // workspace changes.
    ASSERT_EQ(session.orvel({"set", session.home().file("blue.png"), "--transition", "none"}).status, 0);
    peer.send_workspace(2, 1);
    // A wipe to the right: the left edge turns green while the right one
    // is still blue.
    bool split = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The right point is the last to turn, so the loop runs until the wipe is over or 5 s have
    // passed, and `split` stays true once the halfway state was seen.
    while (root_pixel(session.x_client(), 62, 20) != kGreen && std::chrono::steady_clock::now() < deadline) {
        // The left point is read first: if the right one is still blue after that, both colours
        // were on screen together.
        split = split ||
                (root_pixel(session.x_client(), 1, 20) == kGreen && root_pixel(session.x_client(), 62, 20) == kBlue);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(split) << session.log();
    EXPECT_EQ(root_pixel(session.x_client(), 62, 20), kGreen);
}

TEST(DaemonTransitionComposited, UnderACompositorEveryStepIsNamed) {
    DaemonSession session;
    auto picom = start_compositor(session);
    // No compositor to be had means nothing to test, so the test is skipped and not failed.
    if (!picom) GTEST_SKIP() << picom.error().report();
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);
    // Ten steps a second last about 100 ms each, and the loop below reads every 20 ms, so each
    // step should be met several times.
    ASSERT_EQ(session
                  .orvel({"set", session.home().file("blue.png"), "--transition", "fade", "--transition-duration", "1s",
                          "--transition-step-rate", "10"})
                  .status,
              0);
    // A compositor paints the background from _XROOTPMAP_ID: each step is
    // named there (two pixmaps in turn), and the screen shows the blends.
    std::set<std::uint32_t> named;
    std::vector<Rgba> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && (seen.empty() || seen.back() != kBlue)) {
        // Being a set, it counts a pixmap once however often the steps swap back to it.
        if (auto pixmap = session.x_client().read_pixmap_property("_XROOTPMAP_ID")) named.insert(*pixmap);
        const Rgba colour = root_pixel(session.x_client(), 4, 4);
        if (seen.empty() || seen.back() != colour) seen.push_back(colour);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(named.size(), 3u);  // the steps' two and the new picture's
    EXPECT_TRUE(std::ranges::any_of(seen, [](Rgba colour) { return between(colour, kRed, kBlue); }));
    EXPECT_EQ(seen.back(), kBlue);
    // The readings tell of a composited screen only if the compositor lived through them.
    EXPECT_TRUE(picom->running());
}

TEST(DaemonTransitionMonitors, OneMonitorsTransitionLeavesTheOtherAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
    auto server = XorgDummy::start();
    ASSERT_TRUE(server) << server.error().report();
    auto xorg = std::move(*server);
    // The two monitors stand side by side, DUMMY1 over x 0 to 639 and DUMMY2 over 640 to 1279. The
    // columns read below follow from that: 600 is on the left one; 641, 645 and 1270 are on the
    // right one.
    ASSERT_TRUE(xorg->add_monitor("DUMMY1", 640, 480, 0, 0));
    ASSERT_TRUE(xorg->add_monitor("DUMMY2", 640, 480, 640, 0));
    ASSERT_TRUE(xorg->remove_monitor("DUMMY0"));
    DaemonSession session(xorg->display());
    write_solid_png(session.home().file("red.png"), 16, 16, kRed);
    write_solid_png(session.home().file("blue.png"), 16, 16, kBlue);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);
    session.reconnect_client();
    ASSERT_EQ(session
                  .orvel({"set-monitor", "DUMMY2", session.home().file("blue.png"), "--transition", "wipe:left",
                          "--transition-duration", "800ms"})
                  .status,
              0);
    // Halfway the right monitor is split, and the left one never changes.
    bool split = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A wipe to the left ends at DUMMY2's left edge, so column 641 turns blue almost last and
    // marks the end.
    while (std::chrono::steady_clock::now() < deadline && root_pixel(session.x_client(), 641, 240) != kBlue) {
        split = split || (root_pixel(session.x_client(), 1270, 240) == kBlue &&
                          root_pixel(session.x_client(), 645, 240) == kRed);
        // Checked in every round and not just at the end, so that a step that spills over onto
        // DUMMY1 for a moment is caught too.
        EXPECT_EQ(root_pixel(session.x_client(), 600, 240), kRed);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(split);
    EXPECT_EQ(root_pixel(session.x_client(), 641, 240), kBlue);
    EXPECT_EQ(root_pixel(session.x_client(), 600, 240), kRed);
}

}  // namespace
}  // namespace orvel::testing
