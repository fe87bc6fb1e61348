/*
 * Turns the command line into a Cli value and runs the chosen command to an exit status. Building
 * a Grammar declares the sub-commands and binds their options to members of the same object, which
 * CLI11 fills while it parses; chosen() then picks the filled struct of the sub-command that was
 * used. Text with a syntax of its own is checked by validators during parsing and read a second
 * time afterwards, so a bad value ends as a usage error before any work starts. parse() has to
 * succeed before chosen() may be called, and run() sets up logging between parsing and
 * dispatching.
 */
#include "main/cli.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "ipc/subscription.hpp"
#include "main/app.hpp"
#include "util/log.hpp"

namespace orvel::cli {
namespace {

// Shared between the commands that take the same option, so that their help texts agree.
constexpr const char* kModeHelp = "Scaling mode (fill, fit, stretch, center, tile)";
constexpr const char* kStepMonitorHelp = "Step only that monitor's own slideshow";
constexpr const char* kRecursiveHelp = "Include images in subdirectories of a directory source";

// Wraps the duration reader so a rejected --interval is a usage error.
CLI::Validator duration_validator() {
    // CLI11 takes an empty string as acceptance and any other text as the reason for refusal. The
    // refusal is thrown as a ParseError, which parse() turns into status 2.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The parsed value is dropped here: the option stores plain text, and chosen() parses
            // it again into a Duration.
            auto parsed = config::parse_duration(text);
            return parsed ? std::string() : parsed.error().message();
        },
        "DURATION");
}

// The texts of one command's transition options, read into TransitionArgs
// once parsing has checked them.
struct TransitionText {
    // An empty style or duration stands for an option that was not given; args() then leaves that
    // field unset, so the configured value holds.
    std::string style;
    std::string duration;
    std::optional<std::uint32_t> step_rate;

    // CLI11 keeps references to the members bound here, so this object must stay in place until
    // parsing is over. Each command needs its own instance, or the options of one would write into
    // the fields of another.
    void add_to(CLI::App* command) {
        command
            ->add_option("--transition", style,
                         "Transition to the new picture: none, fade, wipe[:left|right|up|down] or grow[:X,Y]")
            ->type_name("STYLE")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    auto parsed = config::parse_transition_style(text);
                    return parsed ? std::string() : parsed.error().message();
                },
                "STYLE"));
        command
            ->add_option("--transition-duration", duration,
                         "Length of the transition (e.g., \"300ms\", \"1s\"; at most 10s)")
            ->type_name("DURATION")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    auto parsed = config::parse_duration(text);
                    if (!parsed) return parsed.error().message();
                    // The text may be a well-formed duration and still be longer than a transition
                    // may last. The check takes a whole transition, so the duration is joined by a
                    // default style and a rate of 60, which lies within the 1 to 240 that
                    // --transition-step-rate allows.
                    auto checked = config::check_transition(config::Transition{{}, *parsed, 60});
                    return checked ? std::string() : checked.error().message();
                },
                "DURATION"));
        // Both ends of the range are accepted, so 1 passes and 0 is refused. The 240 in the help
        // text is written by hand and has to follow kMaxTransitionStepRate.
        command->add_option("--transition-step-rate", step_rate, "Steps per second of the transition (1 to 240)")
            ->type_name("RATE")
            ->check(CLI::Range(std::uint32_t{1}, config::kMaxTransitionStepRate));
    }

    // Call this after a successful parse. The results are dereferenced unchecked because the
    // validators in add_to() have accepted the same texts; without them a bad text would
    // dereference a failed result.
    TransitionArgs args() const {
        TransitionArgs parsed;
        if (!style.empty()) parsed.style = *config::parse_transition_style(style);
        if (!duration.empty()) parsed.duration = *config::parse_duration(duration);
        parsed.step_rate = step_rate;
        return parsed;
    }
};

