/*
 * Runs real hook programs through the daemon and checks when they start, what arguments they get
 * and how they end. A test writes a configuration with hook_config, starts the daemon, changes the
 * wallpaper with orvel set, and then polls a file the hook writes or the daemon's log, since the
 * hook runs apart from the command that caused it. The recording script can also be held at a
 * FIFO, which lets a test decide how long a run lasts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// A hook that appends its arguments to `record`, one line per run, each
// argument followed by a tab; with `gate`, each run then waits for a line
// on that FIFO before it ends.
std::string write_recording_hook(const DaemonSession& session, const std::string& record,
                                 const std::string& gate = "") {
    const std::string script = session.home().file("record-hook");
    // Arguments "a b" and "" are recorded as "a b", tab, tab, so spaces and empty values stay
    // visible. The path stands in single quotes for the shell and must not contain one itself.
    std::string body = "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\t' \"$argument\"; done >> '" + record +
                       "'\necho >> '" + record + "'\necho recorded\n";
    // Opening a FIFO for reading blocks until a writer opens it, so the run stays alive after its
    // line has been recorded.
    if (!gate.empty()) body += "read line < '" + gate + "'\n";
    write_file(script, body);
    ::chmod(script.c_str(), 0755);
    return script;
}

// A file that does not exist yet reads as no lines, which lets callers poll before the first run.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(std::filesystem::exists(path) ? read_file(path) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// More lines than asked for also satisfy the wait; callers compare the contents afterwards.
bool wait_for_lines(const std::string& path, std::size_t count) {
    return wait_until([&] { return lines_of(path).size() >= count; }, 20s);
}

// Arguments {"a", "{file}"} with timeout "1s" give on_change = ['a', '{file}'] and timeout = '1s'.
// Single quotes make TOML literal strings, so backslashes and double quotes pass unchanged, but an
// argument must not contain a single quote.
std::string hook_config(const std::vector<std::string>& arguments, const std::string& timeout = "") {
    std::string list;
    for (const auto& argument : arguments) list += (list.empty() ? "" : ", ") + std::string("'") + argument + "'";
    std::string toml = "[hooks]\non_change = [" + list + "]\n";
    if (!timeout.empty()) toml += "timeout = '" + timeout + "'\n";
    return toml;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(DaemonHooks, RunWithTheChangesValuesForAFileAURLAndAnAnimation) {
    DaemonSession session;
    const std::string record = session.home().file("runs");
    const std::string hook = write_recording_hook(session, record);
    session.write_config(hook_config({hook, "{file}", "{source}", "{output}", "{mode}", "--wallpaper={file}"}));
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // The space in the name shows that a value reaches the hook as one argument and is not split
    // into words.
    const std::string picture = session.home().file("my green.png");
    write_solid_png(picture, 8, 8, kGreen);
    HttpServer server;
    const Bytes blue = encode_png(solid_image(8, 8, kBlue));
    server.route("/b.png", std::string(blue.begin(), blue.end()), "image/png");
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));

    ASSERT_EQ(session.orvel({"set", picture, "--mode", "fit"}).status, 0);
    ASSERT_TRUE(wait_for_lines(record, 1)) << session.log();
    // The two tabs in a row enclose the empty {output}: this set names no monitor.
    EXPECT_EQ(lines_of(record)[0], picture + "\t" + picture + "\t\tfit\t--wallpaper=" + picture + "\t");
    EXPECT_TRUE(session.wait_for_log("The change hook " + hook + " printed: recorded"));
    EXPECT_TRUE(session.wait_for_log("The change hook " + hook + " finished (exit status 0)"));

    ASSERT_EQ(session.orvel({"set", server.url("/b.png")}).status, 0);
    ASSERT_TRUE(wait_for_lines(record, 2)) << session.log();
    // The cache file's name is not known beforehand, so it is taken from the record, up to the
    // first tab, and then checked by its folder and its bytes.
    const std::string cached = lines_of(record)[1].substr(0, lines_of(record)[1].find('\t'));
    EXPECT_TRUE(cached.starts_with(session.cache_dir() + "/orvel/")) << cached;
    EXPECT_EQ(read_file(cached), std::string(blue.begin(), blue.end()));
    EXPECT_EQ(lines_of(record)[1], cached + "\t" + server.url("/b.png") + "\t\tfill\t--wallpaper=" + cached + "\t");

    ASSERT_EQ(session.orvel({"set", gif, "--animate"}).status, 0);
    ASSERT_TRUE(wait_for_lines(record, 3)) << session.log();
    EXPECT_EQ(lines_of(record)[2], gif + "\t" + gif + "\t\tfill\t--wallpaper=" + gif + "\t");

    // A reload takes the changed hook.
    session.write_config(hook_config({hook, "again", "{source}"}));
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    ASSERT_EQ(session.orvel({"set", picture}).status, 0);
    ASSERT_TRUE(wait_for_lines(record, 4)) << session.log();
    EXPECT_EQ(lines_of(record)[3], "again\t" + picture + "\t");
}

TEST(DaemonHooks, ChangesDuringARunAreFoldedIntoOneRunWithTheLatest) {
    DaemonSession session;
    const std::string record = session.home().file("runs");
    const std::string gate = session.home().file("gate");
    // The FIFO must exist before the first run; without it the shell's redirection would fail and
    // the run would end at once.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string hook = write_recording_hook(session, record, gate);
    session.write_config(hook_config({hook, "{file}"}));
    ASSERT_TRUE(session.start_daemon()) << session.log();
    std::vector<std::string> pictures;
    for (int index = 0; index < 6; ++index) {
        pictures.push_back(session.home().file("p" + std::to_string(index) + ".png"));
        // Neighbouring pictures differ in colour, so each set really changes the screen.
        write_solid_png(pictures.back(), 8, 8, index % 2 == 0 ? kRed : kGreen);
    }
    const auto release_run = [&] {
        // Opening for writing blocks until the hook has the FIFO open for reading, so a release
        // cannot come too early and get lost between the recorded line and the read.
        const int writer = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "\n", 1), 1);
        ::close(writer);
    };

    ASSERT_EQ(session.orvel({"set", pictures[0]}).status, 0);
    ASSERT_TRUE(wait_for_lines(record, 1)) << session.log();
    // The first run holds; these five all come while it runs.
    for (int index = 1; index < 6; ++index) ASSERT_EQ(session.orvel({"set", pictures[index]}).status, 0);
    EXPECT_EQ(lines_of(record).size(), 1u);
    release_run();
    ASSERT_TRUE(wait_for_lines(record, 2)) << session.log();
    release_run();
    // Both runs have to finish before the record is compared. Pictures 1 to 4 must be missing from
    // it: the second run carries picture 5, the latest change.
    ASSERT_TRUE(wait_until([&] { return count_of(session.log(), "finished (exit status 0)") == 2; }, 20s))
        << session.log();
    EXPECT_EQ(lines_of(record), (std::vector<std::string>{pictures[0] + "\t", pictures[5] + "\t"}));
}

// Gone, or left a zombie for whoever adopted it to reap.
bool process_ended(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!std::filesystem::exists(stat)) return true;
    const std::string text = read_file(stat);
    // The program name in parentheses may itself contain spaces or parentheses, so the search is
    // for the last one. In "123 (sleep) Z 1" it is at index 10 and the state letter at 12.
    const auto state = text.rfind(')');
    return state != std::string::npos && text.compare(state + 2, 1, "Z") == 0;
}

TEST(DaemonHooks, AHookThatHangsIsEndedWithItsProcessGroupAtTheLimit) {
    DaemonSession session;
    const std::string child_pid = session.home().file("child.pid");
    // The shell starts a sleeping child, notes its process id and waits for it. Ending the shell
    // alone would leave the child running for ten minutes, so the child's end shows that the whole
    // group was signalled. The picture's path becomes $0 of the script, which does not use it.
    session.write_config(
        hook_config({"sh", "-c", "sleep 600 & echo $! > " + child_pid + "; echo waiting; wait", "{file}"}, "1s"));
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string picture = session.home().file("red.png");
    write_solid_png(picture, 8, 8, kRed);

    ASSERT_EQ(session.orvel({"set", picture}).status, 0);
    ASSERT_TRUE(session.wait_for_log("The change hook sh ran past its 1s limit; ending it", 20s)) << session.log();
    EXPECT_TRUE(session.wait_for_log("The change hook sh failed (ended by signal 15")) << session.log();
    EXPECT_TRUE(session.wait_for_log("The change hook sh printed: waiting"));
    // The shell creates the file before echo writes the number, so existence alone is not enough
    // to read it.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(child_pid) && !read_file(child_pid).empty(); }, 5s));
    const pid_t sleeper = std::stoi(read_file(child_pid));
    EXPECT_TRUE(wait_until([&] { return process_ended(sleeper); }, 10s));
    // The daemon answered all along.
    EXPECT_EQ(session.raw_request("{\"command\":\"pause\"}\n"), "{\"success\":true}\n");
}

TEST(DaemonHooks, AMissingProgramIsLoggedAndTheDaemonGoesOn) {
    DaemonSession session;
    session.write_config(hook_config({"orvel-no-such-hook-program", "{file}"}));
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string picture = session.home().file("red.png");
    write_solid_png(picture, 8, 8, kRed);

    // The set command must succeed although its hook cannot be started; the picture does not
    // depend on the hook.
    ASSERT_EQ(session.orvel({"set", picture}).status, 0);
    EXPECT_TRUE(
        session.wait_for_log("The change hook's program orvel-no-such-hook-program was not found (looked in PATH)"))
        << session.log();
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
}

}  // namespace
}  // namespace orvel::testing
