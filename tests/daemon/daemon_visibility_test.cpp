// What playback does about who can see it: it holds while the screen saver
// runs or a fullscreen window covers the screen, and it feeds programs that
// paint the background behind themselves (pseudo-transparent terminals,
// compositors) without making them repaint at the frame rate.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"
#include "support/window_manager.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the program with its own name as the first argument, so callers pass only what follows it.
// The ASSERT leaves just this helper: a non-zero status is recorded as a failure, but the calling
// test goes on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
void run_on(const DaemonSession& session, const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    const ProcessResult result = run_on_display(session.display(), arguments);
    ASSERT_EQ(result.status, 0) << program << ": " << result.err;
}

// The daemon's status document.
nlohmann::json status_of(DaemonSession& session) {
    // With exceptions turned off, a reply that is not JSON becomes a discarded value. That is no
    // object, so the expectation below fails with the reply's text and the test does not end in a
    // throw.
    const nlohmann::json reply =
        nlohmann::json::parse(session.raw_request("{\"command\":\"status\"}\n"), nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("success", false)) << reply.dump();
    // An empty object stands in for a bad reply, so callers can still index the result. A missing
    // key then reads as null, which is why the failure has to be recorded above and not left to
    // the caller's comparison.
    return reply.is_object() ? reply.value("data", nlohmann::json::object()) : nlohmann::json::object();
}

// The configuration has to be on disk before the daemon starts. The assertions return only from
// this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when playback never began.
void start_playing(DaemonSession& session, const std::string& toml = "") {
    if (!toml.empty()) session.write_config(toml);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    const ProcessResult set = session.orvel({"set", gif, "--animate"});
    ASSERT_EQ(set.status, 0) << set.err;
    // A zero exit status from the command is not taken as proof that frames are moving; the log
    // line is.
    ASSERT_TRUE(session.wait_for_log("Animation started")) << session.log();
}

TEST(DaemonVisibility, ScreenSaverHoldsPlaybackUntilItIsReset) {
    DaemonSession session;
    ASSERT_NO_FATAL_FAILURE(start_playing(session));
    // Null means that nothing holds playback. While it is held, the same field carries the reason
    // as text.
    EXPECT_EQ(status_of(session)["animation_held"], nullptr);

    run_on(session, "xset", {"s", "activate"});
    // The daemon learns of the screen saver in its own time, so the test waits for the log line
    // before it reads the status. Asking straight after xset could still find the old state.
    ASSERT_TRUE(session.wait_for_log("Animation playback held: screen saver active")) << session.log();
    EXPECT_EQ(status_of(session)["animation_held"], "screen saver active");
    const ProcessResult current = session.orvel({"query", "current"});
    EXPECT_EQ(nlohmann::json::parse(current.out, nullptr, false)["animation_held"], "screen saver active");
    const auto pixmap = session.x_client().read_pixmap_property("_XROOTPMAP_ID");
    std::this_thread::sleep_for(1s);  // three frames' time
    EXPECT_EQ(session.x_client().read_pixmap_property("_XROOTPMAP_ID"), pixmap);

    run_on(session, "xset", {"s", "reset"});
    ASSERT_TRUE(session.wait_for_log("Animation playback resumed")) << session.log();
    EXPECT_EQ(status_of(session)["animation_held"], nullptr);
    // By the sleep above, a frame lasts about a third of a second, so 1500 ms spans about four.
    // Two different colours are enough to show that playback really moves again, beyond what the
    // status says.
    EXPECT_GE(colours_over(session, 1500ms).size(), 2u);
}

TEST(DaemonVisibility, WithPauseOnIdleOffTheScreenSaverChangesNothing) {
    DaemonSession session;
    ASSERT_NO_FATAL_FAILURE(start_playing(session, "[animation]\npause_on_idle = false\n"));
    run_on(session, "xset", {"s", "activate"});
    // Nothing is expected to happen, so there is no log line to wait for. A fixed pause gives the
    // daemon time to react wrongly before the saver is reset.
    std::this_thread::sleep_for(300ms);
    run_on(session, "xset", {"s", "reset"});
    EXPECT_EQ(status_of(session)["animation_held"], nullptr);
    EXPECT_GE(colours_over(session, 1500ms).size(), 2u);
    // The status above is read only after the reset, and would miss a hold that came and went. The
    // whole log is searched so that such a hold fails the test too.
    EXPECT_EQ(session.log().find("held"), std::string::npos) << session.log();
}

