// Workspace switches and output changes reported by the workspace sources.

#include <algorithm>
#include <variant>

#include "daemon/state.hpp"
#include "util/log.hpp"
#include "workspaces/hyprland_source.hpp"
#include "workspaces/i3_source.hpp"
#include "workspaces/nivo_source.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::workspaces"};

}  // namespace

bool Daemon::connect_window_manager() {
    // Each connect logs why there is none to follow.
    std::unique_ptr<workspaces::Source> source;
    if (auto nivo = workspaces::NivoSource::connect())
        source = std::move(*nivo);
    else if (auto i3 = workspaces::I3Source::connect())
        source = std::move(*i3);
    else if (auto hyprland = workspaces::HyprlandSource::connect())
        source = std::move(*hyprland);
    else
        return false;
    window_manager_name_ = std::string(source->name());
    kLog.info("Following the workspaces {} shows", window_manager_name_);
    window_manager_ = std::move(source);
    // What it told on connecting (the workspaces shown then) is read at
    // once: nothing may come on the socket for a while.
    auto told = window_manager_->read();
    if (!told) {
        kLog.debug("{} connection lost: {}", window_manager_name_, told.error().message());
        window_manager_.reset();
        return false;
    }
    apply_workspace_changes(*told);
    return true;
}

void Daemon::apply_workspace_changes(const std::vector<workspaces::Change>& changes) {
    for (const auto& change : changes) {
        Status handled;
        if (const auto* shown = std::get_if<workspaces::WorkspaceShown>(&change)) {
            handled = on_workspace_change(*shown);
            if (!handled) kLog.warn("Workspace change handling failed: {}", handled.error().message());
        } else if (const auto* output = std::get_if<workspaces::OutputChanged>(&change)) {
            handled = on_output_change(*output);
            if (!handled) kLog.warn("{} event handling failed: {}", window_manager_name_, handled.error().message());
        }
    }
}

Status Daemon::on_workspace_change(const workspaces::WorkspaceShown& shown) {
    // An output the display does not know (yet) is no place to draw: the
    // workspace counts for the whole screen.
    if (shown.output) {
        const auto monitors = current_monitors();
        if (std::ranges::find(monitors, *shown.output, &display::Output::name) != monitors.end())
            return on_output_workspace_change(*shown.output, shown.workspace);
    }
    const display::Workspace& workspace = shown.workspace;
    // The outputs' workspaces' pictures give way as a whole-screen
    // workspace's would.
    if (plan_.forget_output_workspaces()) plan_.showing_workspace_picture = true;
    plan_.workspace = workspace;
    save_record();
    if (const config::WorkspaceConfig* entry = plan_.workspace_entry(workspace)) return show_workspace_picture(*entry);
    // A workspace without a picture of its own shows the user's choice; when
    // no workspace's picture came in between, that is on screen already.
    if (!plan_.showing_workspace_picture) return {};
    const bool chosen_elsewhere = plan_.chosen_screen || !plan_.config.default_.source.empty() ||
                                  (plan_.playlist && plan_.playlist->current_index < plan_.playlist->images.size());
    if (!chosen_elsewhere) return {};
    plan_.showing_workspace_picture = false;
    plan_.yielded = false;
    supersede_screen_loads();
    // The workspace's picture is nobody's choice.
    if (!plan_.chosen_screen) plan_.screen_wallpaper.reset();
    auto chosen = show_chosen_screen();
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return {};
}

Status Daemon::on_output_workspace_change(const std::string& output, const display::Workspace& workspace) {
    // The workspace in view: the focused output's is told last.
    plan_.workspace = workspace;
    save_record();
    if (!plan_.show_workspace_on(output, workspace)) return {};
    return redraw_output(output, plan_.config.transition);
}

Status Daemon::redraw_output(const std::string& output, const config::Transition& transition) {
    plan_.yielded = false;
    // Like a whole-screen workspace picture, the switch supersedes what was
    // loading: the screen is composed as the plan is now.
    supersede_screen_loads();
    auto layout = discover_layout();
    if (!layout) return forward_error(layout);
    known_layout_ = *layout;
    if (!workers_ || !display_) return composite_all_wallpapers(layout->monitors);
    submit_composite(std::move(layout->monitors), std::nullopt, RedrawnOutput{output, transition});
    return {};
}

Status Daemon::show_workspace_picture(const config::WorkspaceConfig& entry) {
    plan_.yielded = false;
    plan_.showing_workspace_picture = true;
    supersede_screen_loads();
    // Copied: a request below may replace the kept picture it came from.
    const config::WorkspaceConfig shown = entry;
    std::optional<ipc::IpcClient> nobody;
    if (begin_still_set(screen_request(shown.source, shown.mode), nobody, false)) return {};
    return set_wallpaper_from_source(shown.source, shown.mode.value_or(plan_.config.general.mode), false,
                                     plan_.config.transition);
}

Status Daemon::set_workspace(const ipc::commands::SetWorkspace& request) {
    plan_.keep_workspace_picture(request.workspace, request.source, request.mode);
    if (!plan_.output_workspaces.empty()) {
        const auto outputs = plan_.show_kept_picture_on_outputs(request.workspace);
        if (!outputs.empty()) return redraw_output(outputs.front(), plan_.config.transition);
        kLog.info("Wallpaper kept for workspace {}: {}", request.workspace, request.source);
        return {};
    }
    if (request.workspace == plan_.workspace.number)
        return show_workspace_picture(plan_.workspace_pictures.at(request.workspace));
    kLog.info("Wallpaper kept for workspace {}: {}", request.workspace, request.source);
    return {};
}

