// The real daemon drawing on a real compositor: a headless sway, its
// outputs read back with grim.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/sway.hpp"
#include "support/video_clips.hpp"
#include "support/wayland_client.hpp"

namespace orvel::testing {
namespace {

// An X session with a sway beside it; the daemon is told of sway through
// WAYLAND_DISPLAY, as a session started from a Wayland desktop is.
struct WaylandSession {
    // Takes over a compositor that is already running, so its socket is known before any daemon is
    // started.
    explicit WaylandSession(std::unique_ptr<Sway> compositor) : sway(std::move(compositor)) {}

    // Declared before the session on purpose: members are destroyed in reverse order, so the
    // session is torn down while the compositor still exists.
    std::unique_ptr<Sway> sway;
    DaemonSession session;

    std::string wayland_display() const { return "WAYLAND_DISPLAY=" + sway->wayland_socket(); }
    // The default arguments force the Wayland backend. Passing an empty list leaves the choice to
    // the daemon, with the compositor's address still in its environment.
    bool start_daemon(const std::vector<std::string>& arguments = {"--backend", "wayland"}) {
        return session.start_daemon(arguments, {wayland_display()});
    }
    // Whether `output` shows `colour` all over, asked until it does.
    bool shows(const std::string& output, Rgba colour) {
        // Takes a new screenshot each time until no pixel differs from the colour. A failed
        // screenshot counts as "not yet", and after 15 seconds the answer is false. Alpha is left
        // out of the comparison.
        return wait_until(
            [&] {
                auto shown = sway->screenshot(output);
                return shown && pixels_not(*shown, {colour[0], colour[1], colour[2]}) == 0;
            },
            std::chrono::seconds(15));
    }
};

// Runs the commands before returning, so extra outputs are requested before the daemon first
// connects. On failure it records the error and returns null, which is why callers must check the
// result before using it.
std::unique_ptr<WaylandSession> start_sway(const std::vector<std::vector<std::string>>& commands = {}) {
    auto sway = Sway::start();
    // The streamed message is evaluated when the check fails, so error() is read just in the case
    // where there is an error.
    EXPECT_TRUE(sway) << sway.error().report();
    if (!sway) return nullptr;
    for (const auto& command : commands) EXPECT_TRUE((*sway)->command(command));
    return std::unique_ptr<WaylandSession>(new WaylandSession(std::move(*sway)));
}

// Returns the path so that a picture can be written in the middle of an argument list.
std::string solid_png(DaemonSession& session, const std::string& name, Rgba colour) {
    const std::string path = session.home().file(name);
    write_solid_png(path, 64, 48, colour);
    return path;
}

TEST(DaemonWayland, SetShowsThePictureAndSetMonitorChangesOneOutput) {
    // A second output of its own size, so that one picture has to be drawn for two different
    // surfaces.
    auto wayland = start_sway({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session;
    ASSERT_TRUE(wayland->start_daemon()) << session.log();
    EXPECT_NE(session.log().find("Display server: Wayland (" + wayland->sway->wayland_socket() + ")"),
              std::string::npos)
        << session.log();

    auto set = session.orvel({"set", solid_png(session, "red.png", kRed)});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));
    EXPECT_TRUE(wayland->shows("HEADLESS-2", kRed));

    auto one = session.orvel({"set-monitor", "HEADLESS-2", solid_png(session, "blue.png", kBlue)});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(wayland->shows("HEADLESS-2", kBlue));
    // Checked after the second output has turned blue, so a change that reached both outputs would
    // be caught.
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));

    auto monitors = session.orvel({"query", "monitors"});
    ASSERT_EQ(monitors.status, 0) << monitors.err;
    EXPECT_NE(monitors.out.find("HEADLESS-2"), std::string::npos) << monitors.out;
}

