#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/scale_mode.hpp"
#include "config/types.hpp"
#include "daemon/output_slideshows.hpp"
#include "display/output.hpp"
#include "display/workspace.hpp"
#include "state/playlist.hpp"
#include "state/screen_record.hpp"
#include "util/error.hpp"

namespace orvel::daemon {

// An output's own choice: from a set_monitor request, or from the
// configuration's [[monitors]] entry. The source is kept as given and loaded
// again whenever the screen is composed. An output that is switched off
// keeps its choice and shows it again once it is back.
struct MonitorWallpaper {
    std::string name;
    std::string source;
    config::ScaleMode mode = config::ScaleMode::Fill;
    bool animate = false;
    std::uint32_t max_fps = 60;
    // From the configuration: not kept in the screen record, and put back
    // at the next start or reload.
    bool configured = false;
};

// The whole screen's choice as last drawn, whoever asked for it: a file or
// a URL, never a directory. Every output without a choice of its own shows
// it: each its own copy scaled to it, or, spanned, one picture over the
// whole screen.
struct ScreenWallpaper {
    std::string source;
    config::ScaleMode mode = config::ScaleMode::Fill;
    bool span = false;
    bool animate = false;
};

// How a whole-screen picture is laid over the outputs.
struct Cover {
    // One picture over the whole screen rather than a copy per output.
    bool span = false;
    // A user's whole-screen set: a choice for every output, so the outputs'
    // own choices give way once it is shown.
    bool every_monitor = false;
};

// Which choice an animation plays: an output's own, or the whole screen's.
struct AnimationTarget {
    std::optional<std::string> monitor;
    Cover cover;
};

// The workspace an output shows, as a window manager that tells outputs
// reported it.
struct OutputWorkspace {
    display::Workspace workspace;
    // The workspace's own picture is that output's, in place of the
    // output's own choice, until a user's choice for the output or for the
    // whole screen puts it aside, or another workspace shows there.
    bool showing_picture = false;
};

// The geometry a composition was made for: the screen and its monitors.
struct ScreenLayout {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<display::Output> monitors;

    friend bool operator==(const ScreenLayout&, const ScreenLayout&) = default;
};

// What should be on screen, as plain data: the outputs' own choices, the
// whole screen's, the workspace and its pictures, the slideshow and what
// the screen record keeps. No display server, no load, no client: the
// policy reads and changes it, and tests drive it alone.
struct ScreenPlan {
    config::Config config;
    // The whole screen's picture as the user last asked for it (not a
    // workspace's or the default), kept in the screen record.
    std::optional<state::ScreenRecord::Picture> chosen_screen;
    std::optional<state::PlaylistState> playlist;
    std::optional<config::Duration> slideshow_interval;
    // The outputs that rotate a folder of their own; their configured
    // choice is the picture their slideshow is at.
    OutputSlideshows output_slideshows;
    // Each output's own choice, by output name; outputs without one show the
    // whole screen's choice.
    std::map<std::string, MonitorWallpaper> monitor_wallpapers;
    std::optional<ScreenWallpaper> screen_wallpaper;
    // The output whose own animation was set last: one animation plays at
    // a time, and outputs whose animation does not play show its first frame.
    std::optional<std::string> animated_monitor;
    // The workspace on screen: its number (0 in replies and the record when
    // it has none) and its name, as the window manager shows them.
    display::Workspace workspace{1, std::nullopt};
    // Each output's workspace, by output name, while the window manager
    // says which output shows which; empty while it tells only the whole
    // screen's.
    std::map<std::string, OutputWorkspace> output_workspaces;
    // Pictures given by set_workspace requests, by workspace number, kept
    // for when that workspace is shown; they win over the configuration's
    // entries.
    std::map<std::uint64_t, config::WorkspaceConfig> workspace_pictures;
    // The screen shows a workspace's own picture rather than the user's
    // choice, which a workspace without one puts back.
    bool showing_workspace_picture = false;
    bool paused = false;
    // Another program replaced the background: nothing is drawn (no frame,
    // no slideshow step) until a command or a change the daemon must act on.
    bool yielded = false;

    // The persisted playlist is loaded here; a load error just means none.
    static ScreenPlan create(config::Config config);

    // The picture an output has of its own, if any: its workspace's while it
    // shows that (see OutputWorkspace), else its set-monitor or
    // configuration's choice.
    std::optional<MonitorWallpaper> own_picture(const std::string& monitor) const;
    // Whether any of `monitors` has a picture of its own, so that the screen
    // is composed output by output.
    bool wants_per_monitor(const std::vector<display::Output>& monitors) const;
    // The whole screen's choice as last shown: spanned or not, leaving the
    // outputs' own choices in place.
    Cover shown_cover() const;
    // The picture `workspace` has of its own: a set_workspace request's, else
    // the configuration's entry for its whole name, else the first for its
    // number.
    const config::WorkspaceConfig* workspace_entry(const display::Workspace& workspace) const;
    // Notes that `output` shows `workspace`, whose picture, if it has one,
    // is then the output's own. True when that changes the output's
    // picture: one comes, goes or is another.
    bool show_workspace_on(const std::string& output, const display::Workspace& workspace);
    // The outputs that show workspace number `workspace` take its picture,
    // just kept for it; their names.
    std::vector<std::string> show_kept_picture_on_outputs(std::uint64_t workspace);
    // The whole screen shows one workspace again: what the outputs showed
    // is forgotten. True when one of them showed its workspace's picture.
    bool forget_output_workspaces();
    // Keeps a set_workspace request's picture for that workspace.
    void keep_workspace_picture(std::uint64_t workspace, const std::string& source,
                                std::optional<config::ScaleMode> mode);
    // The animation the outputs' choices ask to play, if any: the output
    // whose animation was set last, else the whole screen's when an output
    // shows it.
    std::optional<AnimationTarget> planned_animation(const std::vector<display::Output>& monitors) const;
    // The [[monitors]] entries as the outputs' own choices, where no command
    // chose for them; at start and on reload.
    void apply_configured_monitors();
    // An output's own choice, shared by the outputs that show the same area
    // (`clones`), over their workspaces' pictures; an animation chosen for
    // one of them no longer plays.
    void choose_for_monitor(const MonitorWallpaper& chosen, const std::vector<std::string>& clones);
    // A whole-screen choice for every output: the outputs' own go, and so
    // do their workspaces' pictures.
    void clear_own_choices();
    // What the screen record says of this plan.
    state::ScreenRecord record() const;
};

// The slideshow period a configuration asks for: the default section's
// slideshow interval when that table is present and enabled.
std::optional<config::Duration> configured_slideshow_interval(const config::Config& config);

// The outputs that show the same area as `name` and so share its picture;
// an error for an output inside a larger one (a mirror).
Result<std::vector<std::string>> clones_of(const std::vector<display::Output>& monitors, const std::string& name);

}  // namespace orvel::daemon
