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
    const auto& entries = state_.config.workspaces;
    const auto entry = std::ranges::find(entries, workspace, &config::WorkspaceConfig::id);
    if (entry == entries.end()) return {};
    return set_wallpaper_from_source(entry->source, entry->mode.value_or(state_.config.general.mode), false);
}

Status Daemon::on_monitor_change(const std::string& name, const std::string& action) {
    if (action == "added" || action == "changed") {
        kLog.info("Monitor {}: {} - re-applying wallpapers", action, name);
        return refresh_wallpapers();
    }
    if (action == "removed") {
        kLog.info("Monitor removed: {}", name);
        state_.monitor_wallpapers.erase(name);
        return {};
    }
    kLog.debug("Unknown monitor action: {} for {}", action, name);
    return {};
}

Status Daemon::refresh_wallpapers() {
    if (animation_active()) kLog.debug("Active animation detected, will restart on next frame");
    if (!x11_) return {};
    auto monitors = x11::Monitor::get_all(*x11_);
    const std::vector<x11::Monitor> layout = monitors ? std::move(*monitors) : std::vector<x11::Monitor>{};

    if (layout.size() >= 2 && !state_.monitor_wallpapers.empty()) {
        if (auto composited = composite_all_wallpapers(layout); !composited) return composited;
        kLog.debug("Wallpapers refreshed (composited {} monitors)", layout.size());
        return {};
    }
    if (state_.playlist) {
        if (state_.playlist->current_index >= state_.playlist->images.size()) return {};
        if (auto set = set_wallpaper(state_.playlist->images[state_.playlist->current_index], state_.playlist->mode); !set)
            return set;
        kLog.debug("Wallpapers refreshed");
        return {};
    }
    if (!state_.config.default_.source.empty()) return apply_default_wallpaper();
    return {};
}

}  // namespace orvel::daemon