TEST(DaemonVisibility, FullscreenWindowOfARealWindowManagerHoldsPlaybackUntilItGoes) {
    DaemonSession session(XServerOptions{.width = 320, .height = 240});
    // The fullscreen state set below is a request to a window manager, so one has to run on this
    // display before the window is opened.
    auto manager = WindowManager::start(WindowManagerKind::Openbox, session.display());
    ASSERT_TRUE(manager) << manager.error().report();
    ASSERT_NO_FATAL_FAILURE(start_playing(session));

    auto eyes = ChildProcess::spawn({"xeyes"}, {"DISPLAY=" + session.display()});
    ASSERT_TRUE(eyes) << eyes.error().report();
    std::string window;
    // The window appears some time after the process starts, so the search is repeated. xdotool
    // prints one id a line and the first is kept; an empty result counts as not found yet.
    ASSERT_TRUE(wait_until(
        [&] {
            const ProcessResult found = run_on_display(session.display(), {"xdotool", "search", "--class", "xeyes"});
            window = found.out.substr(0, found.out.find('\n'));
            return found.status == 0 && !window.empty();
        },
        10s));
    // With -i, wmctrl takes the argument as a window id; without it, the number would be matched
    // against window titles.
    run_on(session, "wmctrl", {"-i", "-r", window, "-b", "add,fullscreen"});
    ASSERT_TRUE(session.wait_for_log("Animation playback held: fullscreen window")) << session.log();
    EXPECT_EQ(status_of(session)["animation_held"], "fullscreen window");

    // The window goes away while still fullscreen, with no step that takes the state off first, so
    // its disappearance alone has to end the hold.
    eyes->stop();
    ASSERT_TRUE(session.wait_for_log("Animation playback resumed")) << session.log();
    EXPECT_EQ(status_of(session)["animation_held"], nullptr);
}

// A 32x24 GIF: blue, with a 4x4 inset at the top-left corner that turns
// red and green; only the inset's tiles change from frame to frame.
std::string write_inset_gif(const std::string& path) {
    // Frames name their colour by its index here: 0 is blue, 1 red, 2 green. No frame uses black,
    // which brings the table to four entries.
    const Palette palette{{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 0}};
    // The first frame covers the whole canvas and the next two only the corner. At 20 centiseconds
    // each, a pass takes 0.6 seconds and starts again with the corner blue.
    const Bytes gif =
        encode_animated_gif(32, 24, palette,
                            {solid_gif_frame(0, 0, 32, 24, 0, 20, 1), solid_gif_frame(0, 0, 4, 4, 1, 20, 1),
                             solid_gif_frame(0, 0, 4, 4, 2, 20, 1)});
    write_file(path, std::string(gif.begin(), gif.end()));
    return path;
}

TEST(DaemonPseudoTransparency, UnderACompositorEveryFrameIsNamedAndOnlyTheInsetChanges) {
    DaemonSession session(XServerOptions{.width = 320, .height = 240});
    auto picom = start_compositor(session);
    // A compositor that cannot be started skips the test and does not fail it.
    if (!picom) GTEST_SKIP() << picom.error().report();
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_inset_gif(session.home().file("inset.gif"));
    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);

    std::set<std::uint32_t> named;
    std::set<Rgba> inset;
    std::set<Rgba> elsewhere;
    const auto until = std::chrono::steady_clock::now() + 2s;
    // A sample every 30 ms reads each 200 ms frame about six times, and two seconds cover about
    // three passes, so a single late sample does not hide a colour.
    while (std::chrono::steady_clock::now() < until) {
        if (auto pixmap = session.x_client().read_pixmap_property("_XROOTPMAP_ID")) named.insert(*pixmap);
        // The 32x24 picture fills the 320x240 screen at ten times its size, so the inset covers
        // 40x40 pixels. (4, 4) lies inside it and (200, 150) well outside.
        inset.insert(root_pixel(session.x_client(), 4, 4));
        elsewhere.insert(root_pixel(session.x_client(), 200, 150));
        std::this_thread::sleep_for(30ms);
    }
    // What picom paints is what the screen shows.
    EXPECT_GE(named.size(), 2u);
    // The inset is blue during the first frame of each pass, so the set may hold more than these
    // two colours.
    EXPECT_TRUE(inset.contains(kRed) && inset.contains(kGreen)) << inset.size();
    // The sets must be equal: one sample of another colour, even for a moment between two frames,
    // fails the test.
    EXPECT_EQ(elsewhere, (std::set<Rgba>{kBlue}));
    EXPECT_TRUE(picom->running());
}

