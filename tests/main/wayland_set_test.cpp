// `orvel set` in a Wayland session where no daemon runs: a headless sway,
// read back with grim, and the daemon the command starts for itself.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/sway.hpp"
#include "support/wayland_client.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStartedLine = "Started the daemon in the background (PID: ";

// A session with a sway in it, WAYLAND_DISPLAY naming it and no daemon
// running. The X server the session also has stands for the compositor's
// X11 compatibility server, where a wallpaper would be drawn unseen. A
// daemon that a command starts is stopped when the test ends.
class WaylandWithoutDaemon {
public:
    explicit WaylandWithoutDaemon(std::unique_ptr<Sway> compositor) : sway_(std::move(compositor)) {}
    ~WaylandWithoutDaemon() { stop_daemon(); }
    WaylandWithoutDaemon(const WaylandWithoutDaemon&) = delete;
    WaylandWithoutDaemon& operator=(const WaylandWithoutDaemon&) = delete;

    static std::unique_ptr<WaylandWithoutDaemon> start() {
        auto sway = Sway::start();
        EXPECT_TRUE(sway) << sway.error().report();
        if (!sway) return nullptr;
        return std::make_unique<WaylandWithoutDaemon>(std::move(*sway));
    }

    Sway& sway() { return *sway_; }
    DaemonSession& session() { return session_; }

    ProcessResult orvel(const std::vector<std::string>& arguments) {
        return session_.orvel(arguments, {{"WAYLAND_DISPLAY", sway_->wayland_socket()}});
    }

    // The PID in the daemon's PID file, or 0 when no daemon runs.
    pid_t daemon_pid() const {
        const std::string text = read_file(session_.pid_path());
        if (text.empty()) return 0;
        const pid_t pid = std::stoi(text);
        return ::kill(pid, 0) == 0 ? pid : 0;
    }
    void stop_daemon() {
        const pid_t pid = daemon_pid();
        if (pid == 0) return;
        ::kill(pid, SIGTERM);
        wait_until([&] { return !std::filesystem::exists(session_.pid_path()); }, 10s);
    }
    // The log of the daemon a command started, which lives beside its socket.
    std::string daemon_log() const { return read_file(session_.runtime_dir() + "/orvel.log"); }

    // Whether `output` shows `colour` all over, asked until it does.
    bool shows(const std::string& output, Rgba colour) {
        return wait_until(
            [&] {
                auto shown = sway_->screenshot(output);
                return shown && pixels_not(*shown, {colour[0], colour[1], colour[2]}) == 0;
            },
            15s);
    }

    std::string picture(const std::string& name, Rgba colour) {
        const std::string path = session_.home().file(name);
        write_solid_png(path, 64, 48, colour);
        return path;
    }

private:
    std::unique_ptr<Sway> sway_;
    DaemonSession session_;
};

// The PID the "started" line names, or 0 when there is no such line.
pid_t started_pid(const std::string& out) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex(R"(Started the daemon in the background \(PID: (\d+)\))"))) return 0;
    return std::stoi(match[1]);
}

TEST(WaylandSet, WithoutADaemonStartsOneThatKeepsThePictureAndTakesTheNextSet) {
    auto wayland = WaylandWithoutDaemon::start();
    ASSERT_TRUE(wayland);

    auto quiet = wayland->orvel({"-q", "set", wayland->picture("green.png", kGreen)});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kGreen));
    ASSERT_NE(wayland->daemon_pid(), 0);
    wayland->stop_daemon();

    const std::string red = wayland->picture("red.png", kRed);
    auto first = wayland->orvel({"set", red});
    ASSERT_EQ(first.status, 0) << first.err;
    const pid_t pid = started_pid(first.out);
    EXPECT_NE(pid, 0) << first.out;
    EXPECT_EQ(pid, wayland->daemon_pid());
    EXPECT_NE(first.out.find("Wallpaper set via daemon: " + red), std::string::npos) << first.out;
    // The command is gone; the picture stays because the daemon does.
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));
    EXPECT_NE(wayland->daemon_log().find("Display server: Wayland (" + wayland->sway().wayland_socket() + ")"),
              std::string::npos)
        << wayland->daemon_log();

    auto second = wayland->orvel({"set", wayland->picture("blue.png", kBlue)});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find(kStartedLine), std::string::npos) << second.out;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kBlue));
    EXPECT_EQ(wayland->daemon_pid(), pid);
}