// Holds the parser together with the variables it writes to. The app refers to the other members
// by address, so a Grammar has to stay where it was built until chosen() has copied the result
// out.
struct Grammar {
    CLI::App app{"A wallpaper setter and daemon for X11 desktops", "orvel"};
    // Parsing fills the two flags directly; the command stays a default SetArgs until parse()
    // assigns what chosen() returns.
    Cli cli;
    SetArgs set;
    std::string interval_text;
    ListArgs list;
    DaemonArgs daemon;
    // These three are plain text, and chosen() moves each into its optional in DaemonArgs if the
    // option was given.
    std::string daemon_config;
    std::string daemon_log_file;
    std::string daemon_backend;
    SetMonitorArgs set_monitor;
    SetWorkspaceArgs set_workspace;
    TransitionText set_transition;
    TransitionText next_transition;
    TransitionText prev_transition;
    std::optional<std::string> next_monitor;
    std::optional<std::string> prev_monitor;
    bool query_path = false;
    TransitionText set_monitor_transition;

    // The app owns the sub-commands; these pointers are set in the constructor and let chosen()
    // ask which one was parsed.
    CLI::App* set_cmd = nullptr;
    CLI::App* next_cmd = nullptr;
    CLI::App* prev_cmd = nullptr;
    CLI::App* list_cmd = nullptr;
    CLI::App* daemon_cmd = nullptr;
    CLI::App* reload_cmd = nullptr;
    CLI::App* restore_cmd = nullptr;
    CLI::App* status_cmd = nullptr;
    CLI::App* pause_cmd = nullptr;
    CLI::App* resume_cmd = nullptr;
    CLI::App* toggle_cmd = nullptr;
    CLI::App* query_cmd = nullptr;
    CLI::App* query_monitors_cmd = nullptr;
    CLI::App* query_current_cmd = nullptr;
    CLI::App* set_monitor_cmd = nullptr;
    CLI::App* set_workspace_cmd = nullptr;
    CLI::App* random_cmd = nullptr;
    CLI::App* clear_cache_cmd = nullptr;
    CLI::App* watch_cmd = nullptr;
    WatchArgs watch;

