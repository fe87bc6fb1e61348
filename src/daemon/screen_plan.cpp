/*
 * Decides which picture each output and the whole screen should show, purely by reading and
 * changing the plan's own maps and flags. The methods that change it record choices per output,
 * per workspace or for the whole screen; own_picture then settles which one wins, and the
 * composition, animation and change checks here go through it. A workspace's picture is stored as
 * a flag on the output rather than as a copy, so it is looked up afresh each time. create does not
 * apply the configuration's monitor entries; apply_configured_monitors does that separately.
 */
#include "daemon/screen_plan.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::plan"};

}  // namespace

std::optional<config::Duration> configured_slideshow_interval(const config::Config& config) {
    const auto& slideshow = config.default_.slideshow;
    if (slideshow && slideshow->enabled) return slideshow->interval;
    return std::nullopt;
}

ScreenPlan ScreenPlan::create(config::Config config) {
    ScreenPlan plan;
    // Read before the next line moves the configuration away.
    plan.slideshow_interval = configured_slideshow_interval(config);
    plan.config = std::move(config);
    // Two checks: the outer one for a load that failed, the inner one for a load that found no
    // playlist.
    if (auto loaded = state::PlaylistState::load(); loaded && *loaded) plan.playlist = std::move(**loaded);
    return plan;
}

std::optional<MonitorWallpaper> ScreenPlan::own_picture(const std::string& monitor) const {
    if (const auto shown = output_workspaces.find(monitor);
        shown != output_workspaces.end() && shown->second.showing_picture) {
        // The flag alone is not enough: if the workspace no longer has an entry, for instance
        // after the configuration changed, the output falls back to its own choice below. The
        // picture built here keeps the default animate = false, so a workspace's picture is never
        // the one planned_animation plays for an output.
        if (const config::WorkspaceConfig* entry = workspace_entry(shown->second.workspace)) {
            MonitorWallpaper picture{monitor, entry->source, entry->mode.value_or(config.general.mode)};
            picture.configured = true;
            return picture;
        }
    }
    const auto chosen = monitor_wallpapers.find(monitor);
    if (chosen == monitor_wallpapers.end()) return std::nullopt;
    return chosen->second;
}

bool ScreenPlan::wants_per_monitor(const std::vector<display::Output>& monitors) const {
    return std::ranges::any_of(monitors,
                               [&](const display::Output& monitor) { return own_picture(monitor.name).has_value(); });
}

Cover ScreenPlan::shown_cover() const {
    // Until a whole-screen picture has been set, the configuration's span setting stands in.
    return Cover{screen_wallpaper ? screen_wallpaper->span : config.general.span, false};
}

// For number 3 named "3:web", a picture kept for 3 wins, then the entry named "3:web", then the
// first entry with id 3. The pointer leads into this plan's own map or configuration, so don't
// hold it across a change to either; null means no picture.
const config::WorkspaceConfig* ScreenPlan::workspace_entry(const display::Workspace& workspace) const {
    if (workspace.number) {
        if (auto kept = workspace_pictures.find(*workspace.number); kept != workspace_pictures.end())
            return &kept->second;
    }
    const auto& entries = config.workspaces;
    if (workspace.name) {
        const auto named = std::ranges::find(entries, workspace.name, &config::WorkspaceConfig::name);
        if (named != entries.end()) return &*named;
    }
    if (!workspace.number) return nullptr;
    const auto numbered = std::ranges::find(entries, workspace.number, &config::WorkspaceConfig::id);
    return numbered != entries.end() ? &*numbered : nullptr;
}

bool ScreenPlan::show_workspace_on(const std::string& output, const display::Workspace& workspace) {
    const auto picture_of = [&] {
        const auto own = own_picture(output);
        return own ? std::optional(std::pair{own->source, own->mode}) : std::nullopt;
    };
    // Taken before the map is written, since own_picture reads that same map. Only source and mode
    // are compared, so moving between two workspaces with the same picture and mode returns false
    // and needs no redraw.
    const auto before = picture_of();
    output_workspaces[output] = OutputWorkspace{workspace, workspace_entry(workspace) != nullptr};
    return picture_of() != before;
}

std::vector<std::string> ScreenPlan::show_kept_picture_on_outputs(std::uint64_t workspace) {
    std::vector<std::string> outputs;
    for (auto& [name, shown] : output_workspaces) {
        // A workspace known only by name has no number, which compares unequal to any value, so
        // its output is skipped.
        if (shown.workspace.number != workspace) continue;
        shown.showing_picture = true;
        outputs.push_back(name);
    }
    return outputs;
}

bool ScreenPlan::forget_output_workspaces() {
    // Worked out before the clear, which would leave nothing to look at.
    const bool showed =
        std::ranges::any_of(output_workspaces, [](const auto& entry) { return entry.second.showing_picture; });
    output_workspaces.clear();
    return showed;
}

