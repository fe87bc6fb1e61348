// How the daemon follows the desktop it draws on, whatever the display
// server: outputs plugged, moved or resized, the current workspace, whether
// anybody can see the wallpaper, and other programs that set the
// background.

#include "daemon/state.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::desktop"};

}  // namespace

void Daemon::watch_visibility() {
    const bool was_held = playback_held_.has_value();
    playback_held_.reset();
    const bool watching = display_ && plan_.config.animation.pause_on_idle;
    if (display_) display_->watch_visibility(watching);
    if (was_held && !watching) kLog.info("Animation playback resumed");
    check_visibility();
}

void Daemon::check_visibility() {
    if (!display_ || !plan_.config.animation.pause_on_idle) return;
    const std::vector<display::Output> monitors =
        known_layout_ ? known_layout_->monitors : std::vector<display::Output>{};
    auto unseen = display_->unseen(monitors);
    if (!unseen) {
        kLog.debug("Failed to tell whether the wallpaper can be seen: {}", unseen.error().message());
        return;
    }
    if (*unseen == playback_held_) return;
    playback_held_ = *unseen;
    if (playback_held_) {
        kLog.info("Animation playback held: {}", display::describe(*playback_held_));
        // Whatever paints the background from what the server publishes
        // gets the frame that stays.
        hold_animation();
    } else {
        kLog.info("Animation playback resumed");
    }
}

Result<ScreenLayout> Daemon::discover_layout() {
    if (!display_) return std::unexpected(no_display());
    if (auto refreshed = display_->refresh_size(); !refreshed) return std::unexpected(refreshed.error());
    auto monitors = display_->outputs();
    if (!monitors) return forward_error(monitors);
    const auto [width, height] = screen_size();
    return ScreenLayout{width, height, std::move(*monitors)};
}

Status Daemon::on_monitors_changed() {
    if (!display_) return {};
    kLog.debug("Outputs changed ({})", display_name_);
    return refresh_wallpapers();
}

void Daemon::on_desktop_changed() {
    // With the window manager's socket connected its workspace events rule,
    // so that one switch is never applied twice.
    if (!desktop_ || window_manager_) return;
    // The source reads its own errors off as telling nothing.
    if (auto changes = desktop_->read()) apply_workspace_changes(*changes);
}

void Daemon::on_background_replaced() {
    if (!display_ || plan_.yielded) return;
    stand_aside();
}

void Daemon::stand_aside() {
    // Drawing back over the other program would start a fight that neither
    // side can win; the user's next request decides.
    plan_.yielded = true;
    // A transition's next steps would draw over it too.
    if (display_) display_->stop_transition();
    kLog.info(
        "Background replaced by another program; not drawing over it until the next command, workspace or "
        "monitor change");
}

}  // namespace orvel::daemon