TEST(DaemonWayland, AFadeEndsOnTheNewPicture) {
    auto wayland = start_sway();
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session;
    ASSERT_TRUE(wayland->start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", solid_png(session, "red.png", kRed)}).status, 0);
    ASSERT_TRUE(wayland->shows("HEADLESS-1", kRed));
    auto fade = session.orvel(
        {"set", solid_png(session, "blue.png", kBlue), "--transition", "fade", "--transition-duration", "400ms"});
    ASSERT_EQ(fade.status, 0) << fade.err;
    // Frames in the middle of the fade are a mix of red and blue and do not match. The check
    // passes once the whole output is plain blue, which is where the 400 ms fade must end.
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kBlue));
}

TEST(DaemonWayland, AnAnimationShowsItsFramesChanging) {
    auto wayland = start_sway();
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session;
    // Chosen by itself: the compositor WAYLAND_DISPLAY names answers.
    ASSERT_TRUE(wayland->start_daemon({})) << session.log();
    EXPECT_NE(session.log().find("Display server: Wayland"), std::string::npos) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    auto set = session.orvel({"set", gif, "--animate"});
    ASSERT_EQ(set.status, 0) << set.err;
    std::set<Rgba> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            // Samples one point on each poll and collects the distinct colours. A still picture
            // would leave the set at one entry, so reaching three means that the frames really
            // change.
            if (auto shown = wayland->sway->screenshot("HEADLESS-1")) seen.insert(pixel_at(*shown, 640, 360));
            return seen.size() >= 3;
        },
        std::chrono::seconds(15)))
        << seen.size() << " colours seen";
}

