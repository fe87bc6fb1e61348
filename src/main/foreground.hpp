#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/duration.hpp"
#include "config/scale_mode.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// The foreground `set`, run when no daemon took the request. With an
// interval and a playlist it only returns on an error.
struct ForegroundSet {
    std::string source;             // as typed
    std::string normalized_source;  // GitHub web URLs rewritten
    config::ScaleMode mode = config::ScaleMode::Fill;
    bool random = false;
    std::optional<config::Duration> interval;
    bool animate = false;
    std::uint32_t max_fps = 60;
    bool recursive = false;  // a directory's subdirectories too
    // One picture over the whole screen rather than a copy on each monitor
    // (also when [general] span says so).
    bool span = false;
};
Status set_wallpaper(const ForegroundSet& request);

// Step the saved playlist and show the new image.
Status cmd_next();
Status cmd_prev();

// Sets one image (a local path or an http(s) URL) as the wallpaper over this
// process's own X connection. The wallpaper outlives the process.
Status set_single_wallpaper(const std::string& reference, config::ScaleMode mode, bool animate, std::uint32_t max_fps);

bool is_url(std::string_view reference);

}  // namespace orvel::cli