class PseudoTransparentTerminal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_.start_daemon()) << session_.log(); }

    void open_terminal() {
        // The geometry puts the terminal at the top-left corner, so that (100, 50) falls inside it
        // and (300, 200) outside. HOME is the session's own directory, which keeps settings in the
        // tester's home from changing the colours.
        auto terminal = ChildProcess::spawn({"urxvt", "-tr", "-geometry", "20x5+0+0"},
                                            {"DISPLAY=" + session_.display(), "HOME=" + session_.home().path()});
        ASSERT_TRUE(terminal) << terminal.error().report();
        terminal_ = std::move(*terminal);
    }

    // The terminal's empty lines show the background it painted behind
    // itself; (300, 200) is the root, beyond the terminal.
    bool terminal_shows_the_root() {
        // Both pixels are read anew at each try, as the root may have changed since the last one.
        // The terminal is compared with the root and not with a fixed colour, so this serves
        // stills and animations alike.
        return wait_until(
            [&] {
                const Rgba root = root_pixel(session_.x_client(), 300, 200);
                return root_pixel(session_.x_client(), 100, 50) == root;
            },
            10s);
    }

    // Members are destroyed in reverse order, so the terminal below goes before the session whose
    // display it is drawn on. Keep the session first.
    DaemonSession session_{XServerOptions{.width = 320, .height = 240}};
    std::optional<ChildProcess> terminal_;
};

TEST_F(PseudoTransparentTerminal, ShowsAStillWallpaperBehindItsText) {
    write_solid_png(session_.home().file("red.png"), 320, 240, kRed);
    ASSERT_EQ(session_.orvel({"set", session_.home().file("red.png")}).status, 0);
    ASSERT_NO_FATAL_FAILURE(open_terminal());
    EXPECT_TRUE(terminal_shows_the_root());
    // The check above only says that two pixels agree; this one pins the colour to that of the
    // picture.
    EXPECT_EQ(root_pixel(session_.x_client(), 100, 50), kRed);
}

TEST_F(PseudoTransparentTerminal, ShowsAPausedAnimationsFrameAndIsNotMadeToRepaintEveryFrame) {
    const std::string gif = write_traffic_light_gif(session_.home().file("light.gif"));
    ASSERT_EQ(session_.orvel({"set", gif, "--animate"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(open_terminal());

    // Without a compositor the property names one copy, renewed now and
    // then, while the root itself shows every frame.
    std::set<std::uint32_t> named;
    std::set<Rgba> shown;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto pixmap = session_.x_client().read_pixmap_property("_XROOTPMAP_ID")) named.insert(*pixmap);
        shown.insert(root_pixel(session_.x_client(), 300, 200));
        std::this_thread::sleep_for(30ms);
    }
    // Exactly one: a second id would mean the terminal was told to repaint during the two seconds,
    // and none would mean the property was never set.
    EXPECT_EQ(named.size(), 1u);
    // Without this, a stalled animation would pass the check above, since it too would leave the
    // property alone.
    EXPECT_GE(shown.size(), 2u);

    // Once paused, the root keeps one frame, and the terminal has up to ten seconds to catch up
    // with it.
    ASSERT_EQ(session_.orvel({"pause"}).status, 0);
    EXPECT_TRUE(terminal_shows_the_root()) << "the terminal does not show the frame the animation paused on";
}

// tint2 with a panel of its own: a background of alpha 0, and with no
// compositor no real transparency, so it paints the wallpaper behind itself
// whenever it hears the wallpaper changed. It is given nothing to show, so
// what its window holds is all background.
constexpr std::string_view kPseudoTransparentPanel = R"(background_color = #000000 0
border_width = 0
panel_items =
panel_size = 100% 30
panel_margin = 0 0
panel_padding = 0 0 0
panel_background_id = 1
panel_position = top center horizontal
panel_layer = top
disable_transparency = 0
autohide = 0
)";