Status Daemon::on_output_change(const workspaces::OutputChanged& change) {
    using Action = workspaces::OutputChanged::Action;
    if (change.action == Action::Removed) {
        // Its choice is kept for when it comes back; the display reports
        // the new layout, which is composed then.
        kLog.info("Monitor removed: {}", change.name);
        return {};
    }
    // i3 and sway say that outputs changed, not which.
    if (change.name.empty())
        kLog.info("Monitors changed - re-applying wallpapers");
    else
        kLog.info("Monitor {}: {} - re-applying wallpapers", change.action == Action::Added ? "added" : "changed",
                  change.name);
    return refresh_wallpapers();
}

Status Daemon::refresh_wallpapers() {
    if (!display_) return {};
    auto layout = discover_layout();
    if (!layout) return forward_error(layout);
    // The window manager and the display both report one plug; whichever comes
    // second finds the screen already composed for it.
    if (known_layout_ == *layout) {
        kLog.debug("Monitor layout unchanged, nothing to redraw");
        return {};
    }
    kLog.info("Screen is {}x{} with {} monitor(s)", layout->width, layout->height, layout->monitors.size());
    known_layout_ = *layout;
    plan_.yielded = false;
    // Fullscreen windows cover the monitors there are now.
    check_visibility();
    return redraw_for_layout(*layout);
}

Status Daemon::redraw_for_layout(const ScreenLayout& layout) {
    if (animation_active()) return restart_animation_for_new_screen();
    // A picture loading for the whole screen or for a monitor is checked
    // against the layout once it is ready, and made again for it then.
    if (pending_set_.active() || (pending_composite_.active() && pending_composite_->request) ||
        (pending_animation_ && !pending_animation_->playing))
        return {};
    if (workers_ && display_) return begin_redraw(layout);
    if (plan_.wants_per_monitor(layout.monitors)) {
        if (auto composited = composite_all_wallpapers(layout.monitors); !composited) return composited;
        kLog.debug("Wallpapers refreshed (composited {} monitors)", layout.monitors.size());
        return {};
    }
    Status redrawn;
    if (plan_.screen_wallpaper) {
        const ScreenWallpaper shown = *plan_.screen_wallpaper;
        redrawn = set_wallpaper(shown.source, shown.mode);
    } else if (plan_.playlist && plan_.playlist->current_index < plan_.playlist->images.size()) {
        redrawn = set_wallpaper(plan_.playlist->images[plan_.playlist->current_index], plan_.playlist->mode);
    } else if (!plan_.config.default_.source.empty()) {
        redrawn = apply_default_wallpaper();
    } else {
        return {};
    }
    if (redrawn) kLog.debug("Wallpapers refreshed");
    return redrawn;
}

Status Daemon::begin_redraw(const ScreenLayout& layout) {
    if (plan_.wants_per_monitor(layout.monitors)) {
        submit_composite(layout.monitors, std::nullopt);
        return {};
    }
    std::optional<ipc::IpcClient> nobody;
    std::optional<ipc::commands::Set> request;
    if (plan_.screen_wallpaper) {
        request = screen_request(plan_.screen_wallpaper->source, plan_.screen_wallpaper->mode);
        request->span = plan_.screen_wallpaper->span;
    } else if (plan_.playlist && plan_.playlist->current_index < plan_.playlist->images.size()) {
        request = screen_request(plan_.playlist->images[plan_.playlist->current_index], plan_.playlist->mode);
    } else if (begin_default_wallpaper(nobody)) {
        return {};
    } else {
        // Kept on the server, or nothing to load: drawn at once.
        return apply_default_wallpaper();
    }
    if (begin_still_set(*request, nobody, false)) return {};
    return set_wallpaper(request->source, *request->mode, {}, plan_.shown_cover());
}

Status Daemon::restart_animation_for_new_screen() {
    ActiveAnimation& playing = *active_animation_;
    ipc::commands::Set request;
    request.source = playing.source;
    request.mode = playing.mode;
    request.max_fps = playing.max_fps;
    request.animate = true;
    const std::size_t frame = playing.current_frame;
    AnimationTarget target = playing.target;
    target.cover.every_monitor = false;
    // The frames are scaled to the screen once, so a new screen size needs
    // them again. The frame on screen stays meanwhile, but the old set is
    // let go now rather than held beside the new one.
    playing.forget_frames();
    if (!begin_animation(request, std::nullopt, frame, target)) {
        drop_animation();
        return fail("The animation cannot be loaded again now");
    }
    return {};
}

bool Daemon::resume_planned_animation(bool go_on) {
    // With animations turned off the outputs show their first frames.
    if (!workers_ || !display_ || !plan_.config.animation.enabled) return false;
    const auto target = plan_.planned_animation(current_monitors());
    if (!target) return false;
    ipc::commands::Set request;
    std::size_t frame = 0;
    if (target->monitor) {
        const auto own = plan_.own_picture(*target->monitor);
        request = screen_request(own->source, own->mode);
        request.max_fps = own->max_fps;
    } else {
        request = screen_request(plan_.screen_wallpaper->source, plan_.screen_wallpaper->mode);
        request.max_fps = plan_.chosen_screen ? plan_.chosen_screen->max_fps : 60;
    }
    request.animate = true;
    if (active_animation_ && active_animation_->source == request.source) frame = active_animation_->current_frame;
    return begin_animation(request, std::nullopt, go_on ? std::optional(frame) : std::nullopt, *target);
}

}  // namespace orvel::daemon
