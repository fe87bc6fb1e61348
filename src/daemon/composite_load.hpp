#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/scale_mode.hpp"
#include "daemon/still_load.hpp"
#include "daemon/worker_pool.hpp"
#include "display/output.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::daemon {

// A screen composed of one picture per monitor, made ready off the event
// loop: each picture read or downloaded, decoded, scaled to its monitor and
// pasted into one canvas, in the order of the entries (see
// display::in_paint_order). The loop fills in the request, a worker the
// result; the loop reads the result once the loader reports the ticket
// finished.
struct CompositeLoad {
    // A picture to load: a local file, or a URL fetched unless the download
    // cache's copy (looked up by the loop) is given.
    struct Picture {
        std::string source;
        std::filesystem::path file;
        bool is_url = false;
        std::optional<std::filesystem::path> cached_file;
    };
    struct Entry {
        display::Output monitor;
        // Without one of its own the monitor shows the fallback, else black.
        std::optional<Picture> picture;
        config::ScaleMode mode = config::ScaleMode::Fill;
    };

    std::vector<Entry> entries;
    // What monitors without a picture of their own show (the whole screen's
    // choice), in its own mode: a copy scaled to each such monitor, or with
    // `fallback_span` one picture over the whole screen under every entry.
    std::optional<Picture> fallback;
    config::ScaleMode fallback_mode = config::ScaleMode::Fill;
    bool fallback_span = false;
    // The fallback is the picture asked for: when it cannot be loaded the
    // whole composition fails with that error.
    bool fallback_required = false;
    // Pictures are turned upright as their EXIF says ([general]
    // exif_orientation).
    bool upright = true;
    // The monitor whose picture was asked for: when it cannot be loaded the
    // whole composition fails with that error, and nothing changes on screen.
    std::optional<std::string> required;
    // The canvas: the screen's size, else the monitors' bounding box.
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    Result<media::RgbaImage> canvas = fail("Load cancelled");
    // Monitors whose own picture failed and which show the fallback instead.
    std::vector<std::string> warnings;
    // Downloads for the loop to store in the cache, by URL.
    std::vector<std::pair<std::string, StillLoad::Download>> downloads;
};

// Makes a Picture of `source` as CompositeLoad needs it; `cached_file` is
// the download cache's copy of a URL, if any.
CompositeLoad::Picture composite_picture(const std::string& source, std::optional<std::filesystem::path> cached_file);

// The worker's part: fills in the canvas (or the error) and the warnings.
// Each picture is decoded straight to its monitor's size. A cancelled load
// stops at the next row of a picture (a download within a second).
void run_composite_load(CompositeLoad& load, const WorkerPool::Cancelled& cancelled);

}  // namespace orvel::daemon
