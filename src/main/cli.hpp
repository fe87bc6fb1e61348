#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/duration.hpp"
#include "config/transition.hpp"
#include "config/types.hpp"

namespace orvel::cli {

// A command's own transition, each part overriding the configured one.
struct TransitionArgs {
    std::optional<config::TransitionStyle> style;
    std::optional<config::Duration> duration;
    std::optional<std::uint32_t> step_rate;
    friend bool operator==(const TransitionArgs&, const TransitionArgs&) = default;
};

struct SetArgs {
    std::string source;
    std::string mode = "fill";  // checked by the handler, not the parser
    std::optional<std::string> monitor;
    bool random = false;
    bool recursive = false;
    std::optional<config::Duration> interval;
    bool animate = false;
    std::uint32_t max_fps = 60;
    TransitionArgs transition;
    // One picture over the whole screen rather than a copy per output;
    // absent: as [general] span says.
    bool span = false;
};
struct NextArgs {
    TransitionArgs transition;
    // Steps that output's own slideshow rather than the screen's playlist.
    std::optional<std::string> monitor;
};
struct PrevArgs {
    TransitionArgs transition;
    std::optional<std::string> monitor;
};
struct ListArgs {
    std::string source;
    bool recursive = false;
};
struct DaemonArgs {
    std::optional<std::string> config;
    bool daemonize = false;
    // Where the daemon's log lines go instead of standard output.
    std::optional<std::string> log_file;
    // The display server to draw on, over [general] backend.
    std::optional<config::DisplayServer> backend;
};
struct ReloadArgs {};
struct RestoreArgs {};
struct RandomArgs {};
struct ClearCacheArgs {};
struct StatusArgs {};
struct PauseArgs {};
struct ResumeArgs {};
struct ToggleArgs {};
enum class QueryCommand { Monitors, Current };
struct QueryArgs {
    QueryCommand what = QueryCommand::Monitors;
    // `query current --path`: only the local file each output shows.
    bool path = false;
};
struct SetMonitorArgs {
    std::string monitor;
    std::string source;
    std::string mode = "fill";
    TransitionArgs transition;
    // Drops the output's own picture instead of setting one.
    bool clear = false;
    bool animate = false;
    std::uint32_t max_fps = 60;
};
struct WatchArgs {
    // Event kinds to follow; none follows every kind.
    std::vector<std::string> kinds;
    // The daemon's JSON lines as they come, instead of the readable form.
    bool json = false;
};
struct SetWorkspaceArgs {
    std::uint64_t workspace = 0;
    std::string source;
    std::string mode = "fill";
};

using Commands = std::variant<SetArgs, NextArgs, PrevArgs, ListArgs, DaemonArgs, ReloadArgs, StatusArgs, PauseArgs,
                              ResumeArgs, ToggleArgs, QueryArgs, SetMonitorArgs, SetWorkspaceArgs, RandomArgs,
                              ClearCacheArgs, RestoreArgs, WatchArgs>;

struct Cli {
    bool verbose = false;
    // No informational output; errors are still printed.
    bool quiet = false;
    Commands command;
};

// Either a parsed command line, or the exit status the parser decided on
// after printing help (0), the version (0) or a usage error (2).
using ParseOutcome = std::variant<Cli, int>;

ParseOutcome parse(int argc, const char* const* argv);

// One level of the grammar as the parser knows it, so the shell completions
// and the manual can be checked against the real thing instead of a copy.
struct CommandOutline {
    // Space-separated sub-command path: "" for the top level, "set",
    // "query monitors".
    std::string path;
    // Every spelling of every option, e.g. "-m" and "--mode".
    std::vector<std::string> options;
    // Value names of the positional arguments, in order ("MONITOR", "SOURCE").
    std::vector<std::string> positionals;
};

// The top level first, then every sub-command depth first in help order.
std::vector<CommandOutline> grammar_outline();

// The whole process: parse, set up logging, dispatch, report.
int run(int argc, char** argv);

}  // namespace orvel::cli
