/*
 * Tests the command line at two levels. The CliGrammar tests call the parser in-process and look
 * into its outcome, which holds either a parsed Cli with one command's arguments or an exit
 * status. The CliBinary tests run the built program and check its exit status, its output streams
 * and the libraries it loads. Together they separate usage errors, which the parser answers with
 * status 2, from errors found once a command runs, which exit with 1.
 */
#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "support/process.hpp"

namespace orvel::cli {
namespace {

using testing::orvel_binary;
using testing::run_process;

// Supplies the program name as argv[0], so tests list only what follows it. The pointers in argv
// refer to the strings in `words`, so they are collected after the insert, which may move those
// strings, and `words` must not change before parse returns.
ParseOutcome parse_words(std::vector<std::string> words) {
    words.insert(words.begin(), "orvel");
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    return parse(static_cast<int>(argv.size()), argv.data());
}

// Gives -1 when the words parsed into a command, which no expected exit status equals, so a
// wrongly accepted line fails the comparison instead of throwing.
int status_of(const ParseOutcome& outcome) {
    const int* status = std::get_if<int>(&outcome);
    return status == nullptr ? -1 : *status;
}

TEST(CliGrammar, SetCarriesEveryOptionWithItsDefaults) {
    auto outcome = parse_words({"set", "/walls"});
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    const auto& set = std::get<SetArgs>(std::get<Cli>(outcome).command);
    EXPECT_EQ(set.source, "/walls");
    EXPECT_EQ(set.mode, "fill");
    EXPECT_FALSE(set.monitor);
    EXPECT_FALSE(set.random);
    EXPECT_FALSE(set.interval);
    EXPECT_FALSE(set.animate);
    EXPECT_EQ(set.max_fps, 60u);

    // The mode comes back as typed, "Tile" with its capital, because the parser neither folds nor
    // checks it. The interval adds up its parts, 1m30s being 60 + 30 = 90 seconds, and a frame
    // rate of 0 is a valid value, distinct from the default of 60.
    auto full = parse_words({"set", "x.gif", "-m", "Tile", "-o", "DP-1", "-r", "-i", "1m30s", "-a", "--max-fps", "0"});
    ASSERT_TRUE(std::holds_alternative<Cli>(full));
    const auto& all = std::get<SetArgs>(std::get<Cli>(full).command);
    EXPECT_EQ(all.mode, "Tile");
    EXPECT_EQ(all.monitor, "DP-1");
    EXPECT_TRUE(all.random);
    ASSERT_TRUE(all.interval);
    EXPECT_EQ(all.interval->secs, 90u);
    EXPECT_TRUE(all.animate);
    EXPECT_EQ(all.max_fps, 0u);
}

TEST(CliGrammar, VerboseIsAcceptedBeforeAndAfterTheSubCommand) {
    for (const auto& words : {std::vector<std::string>{"-v", "status"}, std::vector<std::string>{"status", "-v"},
                              std::vector<std::string>{"set", "a.png", "--verbose"}}) {
        auto outcome = parse_words(words);
        ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << words[0];
        EXPECT_TRUE(std::get<Cli>(outcome).verbose) << words[0];
    }
    EXPECT_FALSE(std::get<Cli>(parse_words({"status"})).verbose);
}

TEST(CliGrammar, OtherSubCommandsParse) {
    auto daemon = parse_words({"daemon", "-d", "-c", "/tmp/c.toml"});
    ASSERT_TRUE(std::holds_alternative<Cli>(daemon));
    const auto& args = std::get<DaemonArgs>(std::get<Cli>(daemon).command);
    EXPECT_TRUE(args.daemonize);
    EXPECT_EQ(args.config, "/tmp/c.toml");
    // Without -c the config stays empty, so a later step can tell that no file was named.
    EXPECT_FALSE(std::get<DaemonArgs>(std::get<Cli>(parse_words({"daemon"})).command).config);

    auto query = parse_words({"query", "current"});
    EXPECT_EQ(std::get<QueryArgs>(std::get<Cli>(query).command).what, QueryCommand::Current);

    auto monitor = parse_words({"set-monitor", "HDMI-1", "pic.png", "--mode", "fit"});
    const auto& set_monitor = std::get<SetMonitorArgs>(std::get<Cli>(monitor).command);
    EXPECT_EQ(set_monitor.monitor, "HDMI-1");
    EXPECT_EQ(set_monitor.source, "pic.png");
    EXPECT_EQ(set_monitor.mode, "fit");

    for (const char* name : {"next", "prev", "reload", "status", "pause", "resume", "toggle"})
        EXPECT_TRUE(std::holds_alternative<Cli>(parse_words({name}))) << name;
    EXPECT_TRUE(std::holds_alternative<RandomArgs>(std::get<Cli>(parse_words({"random"})).command));
    EXPECT_TRUE(std::holds_alternative<ClearCacheArgs>(std::get<Cli>(parse_words({"clear-cache"})).command));
    EXPECT_EQ(std::get<DaemonArgs>(std::get<Cli>(parse_words({"daemon", "--log-file", "d.log"})).command).log_file,
              "d.log");
}

TEST(CliGrammar, QuietIsAcceptedBeforeAndAfterTheSubCommandButNotWithVerbose) {
    EXPECT_TRUE(std::get<Cli>(parse_words({"-q", "pause"})).quiet);
    EXPECT_TRUE(std::get<Cli>(parse_words({"set", "a.png", "--quiet"})).quiet);
    EXPECT_FALSE(std::get<Cli>(parse_words({"pause"})).quiet);
    // Asking for both quiet and verbose is a usage error, not a case where the last one wins.
    EXPECT_EQ(status_of(parse_words({"-q", "-v", "pause"})), 2);
}

TEST(CliGrammar, TransitionsAreReadOnEveryCommandThatChangesThePicture) {
    // The expected values for the options below: "wipe:up" splits into a kind and a direction, and
    // "500ms" becomes 0 whole seconds plus 500,000,000 nanoseconds.
    const config::TransitionStyle wipe_up{config::TransitionKind::Wipe, config::WipeDirection::Up};
    const TransitionArgs full{wipe_up, config::Duration{0, 500'000'000}, 30u};
    const std::vector<std::string> options{"--transition",           "wipe:up", "--transition-duration", "500ms",
                                           "--transition-step-rate", "30"};
    // Appends the same options to each command and returns its arguments. It uses EXPECT because
    // ASSERT needs a function returning void; after a failed parse, std::get throws and the test
    // still fails.
    const auto with = [&](std::vector<std::string> words) {
        words.insert(words.end(), options.begin(), options.end());
        auto outcome = parse_words(words);
        EXPECT_TRUE(std::holds_alternative<Cli>(outcome)) << words[0];
        return std::get<Cli>(outcome).command;
    };
    EXPECT_EQ(std::get<SetArgs>(with({"set", "a.png"})).transition, full);
    EXPECT_EQ(std::get<NextArgs>(with({"next"})).transition, full);
    EXPECT_EQ(std::get<PrevArgs>(with({"prev"})).transition, full);
    EXPECT_EQ(std::get<SetMonitorArgs>(with({"set-monitor", "DP-1", "a.png"})).transition, full);
    // Without them the configured transition applies.
    EXPECT_EQ(std::get<SetArgs>(std::get<Cli>(parse_words({"set", "a.png"})).command).transition, TransitionArgs{});
}

// The cases sit at the edges of what is accepted. 4294967296 is 2^32, one more than 32 unsigned
// bits hold, and an interval of "90" lacks a unit. A step rate of 0 is refused although --max-fps
// takes 0, and 241 and 11s are too large. A bad --mode is missing here because it passes the
// parser and fails later with status 1.
TEST(CliGrammar, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"set", "a.png", "--max-fps", "fast"},
        {"set", "a.png", "--max-fps", "4294967296"},
        {"set", "a.png", "--max-fps", "-1"},
        {"set", "a.png", "--interval", "90"},
        {"set", "a.png", "--interval", "5 parsecs"},
        {"set"},
        {"query"},
        {"frobnicate"},
        {"set-monitor", "HDMI-1"},
        {"status", "--bogus"},
        {"set", "a.png", "--transition", "dissolve"},
        {"set", "a.png", "--transition", "wipe:sideways"},
        {"next", "--transition-duration", "-1s"},
        {"prev", "--transition-duration", "11s"},
        {"set-monitor", "HDMI-1", "a.png", "--transition-step-rate", "0"},
        {"set", "a.png", "--transition-step-rate", "241"},
    };
    for (const auto& words : cases) EXPECT_EQ(status_of(parse_words(words)), 2) << fmt::format("{}", words.size());
}