void ScreenPlan::keep_workspace_picture(std::uint64_t workspace, const std::string& source,
                                        std::optional<config::ScaleMode> mode) {
    // Replaces any picture kept earlier for this number. An empty mode stays empty and becomes the
    // general mode only when own_picture reads it.
    workspace_pictures[workspace] = config::WorkspaceConfig{workspace, source, mode, std::nullopt};
}

std::optional<AnimationTarget> ScreenPlan::planned_animation(const std::vector<display::Output>& monitors) const {
    const auto on_screen = [&](const std::string& name) {
        return std::ranges::find(monitors, name, &display::Output::name) != monitors.end();
    };
    // An animated output that was switched off, or whose current picture is still, doesn't end the
    // search: the whole screen's animation may play instead.
    if (animated_monitor && on_screen(*animated_monitor)) {
        const auto own = own_picture(*animated_monitor);
        if (own && own->animate) return AnimationTarget{animated_monitor, Cover{}};
    }
    if (!screen_wallpaper || !screen_wallpaper->animate) return std::nullopt;
    // With outputs A and B, a picture of A's own leaves B showing the whole screen's, so it plays;
    // once both have their own, nothing would show it. An empty monitor list counts as showing it.
    const bool shown = monitors.empty() || std::ranges::any_of(monitors, [&](const display::Output& monitor) {
                           return !own_picture(monitor.name).has_value();
                       });
    if (!shown) return std::nullopt;
    return AnimationTarget{std::nullopt, Cover{screen_wallpaper->span, false}};
}

void ScreenPlan::apply_configured_monitors() {
    // Dropping the old configured entries first lets ones removed from the configuration disappear
    // on reload, and keeps them from blocking their replacements in the check below.
    std::erase_if(monitor_wallpapers, [](const auto& entry) { return entry.second.configured; });
    // A choice made by command wins over the configuration's.
    for (const auto& configured : config.monitors) {
        if (monitor_wallpapers.contains(configured.name)) continue;
        const OutputSlideshow* slideshow = output_slideshows.find(configured.name);
        MonitorWallpaper entry{configured.name, slideshow ? slideshow->current() : configured.source,
                               configured.mode.value_or(config.general.mode)};
        entry.configured = true;
        monitor_wallpapers.emplace(configured.name, std::move(entry));
    }
}

void ScreenPlan::clear_own_choices() {
    if (!monitor_wallpapers.empty()) kLog.debug("The outputs' own pictures give way to the whole screen's");
    monitor_wallpapers.clear();
    // Only the flags are lowered: which workspace each output shows is still known, so
    // show_kept_picture_on_outputs can find it later.
    for (auto& [name, shown] : output_workspaces) shown.showing_picture = false;
    animated_monitor.reset();
}

void ScreenPlan::choose_for_monitor(const MonitorWallpaper& chosen, const std::vector<std::string>& clones) {
    const auto choose = [&](const std::string& name) {
        MonitorWallpaper own = chosen;
        // The copy takes the output's own name, so an entry's name matches its key in the map.
        own.name = name;
        monitor_wallpapers[name] = std::move(own);
        if (auto shown = output_workspaces.find(name); shown != output_workspaces.end())
            shown->second.showing_picture = false;
    };
    choose(chosen.name);
    // Outputs that show the same area show one picture: the choice is theirs too.
    for (const auto& clone : clones) choose(clone);
    // Because this clears the mark even when the new choice animates, a caller that wants it
    // played must set animated_monitor after this call.
    if (animated_monitor == chosen.name || std::ranges::find(clones, animated_monitor) != clones.end())
        animated_monitor.reset();
}

state::ScreenRecord ScreenPlan::record() const {
    state::ScreenRecord record;
    record.screen = chosen_screen;
    // The configuration's entries are the configuration's to keep.
    for (const auto& [name, chosen] : monitor_wallpapers)
        if (!chosen.configured)
            record.monitors[name] =
                state::ScreenRecord::Picture{chosen.source, chosen.mode, chosen.animate, chosen.max_fps, false};
    if (slideshow_interval) record.slideshow = state::ScreenRecord::Slideshow{slideshow_interval->secs, paused};
    record.workspace = workspace.number.value_or(0);
    return record;
}

Result<std::vector<std::string>> clones_of(const std::vector<display::Output>& monitors, const std::string& name) {
    const auto target = std::ranges::find(monitors, name, &display::Output::name);
    // An unknown output is not an error; it simply has no clones.
    if (target == monitors.end()) return std::vector<std::string>{};
    std::vector<std::string> clones;
    for (const auto& other : monitors) {
        if (other.name == name) continue;
        // Equal areas are tested first, so a true clone never reaches the refusal below. A smaller
        // output inside the target is neither listed nor refused.
        if (display::shows_same_area(other, *target)) {
            clones.push_back(other.name);
        } else if (display::shows_within(*target, other)) {
            // Painted under the larger output (see display::in_paint_order), its
            // own picture would never show.
            return fail("Monitor '{}' shows part of '{}' (a mirror): set the picture of '{}'", name, other.name,
                        other.name);
        }
    }
    return clones;
}

}  // namespace orvel::daemon
