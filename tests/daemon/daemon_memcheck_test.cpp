// The daemon under valgrind's memcheck through a whole working life: start,
// a few hundred mixed requests, an animation, reloads and shutdown. Any
// invalid access or definitely lost block fails the test.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The shell returns a non-zero status when the program is not found, so one comparison covers both
// a missing and a broken valgrind.
bool valgrind_available() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// Counts matches that do not overlap, so "aa" is found twice in "aaaa". The part must not be
// empty, because the search would then never move on.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Returns the text with its quotes and escapes as JSON, ready to be joined into a request line.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Requests of every kind, good and bad, in a fixed rotation.
std::vector<std::string> mixed_requests(const std::string& folder, const std::string& picture,
                                        const std::string& monitor) {
    // The order matters: the folder is set first so that the steps after it have a slideshow to
    // act on, and its interval of 3600 seconds keeps the timer from stepping in between. The
    // newline ends each request.
    return {
        "{\"command\":\"status\"}\n",
        "{\"command\":\"set\",\"source\":" + quoted(folder) + ",\"interval_secs\":3600}\n",
        "{\"command\":\"next\"}\n",
        "{\"command\":\"prev\"}\n",
        "{\"command\":\"random\"}\n",
        "{\"command\":\"pause\"}\n",
        "{\"command\":\"resume\"}\n",
        "{\"command\":\"toggle\"}\n",
        "{\"command\":\"list\",\"source\":" + quoted(folder) + "}\n",
        "{\"command\":\"query_monitors\"}\n",
        "{\"command\":\"query_current\"}\n",
        "{\"command\":\"set_monitor\",\"monitor\":" + quoted(monitor) + ",\"source\":" + quoted(picture) + "}\n",
        "{\"command\":\"set_monitor\",\"monitor\":\"nowhere\",\"source\":" + quoted(picture) + "}\n",
        "{\"command\":\"set\",\"source\":\"/nonexistent.png\"}\n",
        "{\"command\":\"set_workspace\",\"workspace\":2,\"source\":" + quoted(picture) + "}\n",
        "{\"command\":\"subscribe\",\"events\":[\"workspace\"]}\n",
        "{\"command\":\"unsubscribe\",\"events\":[\"workspace\"]}\n",
        "{\"command\":\"clear_cache\"}\n",
        "not json at all\n",
        "{\"command\":\"set\",\"source\":" + quoted(picture) + ",\"mode\":\"tile\"}\n",
    };
}

// The daemon runs as valgrind's child instead of through start_daemon, and requests are written
// straight to its socket. The verdict comes from valgrind's report, which is read after the
// process has ended.
TEST(DaemonMemcheck, AWholeWorkingLifeHasNoInvalidAccessOrDefiniteLeak) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run a binary built with AddressSanitizer";
#endif
    if (!valgrind_available()) GTEST_SKIP() << "valgrind is not installed";

    // Supplies the home folder, the environment and the socket path; its own way of starting the
    // daemon is not used here.
    DaemonSession session;
    const std::string folder = session.home().file("pictures");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 32, 24, kRed);
    write_solid_png(folder + "/b.png", 16, 16, kGreen);
    write_solid_png(folder + "/c.png", 64, 48, kBlue);
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    const std::string report = session.home().file("memcheck.txt");

    auto environment = session.environment();
    // Definite leaks are counted as errors, so the error summary covers them as well as invalid
    // accesses. The report goes to a file of its own, apart from the daemon's output.
    auto spawned = ChildProcess::spawn(
        {"valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
         "--show-leak-kinds=definite", "--track-fds=no", "--log-file=" + report, orvel_binary(), "-v", "daemon"},
        environment, session.home().file("daemon.log"));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().report();
    ChildProcess daemon = std::move(*spawned);
    // Start-up under valgrind is slow, so the socket is polled with a generous limit until a
    // status succeeds.
    ASSERT_TRUE(wait_until(
        [&] { return session.raw_request("{\"command\":\"status\"}\n").find("success") != std::string::npos; }, 90s))
        << session.log();

    const auto monitors = nlohmann::json::parse(session.raw_request("{\"command\":\"query_monitors\"}\n"));
    const std::string monitor = monitors["data"]["monitors"][0]["name"];
    const auto requests = mixed_requests(folder, folder + "/a.png", monitor);
    // Twenty requests in rotation make ten full rounds. The replies are ignored, because some of
    // the requests are meant to be refused.
    for (std::size_t i = 0; i < 200; ++i) (void)session.raw_request(requests[i % requests.size()], 30s);

    const std::string animate = "{\"command\":\"set\",\"source\":" + quoted(gif) + ",\"animate\":true}\n";
    EXPECT_NE(session.raw_request(animate, 30s).find("\"success\":true"), std::string::npos) << session.log();
    EXPECT_TRUE(session.wait_for_log("Animation started: " + gif, 30s)) << session.log();
    std::this_thread::sleep_for(1s);  // a few frames at 300 ms each

    // The configuration is reloaded twice, once by request and once by SIGHUP, so that both ways
    // run under memcheck.
    EXPECT_NE(session.raw_request("{\"command\":\"reload\"}\n", 30s).find("\"success\":true"), std::string::npos);
    ::kill(daemon.pid(), SIGHUP);
    // The rotation above holds no reload, so the count of two stands for the request and the
    // signal.
    EXPECT_TRUE(wait_until([&] { return occurrences(session.log(), "Configuration reloaded") == 2; }, 30s))
        << session.log();
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n", 30s).find("\"success\":true"), std::string::npos);

    ::kill(daemon.pid(), SIGTERM);
    // The leak check runs as the process exits, so the report must not be read before then.
    ASSERT_TRUE(wait_until([&] { return !daemon.running(); }, 90s)) << "the daemon did not stop under valgrind";

    std::ifstream file(report);
    const std::string summary((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // This also fails when the report is missing or cut short; the next check alone would pass on
    // an empty text.
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(ERROR SUMMARY: 0 errors from 0 contexts)"))) << summary;
    // Matches any amount that does not start with 0, so "definitely lost: 0 bytes" passes and
    // "definitely lost: 1,024 bytes" does not.
    EXPECT_FALSE(std::regex_search(summary, std::regex(R"(definitely lost: [1-9])"))) << summary;
    EXPECT_EQ(::access(session.socket_path().c_str(), F_OK), -1);
    EXPECT_EQ(::access(session.pid_path().c_str(), F_OK), -1);
    // Falls back to the whole report when the heading is absent, since substr throws if it is
    // given npos.
    std::cout << summary.substr(summary.find("HEAP SUMMARY") == std::string::npos ? 0 : summary.find("HEAP SUMMARY"))
              << '\n';
}

}  // namespace
}  // namespace orvel::testing
