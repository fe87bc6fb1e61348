#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.hpp"
#include "config/scale_mode.hpp"
#include "config/transition.hpp"
#include "util/error.hpp"

namespace orvel::config {

// The daemon's settings, read from "config.toml". Every member starts at its
// built-in default, so a value-initialised `Config` is the configuration used
// when there is no file, and the loader only overwrites what the file names.

// The display server the daemon draws on. Auto takes the Wayland compositor
// WAYLAND_DISPLAY names when one answers there, else the X server DISPLAY
// names.
enum class DisplayServer { Auto, X11, Wayland };

// "auto", "x11" or "wayland": the names in the configuration, on the command
// line and in messages.
std::string_view to_string(DisplayServer server);
// Reads one of those names exactly; the error lists them.
Result<DisplayServer> parse_display_server(std::string_view name);

struct GeneralConfig {
    // Used whenever a request or a workspace entry names no mode.
    ScaleMode mode = ScaleMode::Fill;
    // Without a default source, the daemon starts by putting back what the
    // user last had on screen.
    bool restore = true;
    // Photos are shown upright as their EXIF Orientation says (phones store
    // portrait shots sideways and say so); false shows them as stored.
    bool exif_orientation = true;
    // A whole-screen picture is laid once over the whole screen (a
    // panorama) rather than copied onto each output, scaled to it.
    bool span = false;
    // Where the daemon draws; `orvel daemon --backend` overrides it.
    DisplayServer backend = DisplayServer::Auto;

    friend bool operator==(const GeneralConfig&, const GeneralConfig&) = default;
};

struct AnimationConfig {
    // False shows every animated picture as its first frame.
    bool enabled = true;
    // The highest frame rate of any animation; a request may ask for less.
    // 0 sets no cap.
    std::uint32_t max_fps = 60;
    // Playback holds while the screen saver runs, the display is off or
    // fullscreen windows cover every monitor.
    bool pause_on_idle = true;
    // Frames are kept as their changes from the frame before, compressed;
    // false keeps every frame whole at screen size, as earlier releases did.
    bool compact_frames = true;
    // The memory in MiB an animation's kept frames may take; a clip that
    // needs more is streamed: decoded from its file again on every pass, a
    // few frames ahead. Measured at 1920x1080, small loops of flat colours
    // and clips in which little of the picture changes pack to 3 to 45 MiB
    // and stay kept (cheaper in CPU); clips whose every pixel changes (noisy
    // video, cellular patterns) scaled up to the screen pack to 200 to 480
    // MiB and stream.
    std::uint64_t frame_memory_mb = 64;

    friend bool operator==(const AnimationConfig&, const AnimationConfig&) = default;
};

// How videos are decoded: through VA-API where a device opens ("auto"), or
// always in software ("none").
enum class HardwareDecoding { Auto, None };

struct VideoConfig {
    HardwareDecoding hwdec = HardwareDecoding::Auto;

    friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

struct CacheConfig {
    // Where downloads are kept, instead of "orvel" in the user's cache
    // directory.
    std::optional<std::string> directory;
    // Size limit of the disk cache in mebibytes.
    std::uint64_t max_size_mb = 1024;
    // Downloads older than this are deleted when the cache is opened; 0
    // keeps them.
    std::uint32_t max_age_days = 30;
    // Server memory, in mebibytes, for composed screens the daemon keeps so
    // that showing one again needs no decode; 0 keeps none.
    std::uint64_t screen_memory_mb = 64;

    friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

// `enabled` and `shuffle` default differently on purpose: an empty table is a
// disabled five-minute slideshow that still shuffles the default source.
struct SlideshowConfig {
    bool enabled = false;
    Duration interval = Duration::from_secs(300);
    bool shuffle = true;

    friend bool operator==(const SlideshowConfig&, const SlideshowConfig&) = default;
};

struct DefaultConfig {
    // A file, directory or HTTP(S) URL; empty means no default wallpaper.
    std::string source;
    ScaleMode mode = ScaleMode::Fill;
    // Absent unless the file has a [default.slideshow] table.
    std::optional<SlideshowConfig> slideshow;

    friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
};

// One [[workspaces]] entry; `source` and at least one of `id` and `name`
// are required.
struct WorkspaceConfig {
    // Matched against the workspace's number as the window manager shows it.
    std::optional<std::uint64_t> id;
    std::string source;
    // Absent means the mode of [general].
    std::optional<ScaleMode> mode;
    // Matched against the workspace's whole name ("3:mail").
    std::optional<std::string> name;

    friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

// One [[monitors]] entry; `name` and `source` are required. Validated with
// the file but otherwise unused: per-monitor wallpapers come from requests.
struct MonitorConfig {
    std::string name;
    std::string source;
    std::optional<ScaleMode> mode;
    std::optional<SlideshowConfig> slideshow;

    friend bool operator==(const MonitorConfig&, const MonitorConfig&) = default;
};

// The [hooks] table: programs the daemon runs when something changes.
struct HooksConfig {
    // Run (without a shell) once a new picture is on screen; empty runs
    // nothing. "{file}", "{source}", "{output}" and "{mode}" anywhere in an
    // argument become the change's values, each argument staying one.
    std::vector<std::string> on_change;
    // After this long a hook's process group is ended.
    Duration timeout = Duration::from_secs(30);

    friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

// `mebibytes` MiB in bytes, saturating rather than wrapping: limits given in
// the configuration are MiB and may be absurdly large.
std::size_t mebibytes_to_bytes(std::uint64_t mebibytes);

// A configuration with what the reader ignored in it: keys and tables no
// setting has, each with its line ("Unknown key `mod` in [general] at
// line 2 (did you mean `mode`?); it is ignored").
struct ParsedConfig;

struct Config {
    GeneralConfig general;
    AnimationConfig animation;
    VideoConfig video;
    CacheConfig cache;
    // The [default] section; "default" itself is a C++ keyword.
    DefaultConfig default_;
    std::vector<WorkspaceConfig> workspaces;
    std::vector<MonitorConfig> monitors;
    // How the daemon's changes of picture happen; none by default, so that
    // scripts reading the screen right after a command keep working.
    Transition transition;
    HooksConfig hooks;

    friend bool operator==(const Config&, const Config&) = default;

    // Reads and parses the file at `path`, used exactly as given. Fails with
    // "Failed to read config file: {path}" over the system's error, or with
    // "Failed to parse config file: {path}" over a report that starts
    // "TOML parse error at line {}, column {}". Never returns part of a file.
    static Result<Config> load(const std::filesystem::path& path);

    // Loads `default_path()`, or returns the built-in defaults when nothing
    // can be found there.
    static Result<Config> load_default();

    // "orvel/config.toml" in the user's configuration directory. Fails with
    // "Could not determine config directory" when there is no absolute
    // XDG_CONFIG_HOME and no home directory.
    static Result<std::filesystem::path> default_path();

    // Parses TOML text. The error message is the full multi-line report with
    // the offending line and a caret under the position.
    static Result<Config> parse(std::string_view toml_text);
    // The same, keeping the warnings; `load` logs them.
    static Result<ParsedConfig> parse_with_warnings(std::string_view toml_text);
};

struct ParsedConfig {
    Config config;
    std::vector<std::string> warnings;
};

}  // namespace orvel::config
