#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/disk.hpp"
#include "config/duration.hpp"
#include "config/types.hpp"
#include "daemon/animation_loop.hpp"
#include "ipc/nivo_client.hpp"
#include "ipc/protocol.hpp"
#include "state/playlist.hpp"
#include "util/error.hpp"
#include "x11/connection.hpp"
#include "x11/monitors.hpp"

namespace orvel::daemon {

// A wallpaper chosen for one output by a set_monitor request. The source is
// kept as given and loaded again whenever the composite is rebuilt.
struct MonitorWallpaper {
    std::string name;
    std::string source;
    config::ScaleMode mode = config::ScaleMode::Fill;
};

// The daemon's mutable state apart from its connections.
struct DaemonState {
    config::Config config;
    std::optional<state::PlaylistState> playlist;
    std::optional<config::Duration> slideshow_interval;
    std::map<std::string, MonitorWallpaper> monitor_wallpapers;
    std::uint64_t current_workspace = 1;
    bool paused = false;

    // The persisted playlist is loaded here; a load error just means none.
    static DaemonState create(config::Config config);
};

// The animation the daemon plays: every frame scaled once to the screen and
// held in the server's layout, and its own two pixmaps. The frames and the
// pixmaps belong to the X connection they were made on and must go first.
struct ActiveAnimation {
    ScreenAnimation frames;
    std::string source;
    std::size_t current_frame = 0;
    x11::AnimationRenderer renderer;
    std::uint32_t max_fps = 60;
    config::ScaleMode mode = config::ScaleMode::Fill;

    // How long the frame just shown stays up: its delay, or the frame-rate
    // cap when that is longer.
    std::chrono::nanoseconds current_delay() const;
};

// The slideshow period a configuration asks for: the default section's
// slideshow interval when that table is present and enabled.
std::optional<config::Duration> configured_slideshow_interval(const config::Config& config);

// The long-running process's central object. Owns the configuration, the X
// connection (absent while the server is lost), the disk cache (absent when
// it cannot be opened) and the state. Used from the event loop's thread only.
class Daemon {
public:
    // Daemon::new: connects to X and opens the cache.
    static Result<Daemon> create(config::Config config);

    // Start-up, the event loop and an orderly shutdown. Returns after SIGTERM
    // or SIGINT, or with the error that ended start-up.
    orvel::Status run();

    // One request, one reply; never fails.
    ipc::Response handle_command(const ipc::Command& command);
    orvel::Status reload_config();

    // Wallpaper application.
    orvel::Status set_wallpaper_from_source(const std::string& source, config::ScaleMode mode, bool shuffle);
    orvel::Status set_wallpaper(const std::string& path, config::ScaleMode mode);
    orvel::Status set_monitor_wallpaper(const std::string& monitor, const std::string& source, config::ScaleMode mode);
    orvel::Status composite_all_wallpapers(const std::vector<x11::Monitor>& monitors);
    orvel::Status apply_default_wallpaper();
    orvel::Status reapply_wallpaper();

    // Slideshow steps over the persisted playlist.
    orvel::Status advance_slideshow();
    orvel::Status prev_slideshow();

    // Remote files through the disk cache.
    Result<std::vector<std::uint8_t>> fetch_bytes(const std::string& url);
    // A file lists itself; a directory its image files in byte order.
    static Result<std::vector<std::string>> list_local_directory(const std::string& path);

    // The window manager: connecting and subscribing, and its events.
    std::optional<ipc::NivoIpcClient> try_connect_nivo();
    orvel::Status handle_nivo_event(const ipc::NivoEvent& event);
    orvel::Status on_workspace_change(std::uint64_t workspace);
    orvel::Status on_monitor_change(const std::string& name, const std::string& action);
    orvel::Status refresh_wallpapers();

    // The monitors for replies, with a single screen-sized fallback entry.
    std::vector<x11::Monitor> get_monitors();

    bool try_connect_x11();
    bool x11_is_alive();
    void drop_x11();
    void drain_x11_events();

    // Animation playback.
    orvel::Status start_animation(const std::string& source, config::ScaleMode mode, std::uint32_t max_fps);
    orvel::Status render_animation_frame();
    void drop_animation() { active_animation_.reset(); }
    const std::optional<ActiveAnimation>& active_animation() const { return active_animation_; }

    const DaemonState& state() const { return state_; }
    bool animation_active() const { return active_animation_.has_value(); }

private:
    Daemon(DaemonState state, std::optional<x11::Connection> x11, std::optional<cache::DiskCache> cache);

    enum class Step { Forward, Back };
    orvel::Status step_slideshow(Step step);
    void sync_screen_size();
    ipc::Response handle_set(const ipc::commands::Set& request);
    ipc::Response handle_random();
    nlohmann::json status_document() const;
    nlohmann::json current_document() const;

    DaemonState state_;
    std::optional<x11::Connection> x11_;
    std::optional<cache::DiskCache> cache_;
    // Declared after the connection so that it is destroyed before it.
    std::optional<ActiveAnimation> active_animation_;
};

}  // namespace orvel::daemon