    // The bound members already hold their defaults, so an option left out keeps its default, and
    // capture_default_str() copies that value into the help, as with "fill" for --mode.
    Grammar() {
        app.set_version_flag("-V,--version", std::string("orvel ") + ORVEL_VERSION, "Print version");
        app.set_help_flag("-h,--help", "Print help");
        CLI::Option* verbose = app.add_flag("-v,--verbose", cli.verbose, "Enable verbose logging");
        // The exclusion works in both directions: -v with -q is a usage error in either order.
        app.add_flag("-q,--quiet", cli.quiet, "Print no informational output, only errors (for scripts)")
            ->excludes(verbose);
        // Exactly one sub-command must be named, so "orvel -v" alone is a usage error. The
        // unconditional return at the end of chosen() relies on this.
        app.require_subcommand(1);
        // Lets -v follow the sub-command name as well as precede it.
        app.fallthrough();

        set_cmd = app.add_subcommand("set", "Set a wallpaper from a file, directory, or URL");
        set_cmd
            ->add_option("source", set.source,
                         "Path or URI to the wallpaper source (file, directory, URL, or github://user/repo/path)")
            ->required()
            ->type_name("SOURCE");
        // Any text passes the parser. An unknown mode is refused by the handler, so it ends with
        // status 1 instead of the 2 of a usage error.
        set_cmd->add_option("-m,--mode", set.mode, kModeHelp)->type_name("MODE")->capture_default_str();
        set_cmd->add_option("-o,--monitor", set.monitor, "Target monitor (default: all)")->type_name("MONITOR");
        set_cmd->add_flag("-r,--random", set.random, "Shuffle images when source is a directory");
        set_cmd->add_flag("-R,--recursive", set.recursive, kRecursiveHelp);
        set_cmd
            ->add_option("-i,--interval", interval_text,
                         "Auto-rotate interval (e.g., \"5m\", \"30s\", \"1h\"). Process stays running")
            ->type_name("INTERVAL")
            ->check(duration_validator());
        set_cmd->add_flag("-a,--animate", set.animate,
                          "Play an animated GIF, APNG or WebP; without it only its first frame is shown");
        set_cmd->add_option("--max-fps", set.max_fps, "Max FPS for animations (default: 60)")
            ->type_name("MAX_FPS")
            ->capture_default_str();
        set_cmd->add_flag("--span", set.span,
                          "One picture over the whole screen (a panorama) instead of a copy on each monitor");
        set_transition.add_to(set_cmd);

        next_cmd = app.add_subcommand("next", "Advance to the next image in the playlist");
        next_transition.add_to(next_cmd);
        next_cmd->add_option("-o,--monitor", next_monitor, kStepMonitorHelp)->type_name("MONITOR");
        prev_cmd = app.add_subcommand("prev", "Go back to the previous image in the playlist");
        prev_transition.add_to(prev_cmd);
        prev_cmd->add_option("-o,--monitor", prev_monitor, kStepMonitorHelp)->type_name("MONITOR");
        random_cmd = app.add_subcommand("random", "Show a random image of the playlist (needs the daemon)");

        list_cmd = app.add_subcommand("list", "List images from a source (directory, GitHub, URL)");
        list_cmd->add_option("source", list.source, "Path or URI to list")->required()->type_name("SOURCE");
        list_cmd->add_flag("-R,--recursive", list.recursive, kRecursiveHelp);

        daemon_cmd = app.add_subcommand("daemon", "Start the daemon");
        daemon_cmd->add_option("-c,--config", daemon_config, "Path to config file")->type_name("CONFIG");
        daemon_cmd->add_flag("-d,--daemonize", daemon.daemonize,
                             "Start in the background; returns once the daemon is ready, or with its error");
        daemon_cmd->add_option("--log-file", daemon_log_file, "Append the daemon's log to this file")
            ->type_name("PATH");
        // The validator uses the same reader that chosen() calls later, which is what allows
        // chosen() to dereference its result without a check.
        daemon_cmd
            ->add_option("--backend", daemon_backend,
                         "Display server to draw on: auto (Wayland when WAYLAND_DISPLAY answers, else X11), x11 or "
                         "wayland")
            ->type_name("SERVER")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    auto parsed = config::parse_display_server(text);
                    return parsed ? std::string() : parsed.error().message();
                },
                "SERVER"));

        reload_cmd = app.add_subcommand("reload", "Reload configuration");
        restore_cmd = app.add_subcommand(
            "restore", "Put back the wallpaper last set, from the screen record (for .xinitrc; no daemon needed)");
        status_cmd = app.add_subcommand("status", "Get current status (the daemon's when one runs, and the playlist)");
        pause_cmd = app.add_subcommand("pause", "Pause animations and slideshow");
        resume_cmd = app.add_subcommand("resume", "Resume animations and slideshow");
        toggle_cmd = app.add_subcommand("toggle", "Toggle pause state");
        clear_cache_cmd = app.add_subcommand("clear-cache", "Delete the daemon's downloaded images");

        watch_cmd = app.add_subcommand("watch", "Print the daemon's events as they come, until interrupted");
        // Takes any number of names, including none, and does not check them here. The help takes
        // its list from ipc::event_names(), so it follows the kinds defined there.
        watch_cmd->add_option("kinds", watch.kinds, "Event kinds to follow: " + ipc::event_names() + " (default: all)")
            ->type_name("KINDS");
        watch_cmd->add_flag("--json", watch.json, "Print each event as the daemon's JSON line");

        query_cmd = app.add_subcommand("query", "Query daemon information");
        // A bare "orvel query" is a usage error, so chosen() can take a query that is not
        // "current" to be "monitors".
        query_cmd->require_subcommand(1);
        query_monitors_cmd = query_cmd->add_subcommand("monitors", "List connected monitors (JSON)");
        query_current_cmd = query_cmd->add_subcommand(
            "current", "Current wallpaper info (JSON); without a daemon, what the screen record says");
        query_current_cmd->add_flag("--path", query_path,
                                    "Print only the local file each output shows, one line per output");

        set_monitor_cmd = app.add_subcommand("set-monitor", "Set wallpaper for a specific monitor");
        set_monitor_cmd->add_option("monitor", set_monitor.monitor, "Monitor name (e.g., \"DP-1\", \"HDMI-1\")")
            ->required()
            ->type_name("MONITOR");
        // Not marked as required, because --clear can stand in for it; the callback below settles
        // which of the two was given.
        auto* monitor_source =
            set_monitor_cmd->add_option("source", set_monitor.source, "Wallpaper source")->type_name("SOURCE");
        auto* clear = set_monitor_cmd->add_flag("--clear", set_monitor.clear,
                                                "Drop the monitor's own wallpaper: it shows the whole screen's again");
        // One of the two, never both.
        set_monitor_cmd->callback([monitor_source, clear] {
            // The callback runs as part of parsing, and both exceptions are ParseErrors, so
            // parse() reports them with status 2. "set-monitor DP-1" has both counts at 0 and
            // throws the first; "set-monitor DP-1 a.png --clear" has both at 1 and throws the
            // second.
            if (monitor_source->count() == 0 && clear->count() == 0) throw CLI::RequiredError("SOURCE (or --clear)");
            if (monitor_source->count() > 0 && clear->count() > 0) throw CLI::ExcludesError("SOURCE", "--clear");
        });
        set_monitor_cmd->add_option("-m,--mode", set_monitor.mode, kModeHelp)->type_name("MODE")->capture_default_str();
        set_monitor_cmd->add_flag("-a,--animate", set_monitor.animate,
                                  "Play an animated GIF, WebP or APNG on this monitor (shown still without it)");
        set_monitor_cmd->add_option("--max-fps", set_monitor.max_fps, "Max FPS for animations (default: 60)")
            ->type_name("MAX_FPS")
            ->capture_default_str();
        set_monitor_transition.add_to(set_monitor_cmd);

        set_workspace_cmd = app.add_subcommand(
            "set-workspace", "Set the wallpaper of a workspace: now if it is on screen, else when it is shown");
        // The target is an unsigned integer, so CLI11 itself refuses text such as "two" as a usage
        // error.
        set_workspace_cmd
            ->add_option("workspace", set_workspace.workspace, "Workspace number, as the window manager shows it")
            ->required()
            ->type_name("N");
        set_workspace_cmd->add_option("source", set_workspace.source, "Wallpaper source")
            ->required()
            ->type_name("SOURCE");
        set_workspace_cmd->add_option("-m,--mode", set_workspace.mode, kModeHelp)
            ->type_name("MODE")
            ->capture_default_str();
    }

    // Copies the arguments of the parsed sub-command into the variant, so the result outlives the
    // Grammar. Valid only after app.parse() returned without throwing.
    Commands chosen() {
        if (set_cmd->parsed()) {
            if (!interval_text.empty()) set.interval = *config::parse_duration(interval_text);
            set.transition = set_transition.args();
            return set;
        }
        if (next_cmd->parsed()) return NextArgs{next_transition.args(), next_monitor};
        if (prev_cmd->parsed()) return PrevArgs{prev_transition.args(), prev_monitor};
        if (list_cmd->parsed()) return list;
        if (daemon_cmd->parsed()) {
            // Asks for the count and not for an empty text, so each optional is set exactly when
            // its option stood on the command line.
            if (daemon_cmd->count("--config") > 0) daemon.config = daemon_config;
            if (daemon_cmd->count("--log-file") > 0) daemon.log_file = daemon_log_file;
            if (daemon_cmd->count("--backend") > 0) daemon.backend = *config::parse_display_server(daemon_backend);
            return daemon;
        }
        if (reload_cmd->parsed()) return ReloadArgs{};
        if (restore_cmd->parsed()) return RestoreArgs{};
        if (random_cmd->parsed()) return RandomArgs{};
        if (clear_cache_cmd->parsed()) return ClearCacheArgs{};
        if (status_cmd->parsed()) return StatusArgs{};
        if (pause_cmd->parsed()) return PauseArgs{};
        if (resume_cmd->parsed()) return ResumeArgs{};
        if (toggle_cmd->parsed()) return ToggleArgs{};
        // --path belongs to "query current" alone, so query_path is still false for "monitors".
        if (query_cmd->parsed())
            return QueryArgs{query_current_cmd->parsed() ? QueryCommand::Current : QueryCommand::Monitors, query_path};
        if (set_workspace_cmd->parsed()) return set_workspace;
        if (watch_cmd->parsed()) return watch;
        // What is left can only be set-monitor. A new sub-command needs its own branch above, or
        // it would be returned as a set-monitor with empty fields.
        set_monitor.transition = set_monitor_transition.args();
        return set_monitor;
    }
};

