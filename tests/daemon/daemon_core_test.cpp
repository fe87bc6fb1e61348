/*
 * Runs the orvel daemon as a separate process and checks its start, control replies, signals and
 * shutdown from outside. A DaemonSession supplies the paths and sends commands, either as a client
 * process through orvel() or as raw JSON through raw_request(). Outcomes are read from replies,
 * exit codes, files on disk and the daemon's log. Whatever a start must find, such as an old PID
 * file or a notify socket, has to be in place before start_daemon(). Effects of a signal are
 * waited for, since kill() returns before the daemon has acted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/unwritten_fifo.hpp"
#include "util/fd.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(DaemonCore, FreshDaemonAnswersStatusAndOwnsItsFiles) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();

    // The whole reply is compared, so key order, the nulls of a daemon without a playlist and the
    // closing line feed are all pinned; a field added to status must be added here too.
    EXPECT_EQ(session.raw_request("{\"command\":\"status\"}\n"),
              "{\"success\":true,\"data\":{\"animation_held\":null,\"interval_secs\":null,\"paused\":false,"
              "\"playlist\":null,\"workspace\":1,\"workspace_name\":null}}"
              "\n");
    EXPECT_EQ(read_file(session.pid_path()), std::to_string(session.daemon_pid()));
    struct stat info {};
    ASSERT_EQ(::stat(session.socket_path().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 lets only the owner read
    // and write, so other users cannot connect.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(session.log().find("Listening on " + session.socket_path()), std::string::npos);
    EXPECT_NE(session.log().find("Daemon started"), std::string::npos);

    ::kill(session.daemon_pid(), SIGTERM);
    // The files go during shutdown, so they are looked for only once the process has ended;
    // checking right after the signal would race with the removal.
    ASSERT_TRUE(wait_until([&] { return !session.daemon_running(); }, 10s));
    EXPECT_FALSE(std::filesystem::exists(session.socket_path()));
    EXPECT_FALSE(std::filesystem::exists(session.pid_path()));
    EXPECT_NE(session.log().find("Received SIGTERM, shutting down..."), std::string::npos);
}

TEST(DaemonCore, ClientCommandsTalkToTheDaemon) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();

    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // The cases share one daemon and depend on their order: pause and resume leave it running, the
    // first toggle therefore pauses and the second resumes, which is why the last query expects
    // "paused": false.
    const Case cases[] = {
        {{"pause"}, "Paused\n"},
        {{"resume"}, "Resumed\n"},
        {{"toggle"}, "Paused\n"},
        {{"toggle"}, "Resumed\n"},
        {{"query", "current"},
         "{\n  \"animation_active\": false,\n  \"animation_held\": null,\n  \"mode\": \"fill\",\n"
         "  \"monitors\": {\n    \"screen\": {\n      \"animation\": false,\n      \"mode\": \"fill\",\n"
         "      \"own\": false,\n      \"source\": null\n    }\n  },\n"
         "  \"paused\": false,\n  \"set_by_another_program\": false,\n  \"source\": null,\n  \"span\": false,\n"
         "  \"workspace\": 1,\n  \"workspace_name\": null\n}\n"},
    };
    for (const Case& c : cases) {
        auto result = session.orvel(c.arguments);
        EXPECT_EQ(result.status, 0) << c.arguments[0] << result.err;
        EXPECT_EQ(result.out, c.out) << c.arguments[0];
    }
    // Searched rather than compared whole, because reload also prints a log line about the
    // reloading to the same stream.
    auto reload = session.orvel({"reload"});
    EXPECT_EQ(reload.status, 0) << reload.err;
    EXPECT_NE(reload.out.find("Configuration reloaded"), std::string::npos);

    // The connection ends before any event: the subscription ends with it.
    EXPECT_EQ(session.raw_request("{\"command\":\"subscribe\",\"events\":[]}\n"), "{\"success\":true}\n");
    EXPECT_EQ(session.raw_request("{\"command\":\"clear_cache\"}\n"), "{\"success\":true}\n");
}

TEST(DaemonCore, RandomClearCacheAndStatusTalkToTheDaemon) {
    DaemonSession session;
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.png", "b.png", "c.png"}) write_solid_png(folder + "/" + name, 8, 8, kGreen);
    // Both commands run before any daemon exists, so they must fail with exit code 1 and the hint
    // on stderr.
    for (const char* command : {"random", "clear-cache"}) {
        auto refused = session.orvel({command});
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_EQ(refused.err, "Error: Daemon not running. Start with: orvel daemon\n") << command;
    }
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // A folder as source gives the daemon a playlist, which random needs: without one it answers
    // "No active playlist".
    ASSERT_EQ(session.orvel({"set", folder, "--interval", "90s"}).status, 0);

    auto random = session.orvel({"random"});
    EXPECT_EQ(random.status, 0) << random.err;
    EXPECT_TRUE(session.wait_for_log("Slideshow [")) << session.log();
    auto cleared = session.orvel({"clear-cache"});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "Cache cleared\n");

    ASSERT_EQ(session.orvel({"pause"}).status, 0);
    auto status = session.orvel({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // Which of the three pictures is up depends on chance, so the "Showing" line is matched only
    // as far as the folder's slash. "State: paused" relies on the pause just above.
    for (const std::string& line : std::vector<std::string>{
             "orvel daemon status\n-------------------\nState: paused\n", "Slideshow: every 90s\n", "Animation: none\n",
             "Showing: " + folder + "/", "\norvel playlist status\n", "Source: " + folder + "\n"})
        EXPECT_NE(status.out.find(line), std::string::npos) << line << " in " << status.out;
}

TEST(DaemonCore, ScriptsGetNoColourAndQuietGetsOnlyErrors) {
    DaemonSession session;
    // Output to a pipe is no terminal: no colour even without NO_COLOR.
    auto plain = session.orvel({"reload"}, {{"NO_COLOR", std::nullopt}});
    EXPECT_NE(plain.out.find("INFO  orvel: Reloading configuration"), std::string::npos) << plain.out;
    // 0x1b is the escape character that opens a terminal colour sequence, so its absence rules out
    // any colour code, whichever colour it would be.
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;

    // With no daemon running, the same reload now loses its INFO line on stdout but keeps its
    // error on stderr and its exit code.
    auto quiet = session.orvel({"--quiet", "reload"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "Error: Daemon is not running. Start it with 'orvel daemon'\n");

    ASSERT_TRUE(session.start_daemon()) << session.log();
    // The flag is tried before and after the command word. Pause followed by toggle also leaves
    // the daemon running again, which the query at the end of the test relies on.
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"-q", "pause"}, {"toggle", "-q"}}) {
        auto done = session.orvel(command);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.out, "") << command[1];
    }
    // What a command is asked for is no chatter.
    EXPECT_NE(session.orvel({"-q", "query", "current"}).out.find("\"paused\": false"), std::string::npos);
}

TEST(DaemonCore, CommandsWithoutADaemonSayHowToStartIt) {
    DaemonSession session;
    auto pause = session.orvel({"pause"});
    EXPECT_EQ(pause.status, 1);
    EXPECT_EQ(pause.err, "Error: Daemon not running. Start with: orvel daemon\n");
    // Reload announces itself on stdout before it finds no daemon, and its error is worded
    // differently from that of the other commands, so the two texts are checked separately.
    auto reload = session.orvel({"reload"});
    EXPECT_EQ(reload.status, 1);
    EXPECT_NE(reload.out.find("Reloading configuration"), std::string::npos);
    EXPECT_EQ(reload.err, "Error: Daemon is not running. Start it with 'orvel daemon'\n");
    auto monitor = session.orvel({"set-monitor", "HDMI-1", "x.png", "--mode", "zoom"});
    EXPECT_EQ(monitor.err, "Error: Daemon not running. Start with: orvel daemon\n");
}

TEST(DaemonCore, OfTwoRacingDaemonsExactlyOneWins) {
    DaemonSession session;
    // Each daemon gets a log of its own, since which of them loses is known only afterwards and
    // its message must not mix with the winner's.
    ChildProcess first = session.spawn_daemon("first.log");
    ChildProcess second = session.spawn_daemon("second.log");
    ASSERT_TRUE(wait_until([&] { return !first.running() || !second.running(); }, 15s));
    // The wait above ends with the first exit. This pause gives the other daemon time to fail too,
    // so that the comparison below catches both giving up as well as both staying.
    std::this_thread::sleep_for(1s);
    EXPECT_NE(first.running(), second.running());
    const std::string loser_log = read_file(session.home().file(first.running() ? "second.log" : "first.log"));
    EXPECT_NE(loser_log.find("Error: Another daemon is already running (PID: "), std::string::npos) << loser_log;
    // The winner still answers on the socket, so the loser did not take the socket file with it
    // when it left.
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
}

TEST(DaemonCore, KilledDaemonLeavesFilesThatTheNextOneCleansUp) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Kept now because daemon_pid() names the new process after the second start, while the log
    // line expected then carries the old PID.
    const pid_t dead = session.daemon_pid();
    ::kill(dead, SIGKILL);
    // SIGKILL cannot be caught, so the daemon gets no chance to clean up, and both files must
    // still be there for the next start to deal with.
    ASSERT_TRUE(wait_until([&] { return !session.daemon_running(); }, 10s));
    ASSERT_TRUE(std::filesystem::exists(session.pid_path()));
    ASSERT_TRUE(std::filesystem::exists(session.socket_path()));

    ASSERT_TRUE(session.start_daemon()) << session.log();
    EXPECT_NE(session.log().find(fmt::format("Cleaning up stale PID file (pid {} not running)", dead)),
              std::string::npos);
    EXPECT_EQ(read_file(session.pid_path()), std::to_string(session.daemon_pid()));
}

// Writers killed mid-write leave their temporaries; a start removes those of
// writers that are gone, and only those.
TEST(DaemonCore, StartRemovesTheTemporariesOfWritersThatAreGone) {
    DaemonSession session;
    const std::string directory = session.cache_dir() + "/orvel";
    std::filesystem::create_directories(directory + "/ab");
    const int gone = ended_process_id();
    // A temporary's name is a dot, the target's name, ".tmp-", the writer's PID and a
    // random-looking suffix. The third lies in a subfolder, so looking through the top folder
    // alone would miss it.
    const std::string stale[] = {
        directory + fmt::format("/.state.json.tmp-{}-0123456789abcdef", gone),
        directory + fmt::format("/.screen.json.tmp-{}-0123456789abcdef", gone),
        directory + fmt::format("/ab/.ab12.tmp-{}-0123456789abcdef", gone),
    };
    // Three reasons to stay: the first carries this test's own PID, which is alive; the second has
    // no PID, so nothing shows that its writer is gone; the third is an ordinary file.
    const std::string kept[] = {
        directory + fmt::format("/.state.json.tmp-{}-0123456789abcdef", ::getpid()),
        directory + "/.state.json.tmp-0123456789abcdef",
        directory + "/notes.txt",
    };
    for (const auto& path : stale) write_file(path, "x");
    for (const auto& path : kept) write_file(path, "x");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(DaemonCore, LiveOtherDaemonAndGarbagePidFileStopStartUp) {
    DaemonSession session;
    // The test's own PID stands for a live process. No lock is held on the file here, so the
    // number alone must be enough to refuse the start.
    write_file(session.pid_path(), std::to_string(::getpid()));
    auto running = session.orvel({"daemon"});
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running.err, fmt::format("Error: Another daemon is already running (PID: {})\n", ::getpid()));
    // A refused start must leave the file as it was, since it belongs to the other process.
    EXPECT_EQ(read_file(session.pid_path()), std::to_string(::getpid()));

    // The blanks and the line feed around the text are trimmed before it is reported: "  abc\n"
    // comes back as "abc".
    write_file(session.pid_path(), "  abc\n");
    auto garbage = session.orvel({"daemon"});
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.err, "Error: Invalid PID in file: abc\n");
}

// An empty PID file is a daemon between creating the file and writing its
// PID, or one killed in that moment: whether it lives is the file's lock.
TEST(DaemonCore, AnEmptyPidFileIsDecidedByItsLock) {
    DaemonSession session;
    write_file(session.pid_path(), "");
    {
        // The lock lives as long as this descriptor and goes when the block closes it. O_CLOEXEC
        // matters because a child that inherited the descriptor would share the lock and could
        // keep it beyond the block.
        util::UniqueFd held(::open(session.pid_path().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held);
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        auto starting = session.orvel({"daemon"});
        EXPECT_EQ(starting.status, 1);
        // The file holds no PID to report, so only the text before the number is compared.
        EXPECT_TRUE(starting.err.starts_with("Error: Another daemon is already running (PID: ")) << starting.err;
    }
    // The same empty file, now unlocked, counts as left behind: the start succeeds and writes its
    // own PID into it.
    ASSERT_TRUE(session.start_daemon()) << session.log();
    EXPECT_EQ(read_file(session.pid_path()), std::to_string(session.daemon_pid()));
}

TEST(DaemonCore, SighupWithBrokenConfigKeepsTheOldOne) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    // This is well-formed TOML, but "zoom" is a mode the daemon refuses, so the reload fails on a
    // value rather than on syntax. The mode must then still be "fill", the one in force since the
    // start without a config file.
    write_file(session.config_dir() + "/orvel/config.toml", "[general]\nmode = \"zoom\"\n");
    ::kill(session.daemon_pid(), SIGHUP);
    EXPECT_TRUE(session.wait_for_log("Failed to reload config: Failed to parse config file"));
    EXPECT_NE(session.raw_request("{\"command\":\"query_current\"}\n").find("\"mode\":\"fill\""), std::string::npos);

    write_file(session.config_dir() + "/orvel/config.toml", "[general]\nmode = \"tile\"\n");
    ::kill(session.daemon_pid(), SIGHUP);
    EXPECT_TRUE(session.wait_for_log("Configuration reloaded"));
    EXPECT_TRUE(wait_until(
        [&] {
            return session.raw_request("{\"command\":\"query_current\"}\n").find("\"mode\":\"tile\"") !=
                   std::string::npos;
        },
        5s));
}

// A configuration that is a named pipe nobody writes: an ordinary open would
// wait for a writer, at start before the socket exists, at a reload with the
// whole loop.
TEST(DaemonCore, AConfigurationThatIsAPipeNeverHoldsStartOrReload) {
    DaemonSession session;
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    const std::string path = session.config_dir() + "/orvel/config.toml";
    const std::string refusal = "Not a regular file: " + path + " (a named pipe)";
    {
        UnwrittenFifo config(path);
        EXPECT_FALSE(session.start_daemon());
        EXPECT_NE(session.log().find("Error: " + refusal), std::string::npos) << session.log();
        EXPECT_FALSE(config.held_a_reader());
    }

    // The path must hold no pipe for the good start. remove() merely returns false if the path is
    // already gone.
    std::filesystem::remove(path);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Made only after the daemon is up, so the reload is the first to meet the pipe.
    UnwrittenFifo config(path);
    ::kill(session.daemon_pid(), SIGHUP);
    EXPECT_TRUE(session.wait_for_log("Failed to reload config: " + refusal)) << session.log();
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
    EXPECT_FALSE(config.held_a_reader());
}

TEST(DaemonCore, ReadinessIsSentToTheNotifySocket) {
    DaemonSession session;
    const std::string path = session.home().file("notify.sock");
    // The socket is bound before the daemon starts, because a datagram sent to a path where no
    // socket is bound fails instead of waiting for one.
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(session.start_daemon({}, {"NOTIFY_SOCKET=" + path})) << session.log();
    char buffer[64] = {};
    // By the time start_daemon() returns the message must already be queued. If it is not, recv()
    // gives -1 at once, and the check on got turns that into an empty string instead of a huge
    // length.
    const ssize_t got = ::recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
    ::close(listener);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "READY=1\n");
    EXPECT_NE(session.log().find("Notified systemd: READY=1"), std::string::npos);
}

TEST(DaemonCore, BadRequestsNeverStopTheDaemon) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string requests[] = {
        "garbage\n",
        std::string("\x00\xff\xfe\x01\n", 5),
        "{\"command\":\"status\"}",  // no line feed, then end of stream: still answered
        "{\"command\":\"set\"}\n",
        "{\"command\":\"random\"}\n",
        "{\"command\":\"next\"}\n",
        "{\"command\":\"list\",\"source\":\"/nonexistent\"}\n",
        "[1,2,3]\n",
        "",
    };
    // Replies are thrown away here, as surviving the input is the point; the checks after the loop
    // show that the daemon still works.
    for (const auto& request : requests) (void)session.raw_request(request, 5s);
    // The first 16 characters are exactly {"success":true, so the data after them does not matter.
    EXPECT_EQ(session.raw_request("{\"command\":\"status\"}", 5s).substr(0, 16), "{\"success\":true,") << session.log();
    EXPECT_EQ(session.raw_request("{\"command\":\"random\"}\n"),
              "{\"success\":false,\"error\":\"No active playlist\"}\n");
    EXPECT_EQ(session.raw_request("{\"command\":\"list\",\"source\":\"/nonexistent\"}\n"),
              "{\"success\":false,\"error\":\"Path does not exist: /nonexistent\",\"causes\":[\"No such file or "
              "directory (os "
              "error 2)\"]}\n");
    EXPECT_TRUE(session.daemon_running());
}

TEST(DaemonCore, TenThousandRequestsLeaveDescriptorsAndMemoryFlat) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // A warm-up, so that memory and descriptors the daemon takes on first use are already in the
    // baseline.
    for (int i = 0; i < 50; ++i) (void)session.raw_request("{\"command\":\"status\"}\n");
    const auto fds_before = open_fd_count(session.daemon_pid());
    const auto memory_before = resident_kib(session.daemon_pid());
    // The remainder by 3 picks the request: 0 asks for monitors, 1 sends nonsense, 2 asks for
    // status. Failed requests are thus checked for leaks as well as good ones.
    for (int i = 0; i < 10000; ++i) {
        const std::string request = i % 3 == 0 ? "{\"command\":\"query_monitors\"}\n"
                                               : (i % 3 == 1 ? "nonsense\n" : "{\"command\":\"status\"}\n");
        (void)session.raw_request(request);
    }
    EXPECT_EQ(open_fd_count(session.daemon_pid()), fds_before);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed memory in quarantine, so resident size says
    // nothing there; that build checks for leaks directly instead.
    EXPECT_LT(resident_kib(session.daemon_pid()), memory_before + 2048);
#else
    (void)memory_before;
#endif
}

TEST(DaemonCore, SurvivesTheXServerRestartingUnderIt) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // The liveness check runs when the loop wakes, at most every 5 s.
    ASSERT_TRUE(session.restart_x_server());
    EXPECT_NE(session.log().find("X11 connection lost, will attempt reconnect"), std::string::npos);
    EXPECT_NE(session.raw_request("{\"command\":\"query_monitors\"}\n").find("\"success\":true"), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