TEST(CliBinary, HelpVersionAndBareInvocation) {
    // With no arguments the help is an error message: it goes to stderr with status 2 and stdout
    // stays empty, so a script reading the output gets nothing. Asked for with --help, it goes to
    // stdout with status 0.
    auto bare = run_process(orvel_binary(), {});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.out.empty());
    EXPECT_NE(bare.err.find("set-monitor"), std::string::npos);

    auto help = run_process(orvel_binary(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("A wallpaper setter and daemon for X11 desktops\n")) << help.out;
    EXPECT_NE(help.out.find("Set a wallpaper from a file, directory, or URL"), std::string::npos);

    auto sub_help = run_process(orvel_binary(), {"set", "--help"});
    EXPECT_EQ(sub_help.status, 0);
    EXPECT_NE(sub_help.out.find("--max-fps"), std::string::npos);
    EXPECT_NE(sub_help.out.find("without it only its first frame is shown"), std::string::npos) << sub_help.out;

    auto version = run_process(orvel_binary(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvel 0.1.0\n");

    auto usage = run_process(orvel_binary(), {"set", "a.png", "--max-fps", "fast"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("Usage"), std::string::npos);
}

// The loader's trace mode lists every library loaded at start-up and stops
// before the program runs. libcurl, and the TLS library it brings, belong to
// the first download only; the formatting and logging libraries and the C++
// runtime are built in.
TEST(CliBinary, StartsWithoutTheDownloadLibraries) {
    // The status and output come from the loader here, since --version is not reached.
    auto traced = run_process(orvel_binary(), {"--version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    ASSERT_EQ(traced.status, 0) << traced.err;
    // Proves that the listing really was produced. Without it, empty output would satisfy each of
    // the absence checks below.
    EXPECT_NE(traced.out.find("libc.so.6"), std::string::npos) << traced.out;
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libfmt", "libspdlog"})
        EXPECT_EQ(traced.out.find(library), std::string::npos) << library << " in:\n" << traced.out;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizer builds keep the shared C++ runtime their own runtimes expect.
    EXPECT_EQ(traced.out.find("libstdc++"), std::string::npos) << traced.out;
#endif
}

TEST(CliBinary, BadModeFailsWithStatusOneBeforeAnythingElse) {
    // No DISPLAY and no daemon: the mode error must still be the one reported.
    auto result =
        run_process(orvel_binary(), {"set", "/nonexistent.png", "--mode", "zoom"}, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: Unknown scale mode: zoom. Valid modes: fill, fit, stretch, center, tile\n");
}

TEST(CliBinary, MissingDisplayIsReportedBeforeTheFileIsRead) {
    testing::TempDir dir;
    // Contents that would fail to decode, so an attempt to read the picture first would show up as
    // a different error.
    testing::write_file(dir.file("a.png"), "not even a png");
    auto result = run_process(orvel_binary(), {"set", dir.file("a.png")}, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Error: DISPLAY environment variable not set. Is an X11 server running?"),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace orvel::cli
