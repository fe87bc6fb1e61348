// Workspace switches and monitor changes reported by the window manager.

#include <type_traits>

#include "daemon/state.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

}  // namespace

std::optional<ipc::NivoIpcClient> Daemon::try_connect_nivo() {
    auto client = ipc::NivoIpcClient::connect();
    if (!client) {
        kLog.debug("nivo not running, workspace integration disabled");
        return std::nullopt;
    }
    if (auto subscribed = client->subscribe({"workspace", "monitor"}); !subscribed) {
        kLog.debug("Failed to subscribe to nivo events");
        return std::nullopt;
    }
    kLog.info("Connected to nivo IPC (subscribed to workspace, monitor events)");
    return std::move(*client);
}

Status Daemon::handle_nivo_event(const ipc::NivoEvent& event) {
    return std::visit(
        [this](const auto& kind) -> Status {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ipc::NivoEvent::Workspace>) {
                kLog.debug("Workspace changed: {} -> {}", kind.previous, kind.current);
                return on_workspace_change(kind.current);
            } else if constexpr (std::is_same_v<Kind, ipc::NivoEvent::Monitor>) {
                kLog.info("Monitor event: {} {}", kind.name, kind.action);
                return on_monitor_change(kind.name, kind.action);
            } else {
                return {};
            }
        },
        event.kind);
}

Status Daemon::on_workspace_change(std::uint64_t workspace) {
    state_.current_workspace = workspace;
    save_record();
    const auto& entries = state_.config.workspaces;
    const auto entry = std::ranges::find(entries, workspace, &config::WorkspaceConfig::id);
    if (entry == entries.end()) return {};
    state_.yielded = false;
    supersede_screen_loads();
    std::optional<ipc::IpcClient> nobody;
    if (begin_still_set(screen_request(entry->source, entry->mode), nobody, false)) return {};
    return set_wallpaper_from_source(entry->source, entry->mode.value_or(state_.config.general.mode), false,
                                     state_.config.transition);
}

Status Daemon::on_monitor_change(const std::string& name, const std::string& action) {
    if (action == "added" || action == "changed") {
        kLog.info("Monitor {}: {} - re-applying wallpapers", action, name);
        return refresh_wallpapers();
    }
    if (action == "removed") {
        kLog.info("Monitor removed: {}", name);
        // The screen no longer shows what the state says, so the next change
        // must compose it afresh even if the outputs end up as before.
        if (state_.monitor_wallpapers.erase(name) > 0) known_layout_.reset();
        return {};
    }
    kLog.debug("Unknown monitor action: {} for {}", action, name);
    return {};
}

Status Daemon::refresh_wallpapers() {
    if (!x11_) return {};
    auto layout = discover_layout();
    if (!layout) return forward_error(layout);
    // The window manager and RandR both report one plug; whichever comes
    // second finds the screen already composed for it.
    if (known_layout_ == *layout) {
        kLog.debug("Monitor layout unchanged, nothing to redraw");
        return {};
    }
    kLog.info("Screen is {}x{} with {} monitor(s)", layout->width, layout->height, layout->monitors.size());
    known_layout_ = *layout;
    state_.yielded = false;
    // Fullscreen windows cover the monitors there are now.
    check_visibility();
    return redraw_for_layout(*layout);
}

bool Daemon::wants_per_monitor(const std::vector<x11::Monitor>& monitors) const {
    if (monitors.size() >= 2 && !state_.monitor_wallpapers.empty()) return true;
    return std::ranges::any_of(monitors, [&](const x11::Monitor& monitor) {
        return std::ranges::find(state_.config.monitors, monitor.name, &config::MonitorConfig::name) !=
               state_.config.monitors.end();
    });
}

Status Daemon::redraw_for_layout(const ScreenLayout& layout) {
    if (animation_active()) return restart_animation_for_new_screen();
    // A picture loading for the whole screen or for a monitor is checked
    // against the layout once it is ready, and made again for it then.
    if (pending_set_ || (pending_composite_ && pending_composite_->request) ||
        (pending_animation_ && !pending_animation_->playing))
        return {};
    if (loader_ && x11_) return begin_redraw(layout);
    if (wants_per_monitor(layout.monitors)) {
        if (auto composited = composite_all_wallpapers(layout.monitors); !composited) return composited;
        kLog.debug("Wallpapers refreshed (composited {} monitors)", layout.monitors.size());
        return {};
    }
    Status redrawn;
    if (state_.screen_wallpaper) {
        const ScreenWallpaper shown = *state_.screen_wallpaper;
        redrawn = set_wallpaper_from_source(shown.source, shown.mode, false);
    } else if (state_.playlist && state_.playlist->current_index < state_.playlist->images.size()) {
        redrawn = set_wallpaper(state_.playlist->images[state_.playlist->current_index], state_.playlist->mode);
    } else if (!state_.config.default_.source.empty()) {
        redrawn = apply_default_wallpaper();
    } else {
        return {};
    }
    if (redrawn) kLog.debug("Wallpapers refreshed");
    return redrawn;
}

Status Daemon::begin_redraw(const ScreenLayout& layout) {
    if (wants_per_monitor(layout.monitors)) {
        if (pending_composite_) loader_->cancel(pending_composite_->ticket);
        submit_composite(layout.monitors, std::nullopt);
        return {};
    }
    std::optional<ipc::IpcClient> nobody;
    std::optional<ipc::commands::Set> request;
    if (state_.screen_wallpaper) {
        request = screen_request(state_.screen_wallpaper->source, state_.screen_wallpaper->mode);
    } else if (state_.playlist && state_.playlist->current_index < state_.playlist->images.size()) {
        request = screen_request(state_.playlist->images[state_.playlist->current_index], state_.playlist->mode);
    } else if (begin_default_wallpaper(nobody)) {
        return {};
    } else {
        // Kept on the server, or nothing to load: drawn at once.
        return apply_default_wallpaper();
    }
    if (begin_still_set(*request, nobody, false)) return {};
    return set_wallpaper(request->source, *request->mode);
}

Status Daemon::restart_animation_for_new_screen() {
    ActiveAnimation& playing = *active_animation_;
    ipc::commands::Set request;
    request.source = playing.source;
    request.mode = playing.mode;
    request.max_fps = playing.max_fps;
    request.animate = true;
    const std::size_t frame = playing.current_frame;
    // The frames are scaled to the screen once, so a new screen size needs
    // them again. The frame on screen stays meanwhile, but the old set is
    // let go now rather than held beside the new one.
    playing.forget_frames();
    if (!begin_animation(request, std::nullopt, frame)) {
        drop_animation();
        return fail("The animation cannot be loaded again now");
    }
    return {};
}

}  // namespace orvel::daemon
