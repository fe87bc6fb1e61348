#include "main/app.hpp"

#include <type_traits>

#include "config/types.hpp"
#include "daemon/still_load.hpp"
#include "ipc/client.hpp"
#include "main/daemon_commands.hpp"
#include "main/daemon_entry.hpp"
#include "main/foreground.hpp"
#include "main/local_commands.hpp"
#include "main/record_commands.hpp"
#include "media/video_format.hpp"
#include "sources/github.hpp"
#include "sources/local_source.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::cli {
namespace {

constexpr log::Target kLog{"orvel"};

// Steps are drawn over time by the daemon's loop; a one-shot run has no
// loop to draw them in, and says so rather than ignoring the option.
void note_instant_change(const TransitionArgs& transition) {
    if (transition.style && transition.style->kind != config::TransitionKind::None)
        kLog.warn("Transitions need the daemon; without it the wallpaper changes at once");
}

// Whether this session's daemon would draw on a Wayland compositor, by the
// configuration's [general] backend. A configuration that does not parse
// leaves the choice to auto; a daemon started then reports the parse error.
bool on_wayland() {
    auto config = config::Config::load_default();
    return runs_on_wayland(config ? config->general.backend : config::DisplayServer::Auto);
}

// Starts the daemon in the background as `orvel daemon -d` starts it, with
// its log beside its socket, to be handed a request this process cannot
// keep on screen; `why` ends the line that says so.
Status start_daemon_in_background(std::optional<config::DisplayServer> backend, std::string_view why) {
    auto runtime = util::private_runtime_dir();
    if (!runtime) return forward_error(runtime);
    DaemonArgs daemon;
    daemon.daemonize = true;
    daemon.log_file = (*runtime / "orvel.log").string();
    daemon.backend = backend;
    auto pid = start_background_daemon(daemon);
    if (!pid) return forward_error(pid);
    log::say("Started the daemon in the background (PID: {}): {}", *pid, why);
    return {};
}

// On Wayland a wallpaper lasts only as long as the program that shows it,
// so where X11 would do the work in this process, the daemon does it.
Status start_daemon_for_wayland() {
    return start_daemon_in_background(config::DisplayServer::Wayland,
                                      "on Wayland a wallpaper lasts only while its program runs");
}

// A video plays only while a program decodes it, and the daemon is the
// one that plays videos: a file by its name or its content, a URL by its
// name.
bool names_a_video(const std::string& source) {
    if (media::has_video_name(source)) return true;
    return !daemon::is_http_url(source) && media::file_holds_video(util::expand_tilde(source));
}

// A request the daemon just started for it did not take: the send error,
// or a daemon that refused without a reason.
Status not_taken(const SetRoute& route) {
    if (!route.status) return route.status;
    return fail("The daemon did not take the request");
}

// `set` always offers the work to the daemon first, without asking whether
// one runs; only a silent refusal or a failed delivery brings it back here.
Status route_set(const SetArgs& args) {
    // One monitor is the daemon's to compose; without it there is no way to
    // keep the others' pictures.
    if (args.monitor) {
        if (!ipc::is_daemon_running()) {
            if (!on_wayland())
                return fail("Setting the wallpaper of one monitor needs the daemon. Start with: orvel daemon");
            if (auto started = start_daemon_for_wayland(); !started) return started;
        }
        return cmd_set_monitor(
            SetMonitorArgs{*args.monitor, args.source, args.mode, args.transition, false, args.animate, args.max_fps});
    }
    auto mode = config::scale_mode_from_str(args.mode);
    if (!mode) return forward_error(mode);
    // The daemon, and a later step through the playlist, may run in another
    // directory than this command.
    auto absolute = sources::absolute_source(sources::normalize_github_url(args.source));
    if (!absolute) return forward_error(absolute);
    const std::string& normalized = *absolute;
    if (auto route = offer_set_to_daemon(args, normalized, *mode); route.handled) return route.status;
    const bool wayland = on_wayland();
    if (wayland || names_a_video(normalized)) {
        auto started = wayland ? start_daemon_for_wayland()
                               : start_daemon_in_background(std::nullopt, "a video plays only while its program runs");
        if (!started) return started;
        auto route = offer_set_to_daemon(args, normalized, *mode);
        return route.handled ? route.status : not_taken(route);
    }
    note_instant_change(args.transition);
    return set_wallpaper(ForegroundSet{args.source, normalized, *mode, args.random, args.interval, args.animate,
                                       args.max_fps, args.recursive, args.span});
}

template <class StepArgs>
Status route_step(bool forward, const StepArgs& args) {
    if (ipc::is_daemon_running()) {
        if (auto route = offer_step_to_daemon(forward, args.transition, args.monitor); route.handled)
            return route.status;
    } else if (on_wayland()) {
        if (auto started = start_daemon_for_wayland(); !started) return started;
        auto route = offer_step_to_daemon(forward, args.transition, args.monitor);
        return route.handled ? route.status : not_taken(route);
    }
    // An output's own slideshow is the daemon's; the playlist file holds
    // only the screen's.
    if (args.monitor) return fail("Stepping the slideshow of one monitor needs the daemon. Start with: orvel daemon");
    note_instant_change(args.transition);
    return forward ? cmd_next() : cmd_prev();
}

// A running daemon keeps the screen itself, and on Wayland only a running
// program keeps a wallpaper: the daemon started there restores the record
// at start. Elsewhere this process puts it back.
Status route_restore() {
    if (ipc::is_daemon_running()) {
        log::say("The daemon is running and keeps the screen itself; nothing to restore");
        return {};
    }
    if (on_wayland()) return start_daemon_for_wayland();
    return restore_in_foreground();
}

}  // namespace

Status dispatch(const Cli& cli) {
    return std::visit(
        [](const auto& args) -> Status {
            using Args = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<Args, SetArgs>)
                return route_set(args);
            else if constexpr (std::is_same_v<Args, NextArgs>)
                return route_step(true, args);
            else if constexpr (std::is_same_v<Args, PrevArgs>)
                return route_step(false, args);
            else if constexpr (std::is_same_v<Args, ListArgs>)
                return cmd_list(args.source, args.recursive);
            else if constexpr (std::is_same_v<Args, StatusArgs>)
                return cmd_status();
            else if constexpr (std::is_same_v<Args, DaemonArgs>)
                return run_daemon_command(args);
            else if constexpr (std::is_same_v<Args, ReloadArgs>) {
                kLog.info("Reloading configuration");
                return cmd_reload();
            } else if constexpr (std::is_same_v<Args, PauseArgs>)
                return cmd_pause();
            else if constexpr (std::is_same_v<Args, ResumeArgs>)
                return cmd_resume();
            else if constexpr (std::is_same_v<Args, ToggleArgs>)
                return cmd_toggle();
            else if constexpr (std::is_same_v<Args, QueryArgs>)
                return args.what == QueryCommand::Current ? cmd_query_current(args) : cmd_query(args.what);
            else if constexpr (std::is_same_v<Args, RestoreArgs>)
                return route_restore();
            else if constexpr (std::is_same_v<Args, SetWorkspaceArgs>)
                return cmd_set_workspace(args);
            else if constexpr (std::is_same_v<Args, RandomArgs>)
                return cmd_random();
            else if constexpr (std::is_same_v<Args, ClearCacheArgs>)
                return cmd_clear_cache();
            else if constexpr (std::is_same_v<Args, WatchArgs>)
                return cmd_watch(args);
            else
                return cmd_set_monitor(args);
        },
        cli.command);
}

}  // namespace orvel::cli