TEST(WaylandSet, RestoreStartsTheDaemonWhichPutsTheRecordBack) {
    auto wayland = WaylandWithoutDaemon::start();
    ASSERT_TRUE(wayland);
    auto set = wayland->orvel({"set", "#00ff00"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kGreen));
    wayland->stop_daemon();

    auto restored = wayland->orvel({"restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(started_pid(restored.out), 0) << restored.out;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kGreen)) << wayland->daemon_log();
}

TEST(WaylandSet, ASlideshowStartedWithoutADaemonStepsAndNextStartsOneToo) {
    auto wayland = WaylandWithoutDaemon::start();
    ASSERT_TRUE(wayland);
    DaemonSession& session = wayland->session();
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 64, 48, kRed);
    write_solid_png(folder + "/b.png", 64, 48, kGreen);

    auto slideshow = wayland->orvel({"set", folder, "--interval", "1h"});
    ASSERT_EQ(slideshow.status, 0) << slideshow.err;
    EXPECT_NE(started_pid(slideshow.out), 0) << slideshow.out;
    EXPECT_NE(slideshow.out.find("Slideshow scheduled: " + folder), std::string::npos) << slideshow.out;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));

    auto next = wayland->orvel({"next"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kGreen));

    // A step with no daemon would otherwise draw on the X11 server, unseen.
    wayland->stop_daemon();
    auto wrapped = wayland->orvel({"next"});
    ASSERT_EQ(wrapped.status, 0) << wrapped.err;
    EXPECT_NE(started_pid(wrapped.out), 0) << wrapped.out;
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));
}

TEST(WaylandSet, AnOutputAddedAndResizedGetsThePicture) {
    auto wayland = WaylandWithoutDaemon::start();
    ASSERT_TRUE(wayland);
    auto set = wayland->orvel({"set", wayland->picture("red.png", kRed)});
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(wayland->shows("HEADLESS-1", kRed));

    ASSERT_TRUE(wayland->sway().command({"create_output"}));
    EXPECT_TRUE(wayland->shows("HEADLESS-2", kRed));
    ASSERT_TRUE(wayland->sway().command({"output", "HEADLESS-2", "mode", "800x600"}));
    EXPECT_TRUE(wait_until(
        [&] {
            auto shown = wayland->sway().screenshot("HEADLESS-2");
            return shown && shown->width == 800 && shown->height == 600 && pixels_not(*shown, {255, 0, 0}) == 0;
        },
        15s));
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));
}

TEST(WaylandSet, TheDaemonComesBackWithARestartedCompositor) {
    auto wayland = WaylandWithoutDaemon::start();
    ASSERT_TRUE(wayland);
    auto set = wayland->orvel({"set", wayland->picture("red.png", kRed)});
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_TRUE(wayland->shows("HEADLESS-1", kRed));
    const pid_t pid = wayland->daemon_pid();

    ASSERT_TRUE(wayland->sway().restart());
    EXPECT_TRUE(
        wait_until([&] { return wayland->daemon_log().find("Reconnected to Wayland") != std::string::npos; }, 30s))
        << wayland->daemon_log();
    EXPECT_NE(wayland->daemon_log().find("Wayland connection lost, will attempt reconnect"), std::string::npos);
    EXPECT_TRUE(wayland->shows("HEADLESS-1", kRed));
    EXPECT_EQ(wayland->daemon_pid(), pid);
}

}  // namespace
}  // namespace orvel::testing