// Runs each test once per window manager, with a fresh display, daemon and panel each time.
class PseudoTransparentPanel : public ::testing::TestWithParam<WindowManagerKind> {
protected:
    // A fatal failure here keeps the test body from running, so the tests can count on a running
    // manager and daemon.
    void SetUp() override {
        auto manager = WindowManager::start(GetParam(), session_.display());
        ASSERT_TRUE(manager) << manager.error().report();
        manager_ = std::move(*manager);
        ASSERT_TRUE(session_.start_daemon()) << session_.log();
    }

    // Returns once the panel has painted what the root shows behind it, so
    // that it is running and listening before anything changes.
    void start_panel() {
        const std::string rc = session_.home().file("tint2rc");
        write_file(rc, std::string(kPseudoTransparentPanel));
        auto panel =
            ChildProcess::spawn({"tint2", "-c", rc}, session_.environment(), session_.home().file("tint2.log"));
        ASSERT_TRUE(panel) << panel.error().report();
        panel_ = std::move(*panel);
        // The window id is looked up again at each try. (160, 200) lies below the 30-pixel panel,
        // so it gives the bare root to compare with.
        ASSERT_TRUE(wait_until(
            [&] {
                const ProcessResult found =
                    run_on_display(session_.display(), {"xdotool", "search", "--class", "tint2"});
                if (found.status != 0 || found.out.empty()) return false;
                window_ = static_cast<xcb_window_t>(std::stoul(found.out));
                return panel_pixel() == root_pixel(session_.x_client(), 160, 200);
            },
            15s))
            << read_file(session_.home().file("tint2.log"));
    }

    // Read from the panel's own window, a little inside it.
    std::optional<Rgba> panel_pixel() {
        // A failed read gives no colour, which equals none, so the waits built on this simply try
        // again.
        auto pixels = session_.x_client().read_pixels(window_, 8, 8);
        if (!pixels) return std::nullopt;
        return pixel_at(*pixels, 4, 4);
    }

    bool panel_shows(Rgba colour) {
        return wait_until([&] { return panel_pixel() == colour; }, 10s);
    }

    // The order matters at teardown: the panel goes first, then the window manager, then the
    // session with the display both of them use.
    DaemonSession session_{XServerOptions{.width = 320, .height = 240}};
    std::unique_ptr<WindowManager> manager_;
    std::optional<ChildProcess> panel_;
    xcb_window_t window_ = XCB_NONE;
};

// One panel lives through both changes. Blue after red shows that it hears of later changes too,
// and not only of the first.
TEST_P(PseudoTransparentPanel, StartedBeforeTheFirstChangeShowsEveryChange) {
    ASSERT_NO_FATAL_FAILURE(start_panel());
    for (const auto& [name, colour] : {std::pair{"red", kRed}, std::pair{"blue", kBlue}}) {
        const std::string picture = session_.home().file(std::string(name) + ".png");
        write_solid_png(picture, 320, 240, colour);
        ASSERT_EQ(session_.orvel({"set", picture}).status, 0) << session_.log();
        EXPECT_TRUE(panel_shows(colour)) << "the panel shows " << ::testing::PrintToString(panel_pixel()) << " over "
                                         << name;
    }
}

// The generator names each case after its window manager, so a failure tells which one it was. The
// names have to differ from one another.
INSTANTIATE_TEST_SUITE_P(WindowManagers, PseudoTransparentPanel,
                         ::testing::Values(WindowManagerKind::Openbox, WindowManagerKind::I3, WindowManagerKind::Bspwm),
                         [](const auto& info) { return std::string(window_manager_name(info.param)); });

// 256 colours far apart, for frames of noise.
Palette noise_palette() {
    // Green and blue wrap at 256: entry 40 is (40, 24, 8), from 280 - 256 and 520 - 512. Red is
    // the index itself, so no two entries are equal. Only entry 0 has no green, so pure red is not
    // among them.
    Palette palette;
    for (int i = 0; i < 256; ++i)
        palette.push_back(
            {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13)});
    return palette;
}

