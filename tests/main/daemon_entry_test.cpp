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

}  // namespace
}  // namespace orvel::testing
