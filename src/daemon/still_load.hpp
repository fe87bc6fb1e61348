#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/scale_mode.hpp"
#include "daemon/worker_pool.hpp"
#include "media/image.hpp"
#include "sources/http.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {

struct CompositeLoad;

// One still picture to be made ready for a screen off the event loop: read
// or downloaded, decoded and scaled. The loop fills in the request, a
// worker the result; the loop reads the result only once the loader reports
// the ticket finished.
struct StillLoad {
    // What to load: a local file, or a URL that is fetched unless
    // `cached_file` (the download cache's copy, looked up by the loop)
    // is given.
    std::string source;
    bool is_url = false;
    std::optional<std::filesystem::path> cached_file;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    config::ScaleMode mode = config::ScaleMode::Fill;
    // Turned upright as its EXIF says ([general] exif_orientation).
    bool upright = true;
    // Set when the picture is shown per monitor rather than scaled to the
    // whole screen: a copy for each monitor, beside the monitors' own
    // pictures. The picture is that composition's fallback; its canvas
    // becomes `image`, and its warnings and downloads stay there for the loop.
    std::shared_ptr<CompositeLoad> per_monitor;

    // What came of it. A download is handed back for the loop to store in
    // the cache, which belongs to the loop's thread.
    Result<media::RgbaImage> image = fail("Load cancelled");
    struct Download {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> etag;
    };
    std::optional<Download> download;
    // The download is a video container, whatever its name said: the loop
    // hands the request to the video player, which finds it in the cache.
    bool is_video = false;
};

// Whether a source is an HTTP(S) URL rather than a path.
bool is_http_url(std::string_view source);

// Downloaded bytes in memory that a decoder reads as a file: the video
// decoders take paths of regular files only, and a memfd is one (its path
// is /proc/self/fd/N while the descriptor is open).
Result<util::UniqueFd> file_in_memory(std::span<const std::uint8_t> bytes);

// A video shown still, as its first frame at `width` x `height` in `mode`:
// what a daemon that plays no animations ([animation] enabled = false)
// shows of one.
Result<media::RgbaImage> video_first_frame(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                                           config::ScaleMode mode);

// An entity tag worth keeping: printable ASCII (tabs allowed) only, so that
// a hostile server cannot smuggle control bytes into the cache's index.
std::optional<std::string> usable_etag(const sources::HttpResponse& response);

// Whether SIGTERM or SIGINT waits in the process's pending set. The loop
// reads them from a descriptor, so while it is busy they only wait there; a
// download gives up on them as on its own cancellation.
bool shutdown_pending();

// The whole of a regular file, as util::open_regular_file opens it: a named
// pipe or a device is refused, a failure of the system's comes under
// `context`.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::string_view context);

// GET `url` and keep the body with its entity tag when one is worth keeping;
// a status outside 200-299 is "HTTP error {status}: {url}". `cancelled` is
// asked at least once a second.
Result<StillLoad::Download> download(const std::string& url, std::function<bool()> cancelled);

// The bytes of a URL to decode: the download cache's copy when the loop
// found one (`held` keeps it), else a fresh download, kept in `download` for
// the loop to store in the cache. Gives up a download within a second of
// `cancelled` or a pending shutdown.
Result<std::span<const std::uint8_t>> fetch_url(const std::string& url,
                                                const std::optional<std::filesystem::path>& cached_file,
                                                std::vector<std::uint8_t>& held,
                                                std::optional<StillLoad::Download>& download,
                                                const WorkerPool::Cancelled& cancelled);

// The worker's part: loads `load` as its request says and fills in its
// result. Gives up a download within a second of `cancelled`, a decode at
// its next row.
void run_still_load(StillLoad& load, const WorkerPool::Cancelled& cancelled);

}  // namespace orvel::daemon
