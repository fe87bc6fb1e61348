#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "support/daemon_fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// A daemon started with -d by the test and not owned by the fixture: it is
// stopped when the test ends, whatever the test found.
class BackgroundDaemon {
public:
    explicit BackgroundDaemon(DaemonSession& session) : session_(session) {}
    ~BackgroundDaemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        wait_until([&] { return !std::filesystem::exists(session_.pid_path()); }, 10s);
    }
    BackgroundDaemon(const BackgroundDaemon&) = delete;
    BackgroundDaemon& operator=(const BackgroundDaemon&) = delete;

    // The PID that "Daemon started (PID: N)" names, or 0.
    pid_t adopt(const std::string& out) {
        std::smatch match;
        if (std::regex_search(out, match, std::regex(R"(Daemon started \(PID: (\d+)\))"))) pid_ = std::stoi(match[1]);
        return pid_;
    }

private:
    DaemonSession& session_;
    pid_t pid_ = 0;
};

TEST(DaemonEntry, BackgroundStartReturnsOnceTheDaemonAnswersAndKeepsItsLog) {
    DaemonSession session;
    const std::string log_path = session.home().file("orvel.log");
    BackgroundDaemon daemon(session);
    auto started = session.orvel({"daemon", "-d", "--log-file", log_path});
    const pid_t pid = daemon.adopt(started.out);
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_GT(pid, 0) << started.out;

    // Ready means answering: no waiting before the first request.
    auto paused = session.orvel({"pause"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(read_file(session.pid_path()), std::to_string(pid));
    ASSERT_TRUE(wait_until([&] { return read_file(log_path).find("Slideshow paused") != std::string::npos; }, 10s))
        << read_file(log_path);
    EXPECT_NE(read_file(log_path).find("Listening on " + session.socket_path()), std::string::npos);
}

TEST(DaemonEntry, BackgroundStartThatFailsPrintsTheDaemonsOwnError) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    BackgroundDaemon second(session);
    auto over_running = session.orvel({"daemon", "-d"});
    second.adopt(over_running.out);
    EXPECT_EQ(over_running.status, 1);
    EXPECT_EQ(over_running.out, "");
    EXPECT_EQ(over_running.err,
              "Error: Another daemon is already running (PID: " + std::to_string(session.daemon_pid()) + ")\n");
    session.stop_daemon();

    session.write_config("[general]\nmode = \"zoom\"\n");
    auto broken = session.orvel({"daemon", "-d"});
    second.adopt(broken.out);
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("Error: Failed to parse config file: "), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("Caused by:"), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("TOML parse error at line 2, column 8"), std::string::npos) << broken.err;
    EXPECT_NE(broken.err.find("expected one of: fill, fit, stretch, center, tile"), std::string::npos) << broken.err;

    session.write_config("");
    auto no_display = session.orvel({"daemon", "-d"}, {{"DISPLAY", std::nullopt}});
    second.adopt(no_display.out);
    EXPECT_EQ(no_display.status, 1);
    EXPECT_NE(no_display.err.find("Error: Failed to connect to X11"), std::string::npos) << no_display.err;
    EXPECT_NE(no_display.err.find("DISPLAY environment variable not set"), std::string::npos) << no_display.err;
}

// The libraries only the Wayland display needs are loaded with it, so a
// daemon on X11 (and every command, which starts the same way) maps none
// of them.
TEST(DaemonEntry, ADaemonOnX11MapsNoWaylandLibrary) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon({}, {"WAYLAND_DISPLAY="})) << session.log();
    const std::string maps = read_file("/proc/" + std::to_string(session.daemon_pid()) + "/maps");
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library : {"libwayland", "libffi", "orvel-wayland.so"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
}

// A copy of the executable with no module beside it or in the installed
// place: asking for Wayland, or asking whether a compositor answers, names
// the missing module and where it was looked for, and does not fall back
// to X11, where a Wayland session would not see its wallpaper.
TEST(DaemonEntry, AMissingWaylandModuleIsNamed) {
    DaemonSession session;
    const TempDir alone;
    const std::string copy = alone.file("orvel");
    std::filesystem::copy_file(orvel_binary(), copy);
    std::map<std::string, std::optional<std::string>> environment;
    for (const auto& entry : session.environment()) {
        const auto equals = entry.find('=');
        environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    environment["WAYLAND_DISPLAY"] = "/nonexistent/wayland-9";
    // In the background, so that a daemon that did start is stopped.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"daemon", "-d", "--backend", "wayland"}, std::vector<std::string>{"daemon", "-d"}}) {
        BackgroundDaemon daemon(session);
        auto started = run_process(copy, arguments, environment);
        daemon.adopt(started.out);
        EXPECT_EQ(started.status, 1) << started.out << started.err;
        EXPECT_NE(started.err.find("Cannot find the Wayland display module orvel-wayland.so"), std::string::npos)
            << started.err;
        EXPECT_NE(started.err.find("Looked for " + alone.file("orvel-wayland.so") + " and "), std::string::npos)
            << started.err;
    }
}

}  // namespace
}  // namespace orvel::testing