// Appends the outline of this command and then, by recursion, those of the commands below it.
void outline_into(const CLI::App& command, const std::string& path, std::vector<CommandOutline>& out) {
    CommandOutline outline{path, {}, {}};
    for (const CLI::Option* option : command.get_options()) {
        // A positional is listed by its value name, such as "SOURCE", and has no dashed spellings
        // to collect.
        if (option->get_positional()) {
            outline.positionals.push_back(option->get_type_name());
            continue;
        }
        // CLI11 stores the names without dashes, so "m" and "mode" become "-m" and "--mode".
        for (const std::string& name : option->get_snames()) outline.options.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) outline.options.push_back("--" + name);
    }
    // Pushed before the recursion, which keeps a parent ahead of its children.
    out.push_back(std::move(outline));
    // The empty filter selects every declared sub-command. The overload without an argument gives
    // those that were parsed, which would be none here.
    for (const CLI::App* sub : command.get_subcommands({})) {
        // The top level has an empty path, so its child becomes "query" without a leading space,
        // and the next level becomes "query monitors".
        outline_into(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
    }
}

// Writes to standard error, so a script reading standard output gets none of it, and returns 2 in
// place of CLI11's own error codes.
int usage_error(const CLI::App& app, const CLI::Error& error) {
    std::cerr << "error: " << error.what() << "\n\n"
              << "Usage: " << app.get_name() << " [OPTIONS] <COMMAND>\n\n"
              << "For more information, try '--help'.\n";
    return 2;
}

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    Grammar grammar;
    // Caught before the parser runs, which would report just the missing sub-command with the
    // short usage lines.
    if (argc <= 1) {
        // A bare invocation is a usage error that shows the whole help.
        std::cerr << grammar.app.help();
        return 2;
    }
    // Help and version requests arrive as exceptions derived from ParseError. Their handlers must
    // come before the general one, or "--help" would be reported as an error with status 2.
    try {
        grammar.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // Prints the help of the sub-command that was named, if there is one, and returns 0.
        return grammar.app.exit(help, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp& help) {
        return grammar.app.exit(help, std::cout, std::cerr);
    } catch (const CLI::CallForVersion& version) {
        return grammar.app.exit(version, std::cout, std::cerr);
    } catch (const CLI::ParseError& error) {
        // Gets the remaining failures: unknown options, missing arguments, refusals by the
        // validators and the throws of the set-monitor callback.
        return usage_error(grammar.app, error);
    }
    grammar.cli.command = grammar.chosen();
    return grammar.cli;
}

