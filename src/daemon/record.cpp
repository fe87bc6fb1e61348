// The daemon's memory of what the user asked the screen to show: written
// whenever it changes, read back at start so that a restart, a reboot or a
// crash ends with the same wallpaper on screen.

#include <filesystem>

#include "daemon/state.hpp"
#include "sources/colour.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::record"};

// A local file or directory that no longer exists; URLs are the download
// cache's to answer for.
bool gone(const std::string& source) {
    if (is_http_url(source) || sources::names_colour(source)) return false;
    std::error_code error;
    return !std::filesystem::exists(util::expand_tilde(source), error);
}

}  // namespace

void Daemon::note_chosen_screen(const ipc::commands::Set& request) {
    plan_.chosen_screen =
        state::ScreenRecord::Picture{request.source, request.mode.value_or(plan_.config.general.mode), request.animate,
                                     request.max_fps, request.span.value_or(plan_.config.general.span)};
}

state::ScreenRecord Daemon::current_record() const { return plan_.record(); }

void Daemon::save_record() {
    state::ScreenRecord record = current_record();
    if (record == saved_record_) return;
    // Nothing chosen yet is nothing to write: a fresh daemon leaves an
    // unreadable record alone for inspection.
    if (!saved_record_ && !record.screen && record.monitors.empty()) return;
    if (auto saved = record.save(); !saved) {
        kLog.warn("Failed to save what is on screen: {}", saved.error().message());
        return;
    }
    saved_record_ = std::move(record);
}

bool Daemon::restore_recorded_wallpaper() {
    if (!plan_.config.general.restore || !plan_.config.default_.source.empty()) return false;
    auto loaded = state::ScreenRecord::load();
    if (!loaded) {
        kLog.warn("Not restoring the last wallpaper: {}: {}", loaded.error().message(),
                  loaded.error().causes().empty() ? "" : loaded.error().causes().back());
        return false;
    }
    if (!*loaded) return false;
    saved_record_ = **loaded;
    return restore_screen(std::move(**loaded));
}

void Daemon::restore_after_reconnect() {
    // The new server's background is empty, and none of what was drawn on
    // the old one is left: the screen is put back as at start, from what
    // the daemon holds rather than from the file, which may lag behind it
    // when a write failed. The configured default wins here too.
    // A program that killed our old connection to take the background
    // keeps it.
    if (display_ && display_->background_belongs_to_another_program()) return stand_aside();
    std::optional<ipc::IpcClient> nobody;
    if (begin_default_wallpaper(nobody)) return;
    if (plan_.config.default_.source.empty() && restore_screen(current_record())) return;
    // Nothing chosen: the playlist's picture, or the default drawn the
    // direct way.
    if (auto reapplied = reapply_wallpaper(); !reapplied)
        kLog.warn("Failed to re-apply wallpaper after {} reconnect: {}", display_name_, reapplied.error().message());
}

bool Daemon::restore_screen(state::ScreenRecord record) {
    for (const auto& [name, picture] : record.monitors) {
        if (gone(picture.source)) {
            kLog.warn("Not restoring the wallpaper of monitor {}: {} is gone", name, picture.source);
            continue;
        }
        plan_.monitor_wallpapers[name] =
            MonitorWallpaper{name, picture.source, picture.mode, picture.animate, picture.max_fps, false};
        if (picture.animate) plan_.animated_monitor = name;
    }
    plan_.apply_configured_monitors();
    if (record.slideshow) {
        plan_.slideshow_interval = config::Duration::from_secs(record.slideshow->interval_secs);
        plan_.paused = record.slideshow->paused;
        restart_slideshow_period();
    }
    if (record.workspace != 0) plan_.workspace = display::Workspace{record.workspace, std::nullopt};
    if (record.screen && gone(record.screen->source)) {
        kLog.warn("Not restoring the wallpaper of the screen: {} is gone", record.screen->source);
        record.screen.reset();
    }
    if (!record.screen && plan_.monitor_wallpapers.empty()) return false;
    plan_.chosen_screen = record.screen;
    if (record.screen) kLog.info("Restoring the last wallpaper: {}", record.screen->source);
    auto shown = show_chosen_screen();
    if (!shown) {
        kLog.warn("Failed to restore the last wallpaper: {}", shown.error().message());
        return false;
    }
    return *shown;
}

Result<bool> Daemon::show_chosen_screen() {
    if (plan_.chosen_screen) {
        const auto& screen = *plan_.chosen_screen;
        ipc::commands::Set request = screen_request(screen.source, screen.mode);
        request.animate = screen.animate;
        request.max_fps = screen.max_fps;
        request.span = screen.span;
        if (screen.animate && plays_as_animation(request, plan_.config.animation)) {
            plan_.screen_wallpaper = ScreenWallpaper{screen.source, screen.mode, screen.span, true};
            // Outputs with animations of their own: the one set last plays.
            if (resume_planned_animation(false)) return true;
        }
        if (names_playlist(screen.source)) {
            // A playlist goes on where it was; one saved for another source
            // starts again from the directory.
            const auto& playlist = plan_.playlist;
            if (!playlist || playlist->source != screen.source || playlist->current_index >= playlist->images.size()) {
                std::optional<ipc::IpcClient> nobody;
                return begin_still_set(request, nobody, false);
            }
            plan_.screen_wallpaper =
                ScreenWallpaper{playlist->images[playlist->current_index], playlist->mode, screen.span, false};
        } else {
            plan_.screen_wallpaper = ScreenWallpaper{screen.source, screen.mode, screen.span, screen.animate};
        }
    }
    if (!known_layout_) return false;
    if (resume_planned_animation(false)) return true;
    if (auto drawn = begin_redraw(*known_layout_); !drawn) return std::unexpected(std::move(drawn.error()));
    return true;
}

}  // namespace orvel::daemon
