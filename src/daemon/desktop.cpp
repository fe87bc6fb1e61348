// How the daemon follows the desktop it draws on, whatever the window
// manager: outputs plugged, moved or resized (RandR), the current desktop
// (EWMH), and other programs that set the background.

#include <cstdlib>
#include <memory>
#include <type_traits>

#include "daemon/state.hpp"
#include "util/log.hpp"
#include "x11/monitors.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

struct FreeEvent {
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
};

}  // namespace

Daemon::X11News Daemon::take_x11_events() {
    X11News news;
    if (!x11_) return news;
    // Everything queued is read, errors of requests we never waited for
    // included, so that nothing piles up in the client library.
    while (std::unique_ptr<xcb_generic_event_t, FreeEvent> event{xcb_poll_for_event(x11_->xcb())}) {
        if (idle_watcher_ && idle_watcher_->affected_by(*event)) news.visibility_changed = true;
        if (!desktop_watcher_) continue;
        const auto meaning = desktop_watcher_->translate(*event);
        if (!meaning) continue;
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, x11::MonitorsChanged>) {
                    news.monitors_changed = true;
                } else if constexpr (std::is_same_v<Kind, x11::DesktopChanged>) {
                    news.desktop_changed = true;
                } else if (!x11_->take_own_root_pixmap_change()) {
                    news.root_pixmap_changed = true;
                }
            },
            *meaning);
    }
    return news;
}

void Daemon::watch_visibility() {
    const bool was_held = playback_held_.has_value();
    idle_watcher_.reset();
    playback_held_.reset();
    if (x11_ && state_.config.animation.pause_on_idle) {
        // Selecting belongs to the connection, as for the desktop watcher.
        if (auto watcher = x11::IdleWatcher::watch(*x11_)) idle_watcher_ = std::move(*watcher);
        else kLog.warn("Animations will play while nobody can see them: {}", watcher.error().message());
    }
    if (was_held && !idle_watcher_) kLog.info("Animation playback resumed");
    check_visibility();
}

void Daemon::check_visibility() {
    if (!x11_ || !idle_watcher_) return;
    const std::vector<display::Output> monitors =
        known_layout_ ? known_layout_->monitors : std::vector<display::Output>{};
    auto unseen = idle_watcher_->check(*x11_, monitors);
    if (!unseen) {
        kLog.debug("Failed to tell whether the wallpaper can be seen: {}", unseen.error().message());
        return;
    }
    if (*unseen == playback_held_) return;
    playback_held_ = *unseen;
    if (playback_held_) {
        kLog.info("Animation playback held: {}", display::describe(*playback_held_));
        // Whatever paints the background from the root's property gets the
        // frame that stays.
        keep_published(true);
    } else {
        kLog.info("Animation playback resumed");
    }
}

Result<ScreenLayout> Daemon::discover_layout() {
    if (!x11_) return fail("X11 connection not available");
    if (auto refreshed = x11_->refresh_screen_size(); !refreshed) return std::unexpected(refreshed.error());
    auto monitors = x11::get_outputs(*x11_);
    if (!monitors) return forward_error(monitors);
    const auto [width, height] = x11_->screen_dimensions();
    return ScreenLayout{width, height, std::move(*monitors)};
}

Status Daemon::on_monitors_changed() {
    if (!x11_) return {};
    kLog.debug("Outputs changed (RandR)");
    return refresh_wallpapers();
}

void Daemon::on_desktop_changed() {
    if (!x11_ || !desktop_watcher_) return;
    auto workspace = desktop_watcher_->current_workspace(*x11_);
    if (!workspace) {
        kLog.debug("Failed to read the current desktop: {}", workspace.error().message());
        return;
    }
    // Window managers write the properties again on many occasions; only a
    // different workspace is a switch. The index is no help here: i3 keeps
    // it when the workspace before the one shown closes.
    if (!*workspace || *workspace == last_workspace_) return;
    last_workspace_ = **workspace;
    kLog.debug("Desktop changed: workspace {} ({})",
               (*workspace)->number ? std::to_string(*(*workspace)->number) : std::string("without a number"),
               (*workspace)->name ? fmt::format("named \"{}\"", *(*workspace)->name) : std::string("no name"));
    if (auto applied = on_workspace_change(**workspace); !applied)
        kLog.warn("Workspace change handling failed: {}", applied.error().message());
}

void Daemon::on_root_pixmap_changed() {
    if (!x11_ || state_.yielded) return;
    auto published = x11_->published_root_pixmap();
    if (!published) {
        kLog.debug("Failed to read _XROOTPMAP_ID: {}", published.error().message());
        return;
    }
    // A property deleted is nobody's picture.
    if (!*published) return;
    // One of our own ids, named again by somebody else: a setter that draws
    // its picture into the pixmap the root names, as xwallpaper does, and
    // publishes it once more. The kept screens are never that pixmap, so
    // only what is on show changed.
    if (x11_->owns_resource(**published)) kLog.info("Another program drew into the wallpaper's pixmap");
    stand_aside();
}

bool Daemon::background_taken_by_another_program() {
    if (!x11_) return false;
    auto published = x11_->published_root_pixmap();
    if (!published || !*published) return false;
    // A pixmap that died with our old connection, or a server that started
    // afresh, leaves nothing to respect.
    return !x11_->owns_resource(**published) && x11_->pixmap_exists(**published);
}

void Daemon::stand_aside() {
    // Drawing back over the other program would start a fight that neither
    // side can win; the user's next request decides.
    state_.yielded = true;
    // A transition's next steps would draw over it too; its pixmaps are no
    // longer on screen.
    end_transition();
    kLog.info("Background replaced by another program; not drawing over it until the next command, workspace or "
              "monitor change");
}

}  // namespace orvel::daemon