TEST(DaemonWayland, AVideoOnOneOutputPlaysItsSegmentsBesideAStill) {
    auto wayland = start_sway({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session;
    ASSERT_TRUE(wayland->start_daemon()) << session.log();
    // White goes to both outputs first. It is not a colour of the clip, so the second output
    // cannot be mistaken for one playing the video.
    ASSERT_EQ(session.orvel({"set", solid_png(session, "white.png", Rgba{255, 255, 255, 255})}).status, 0);
    const std::string clip = session.home().file("clip.mp4");
    make_clip(clip, ClipRecipe{.segments = {{"red", 20, 0.5}, {"lime", 20, 0.5}, {"blue", 20, 0.5}},
                               .encoder = h264_encoder()});
    auto set = session.orvel({"set-monitor", "HEADLESS-1", clip});
    ASSERT_EQ(set.status, 0) << set.err << session.log();
    std::set<int> segments;
    EXPECT_TRUE(wait_until(
        [&] {
            if (auto shown = wayland->sway->screenshot("HEADLESS-1")) {
                const Rgba pixel = pixel_at(*shown, 640, 360);
                // Encoding shifts colours a little, so they are compared with a tolerance of 24.
                // The segment's index is stored instead of the pixel, so two slightly different
                // reds both count as segment 0.
                for (const auto& [index, colour] : {std::pair{0, kRed}, {1, kGreen}, {2, kBlue}})
                    if (colour_near(pixel, colour, 24)) segments.insert(index);
            }
            return segments.size() == 3;
        },
        std::chrono::seconds(15)))
        << segments.size() << " segments seen\n"
        << session.log();
    // The still has to survive on the other output after all three segments have been seen on the
    // first.
    EXPECT_TRUE(wayland->shows("HEADLESS-2", Rgba{255, 255, 255, 255}));
}

TEST(DaemonWayland, TheDisplayServerAskedForIsUsedOrItsAbsenceNamed) {
    // Used as a compositor that answers but has no layer shell, which is a different failure from
    // one that cannot be reached.
    auto weston = Weston::start();
    ASSERT_TRUE(weston) << weston.error().report();
    // "runs" is the result expected from starting the daemon, and "logged" is text that must
    // appear in the log whether it starts or not.
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::string config;
        std::vector<std::string> environment;
        bool runs;
        std::string logged;
    };
    // The same dead address appears twice: asking for Wayland makes it an error, while leaving the
    // choice open falls back to X11. A compositor that answers without the layer shell is an error
    // even when the choice is open.
    const std::vector<Case> cases = {
        {"configured without a compositor",
         {},
         "[general]\nbackend = \"wayland\"\n",
         {"WAYLAND_DISPLAY="},
         false,
         "Failed to connect to Wayland: WAYLAND_DISPLAY is not set"},
        {"asked for where nothing answers",
         {"--backend", "wayland"},
         "",
         {"WAYLAND_DISPLAY=/nonexistent/wayland-9"},
         false,
         "Failed to connect to the Wayland compositor at '/nonexistent/wayland-9'"},
        {"a compositor without the layer shell",
         {},
         "",
         {"WAYLAND_DISPLAY=" + (*weston)->wayland_socket()},
         false,
         "The compositor does not offer the layer-shell protocol (zwlr_layer_shell_v1)"},
        {"auto where no compositor answers",
         {},
         "",
         {"WAYLAND_DISPLAY=/nonexistent/wayland-9"},
         true,
         "Display server: X11 ("},
        {"an unknown name",
         {},
         "[general]\nbackend = \"mir\"\n",
         {},
         false,
         "unknown display server `mir`, expected one of: auto, x11, wayland"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A new session for each case keeps the configuration and the log of one from deciding the
        // next.
        DaemonSession session;
        if (!each.config.empty()) session.write_config(each.config);
        EXPECT_EQ(session.start_daemon(each.arguments, each.environment), each.runs) << session.log();
        EXPECT_TRUE(session.wait_for_log(each.logged)) << session.log();
    }
}

TEST(DaemonWayland, AWorkspaceSwitchOnOneOutputChangesThatOutputAlone) {
    auto wayland = start_sway({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session;
    constexpr Rgba kMagenta{255, 0, 255, 255};
    // One entry selects its workspace by number and the other by name, so both ways of matching
    // are tried. The file must be written before the daemon starts.
    session.write_config("[[workspaces]]\nid = 3\nsource = \"" + solid_png(session, "three.png", kBlue) +
                         "\"\n[[workspaces]]\nname = \"mail\"\nsource = \"" + solid_png(session, "mail.png", kMagenta) +
                         "\"\n");
    // Started directly on the session because the helper passes WAYLAND_DISPLAY alone, and
    // following workspaces also needs sway's IPC socket.
    ASSERT_TRUE(session.start_daemon({"--backend", "wayland"},
                                     {wayland->wayland_display(), "SWAYSOCK=" + wayland->sway->ipc_socket()}))
        << session.log();
    // Awaited before any switch, so that the daemon is already listening when the first one
    // happens.
    EXPECT_TRUE(session.wait_for_log("Following the workspaces sway shows")) << session.log();
    // Red is the picture for workspaces without an entry of their own, and an output must return
    // to it when it leaves workspace 3 or "mail".
    ASSERT_EQ(session.orvel({"set", solid_png(session, "red.png", kRed)}).status, 0);
    ASSERT_TRUE(wayland->shows("HEADLESS-1", kRed));
    ASSERT_TRUE(wayland->shows("HEADLESS-2", kRed));

    struct Step {
        std::vector<std::string> command;
        Rgba first;
        Rgba second;
    };
    // Sway put workspace 1 on the first output and 2 on the second.
    const std::vector<Step> steps = {
        {{"focus", "output", "HEADLESS-2"}, kRed, kRed},
        {{"workspace", "3"}, kRed, kBlue},
        {{"focus", "output", "HEADLESS-1"}, kRed, kBlue},
        {{"workspace", "mail"}, kMagenta, kBlue},
        {{"workspace", "1"}, kRed, kBlue},
        {{"focus", "output", "HEADLESS-2"}, kRed, kBlue},
        {{"workspace", "2"}, kRed, kRed},
    };
    // The steps build on one another, so their order matters. A new workspace opens on the focused
    // output: with HEADLESS-2 focused, workspace 3 turns that one blue, and "mail" later turns
    // HEADLESS-1 magenta. Moving the focus alone changes no picture, and going back to 1 and then
    // 2 brings red back on each output in turn.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command.back());
        ASSERT_TRUE(wayland->sway->command(step.command));
        EXPECT_TRUE(wayland->shows("HEADLESS-1", step.first)) << session.log();
        EXPECT_TRUE(wayland->shows("HEADLESS-2", step.second)) << session.log();
    }
}

}  // namespace
}  // namespace orvel::testing