// `count` 640x480 frames of noise, `delay` centiseconds each: no frame
// packs small.
void append_noise_frames(std::vector<AnimatedGifFrame>& frames, int count, int delay) {
    // The fixed seed makes every run produce the same noise. It carries on from frame to frame, so
    // the frames differ from one another.
    std::uint32_t seed = 1;
    for (int frame = 0; frame < count; ++frame) {
        AnimatedGifFrame noise = solid_gif_frame(0, 0, 640, 480, 0, delay, 1);
        for (auto& index : noise.indices) {
            seed = seed * 1103515245u + 12345u;
            // The top byte is used because the low bits of such a generator repeat after short
            // cycles. It spans 0 to 255, so the palette needs all 256 entries; the first index is
            // 65.
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        frames.push_back(std::move(noise));
    }
}

TEST(DaemonAnimationMemory, ClipPastTheFrameMemoryLimitPlaysStreamedFromItsFile) {
    DaemonSession session(XServerOptions{.width = 640, .height = 480});
    session.write_config("[animation]\nframe_memory_mb = 1\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // The wallpaper before the clip is a colour that the noise palette lacks, so the last check
    // can tell the old picture from any frame.
    write_solid_png(session.home().file("red.png"), 640, 480, kRed);
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);

    // Noise: no frame packs small.
    std::vector<AnimatedGifFrame> frames;
    // Even at one byte a pixel, four frames of 307,200 pixels make 1,228,800 bytes, more than the
    // 1,048,576 allowed.
    append_noise_frames(frames, 4, 10);
    const Bytes gif = encode_animated_gif(640, 480, noise_palette(), frames);
    write_file(session.home().file("noise.gif"), std::string(gif.begin(), gif.end()));

    const ProcessResult set = session.orvel({"set", session.home().file("noise.gif"), "--animate"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(session.wait_for_log("from its file: its frames pass the 1 MiB allowed ([animation] frame_memory_mb)"))
        << session.log();
    EXPECT_TRUE(animation_active(session));
    // The noise frames follow one another on the root: the stream plays.
    std::set<Rgba> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen.insert(root_pixel(session.x_client(), 4, 4));
            // One pixel is watched. The clip has four frames, so three different colours there
            // cannot come from a stream stuck on its first or second.
            return seen.size() >= 3;
        },
        std::chrono::seconds(20)))
        << ::testing::PrintToString(seen);
    // Red would mean that the former wallpaper still showed after the clip was reported as
    // playing.
    EXPECT_EQ(seen.count(kRed), 0u);
}

TEST(DaemonAnimationMemory, AClipThatPassesTheLimitWhilePlayingGoesOnStreamed) {
    DaemonSession session(XServerOptions{.width = 640, .height = 480});
    session.write_config("[animation]\nframe_memory_mb = 1\n");
    ASSERT_TRUE(session.start_daemon({"-v"})) << session.log();
    // Two flat frames pack to nothing and start playing kept; the noise
    // after them passes the limit.
    std::vector<AnimatedGifFrame> frames;
    // The flat frames last 0.2 seconds each, so a pass opens with 0.4 seconds that cost next to no
    // memory before the noise begins.
    frames.push_back(solid_gif_frame(0, 0, 640, 480, 1, 20, 1));
    frames.push_back(solid_gif_frame(0, 0, 640, 480, 2, 20, 1));
    // Forty frames at 4 centiseconds add 1.6 seconds, and at one byte a pixel about 12 million
    // bytes, far beyond the limit.
    append_noise_frames(frames, 40, 4);
    const Bytes gif = encode_animated_gif(640, 480, noise_palette(), frames);
    write_file(session.home().file("flat-then-noise.gif"), std::string(gif.begin(), gif.end()));

    const ProcessResult set = session.orvel({"set", session.home().file("flat-then-noise.gif"), "--animate"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(session.wait_for_log("from its file: its frames pass the 1 MiB allowed")) << session.log();
    EXPECT_TRUE(animation_active(session));
    // Noise shows after the flat frames, pass after pass.
    std::set<Rgba> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen.insert(root_pixel(session.x_client(), 4, 4));
            // The flat frames can supply only two of the six colours, so at least four must come
            // from the noise, past the point where the frames could still be kept.
            return seen.size() >= 6;
        },
        std::chrono::seconds(20)))
        << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace orvel::testing
