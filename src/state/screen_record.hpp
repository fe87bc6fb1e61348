#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/scale_mode.hpp"
#include "util/error.hpp"

namespace orvel::state {

// What the user asked the screen to show, so that a daemon started again
// (after a reboot, a crash, a restart of the service) puts it back: kept in
// "orvel/current.json" beside "state.json". Only a user's own choices go
// here; what the daemon derives by itself (a workspace's picture, the
// configured default) is derived again. Members are in the order they are
// written.
//
// The file is versioned: a reader refuses a version it does not know, and
// every writer writes the current one.
struct ScreenRecord {
    static constexpr std::uint32_t kVersion = 1;

    struct Picture {
        // As the user gave it: a file, a directory (the playlist), a URL.
        std::string source;
        config::ScaleMode mode = config::ScaleMode::Fill;
        // Played as an animation, with this frame-rate cap (0: none).
        bool animate = false;
        std::uint32_t max_fps = 60;
        // The whole screen's picture laid once over the whole screen rather
        // than a copy on each output. Written since outputs got copies;
        // absent in older files, where it reads as false.
        bool span = false;

        friend bool operator==(const Picture&, const Picture&) = default;
    };

    struct Slideshow {
        std::uint64_t interval_secs = 0;
        bool paused = false;

        friend bool operator==(const Slideshow&, const Slideshow&) = default;
    };

    // The whole screen's picture, if the user set one.
    std::optional<Picture> screen;
    // Each output's own choice, by output name: kept for outputs switched
    // off too, which show it again once they are back.
    std::map<std::string, Picture> monitors;
    std::optional<Slideshow> slideshow;
    std::uint64_t workspace = 1;

    // "orvel/current.json" in the user's cache directory, or under "/tmp"
    // when there is none.
    static std::filesystem::path path();

    // The saved record; nothing, and no error, when there is no file.
    static Result<std::optional<ScreenRecord>> load();
    // Writes the file whole (temporary file, flush, rename), so that a crash
    // never leaves half a record.
    Status save() const;

    // The file's text: two-space pretty JSON, keys in member order:
    //   {"version": 1,
    //    "screen": {"source": "~/a.png", "mode": "fill", "animate": false, "max_fps": 60, "span": false}
    //              or null,
    //    "monitors": {"DP-1": {...same keys...}},
    //    "slideshow": {"interval_secs": 300, "paused": false} or null,
    //    "workspace": 1}
    Result<std::string> to_json() const;
    // Reads the file's text: every key required but "span" (absent in files
    // written before it), unknown keys ignored, another version refused.
    static Result<ScreenRecord> from_json(std::string_view text);

    friend bool operator==(const ScreenRecord&, const ScreenRecord&) = default;
};

// `ScreenRecord::path` for a given cache directory (nothing: none is known).
std::filesystem::path screen_record_path_in(const std::optional<std::filesystem::path>& cache_dir);

}  // namespace orvel::state