// Constructing the Grammar declares everything, so no command line has to be parsed to describe
// it.
std::vector<CommandOutline> grammar_outline() {
    Grammar grammar;
    std::vector<CommandOutline> outline;
    outline_into(grammar.app, "", outline);
    return outline;
}

int run(int argc, char** argv) {
    ParseOutcome outcome = parse(argc, argv);
    // Help, a version request or a usage error has already printed its text, so the process ends
    // here with that status.
    if (const int* status = std::get_if<int>(&outcome)) return *status;
    const Cli& cli = std::get<Cli>(outcome);

    // Has to follow parsing, which supplies verbose and quiet, and precede dispatch(), whose
    // handlers log.
    log::init(cli.verbose, log::color_wanted(), cli.quiet);
    // A peer that hangs up while we write (the X server, a download, a
    // client of the daemon) must be an error on that write, not the end of
    // the process; every write checks its result.
    std::signal(SIGPIPE, SIG_IGN);
    Status result = dispatch(cli);
    if (result) return 0;
    // Standard output may still hold buffered text; flushing it first keeps that text ahead of the
    // error when both go to the same place.
    std::fflush(stdout);
    // Printed directly and not through the log, so --quiet does not hide it.
    fmt::print(stderr, "Error: {}\n", result.error().report());
    // Status 1 means the command was understood but failed, as distinct from the 2 of a usage
    // error.
    return 1;
}

}  // namespace orvel::cli
