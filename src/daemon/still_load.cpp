/*
 * Turns one picture request into pixels: run_still_load sends it down one of four routes, a
 * per-monitor composition, a plain colour, a local file or a URL, and the outcome, pixels or an
 * error, ends up in load.image. A URL goes through fetch_url, which returns a view of bytes that
 * the caller's variables own. Those bytes go to the picture decoder or, for a video, through
 * file_in_memory to video_first_frame. A URL load cancelled right after its fetch keeps the
 * failure that load.image started with.
 */
#include "daemon/still_load.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/composite_load.hpp"
#include "media/bgra.hpp"
#include "media/loader.hpp"
#include "media/video_format.hpp"
#include "media/video_stream.hpp"
#include "sources/colour.hpp"
#include "sources/http.hpp"
#include "util/paths.hpp"
#include "util/regular_file.hpp"

namespace orvel::daemon {

bool is_http_url(std::string_view source) { return source.starts_with("http://") || source.starts_with("https://"); }

// One bad byte discards the whole tag instead of being stripped, since an altered tag would no
// longer match the server's. A response without the header gives no tag either.
std::optional<std::string> usable_etag(const sources::HttpResponse& response) {
    const std::string* etag = response.header("etag");
    if (etag == nullptr) return std::nullopt;
    for (unsigned char c : *etag)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return *etag;
}

// sigpending reports only signals that are blocked and waiting, so this works only while SIGTERM
// and SIGINT are blocked. If the query itself fails, the answer is no and the download carries on.
bool shutdown_pending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    return ::sigismember(&pending, SIGTERM) == 1 || ::sigismember(&pending, SIGINT) == 1;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path, std::string_view context) {
    auto file = util::open_regular_file(path, context);
    if (!file) return forward_error(file);
    std::vector<std::uint8_t> bytes;
    // open_regular_file was given the context itself, so its error is forwarded as it is; a read
    // error gets the context here.
    if (auto read = util::read_to_end(file->get(), bytes); !read)
        return std::unexpected(util::in_context(std::move(read.error()), context));
    return bytes;
}

Result<StillLoad::Download> download(const std::string& url, std::function<bool()> cancelled) {
    sources::HttpOptions options;
    options.cancelled = std::move(cancelled);
    auto response = sources::http_get(url, options);
    if (!response) return forward_error(response);
    // Redirect and not-modified statuses count as failures too: a 304 that reaches this line is
    // reported as an HTTP error.
    if (response->status < 200 || response->status > 299)
        return fail("HTTP error {}: {}", sources::status_with_reason(response->status), url);
    auto etag = usable_etag(*response);
    return StillLoad::Download{std::move(response->body), std::move(etag)};
}

// The returned span points into `held` or into `download->bytes`, so the caller must keep both
// alive and unchanged until decoding is over.
Result<std::span<const std::uint8_t>> fetch_url(const std::string& url,
                                                const std::optional<std::filesystem::path>& cached_file,
                                                std::vector<std::uint8_t>& held,
                                                std::optional<StillLoad::Download>& download,
                                                const WorkerPool::Cancelled& cancelled) {
    if (cached_file) {
        auto bytes = read_whole_file(*cached_file, "Failed to read cached file");
        if (!bytes) return forward_error(bytes);
        held = std::move(*bytes);
        return std::span<const std::uint8_t>(held);
    }
    // The qualified name is needed because the parameter `download` hides the function.
    auto downloaded = daemon::download(url, [&cancelled] { return cancelled.load() || shutdown_pending(); });
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    download = std::move(*downloaded);
    return std::span<const std::uint8_t>(download->bytes);
}

Result<util::UniqueFd> file_in_memory(std::span<const std::uint8_t> bytes) {
    util::UniqueFd fd(::memfd_create("orvel-download", MFD_CLOEXEC));
    if (!fd) return fail_with_cause("Failed to hold the download in memory", errno_text(errno));
    // write may take only part of what it is offered: if 4 of 10 bytes go in, the next call offers
    // the remaining 6 from offset 4. Empty input skips the loop and gives an empty file.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail_with_cause("Failed to hold the download in memory", errno_text(errno));
        }
        written += static_cast<std::size_t>(wrote);
    }
    // The descriptor's offset is now at the end of the data. Opening its /proc/self/fd path gives
    // a reader an offset of its own, starting at 0, so no rewind is needed.
    return fd;
}

Result<media::RgbaImage> video_first_frame(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                                           config::ScaleMode mode) {
    media::VideoStreamOptions options;
    options.target_width = width;
    options.target_height = height;
    options.mode = mode;
    options.queue_frames = 1;
    auto stream = media::VideoStream::open(file, options);
    if (!stream) return forward_error(stream);
    // Opening decoded the first frame, which is due from the start.
    auto frame = (*stream)->take_due(std::chrono::nanoseconds{0});
    if (!frame) return fail("The video has no frame to show");
    // The same swap of the first and third bytes turns BGRA into RGBA.
    media::rgba_to_bgra(frame->pixels);
    return media::RgbaImage{frame->width, frame->height, std::move(frame->pixels)};
}

void run_still_load(StillLoad& load, const WorkerPool::Cancelled& cancelled) {
    // A per-monitor request takes precedence over the other routes. Its canvas is moved out, so
    // afterwards the picture is found only in load.image.
    if (load.per_monitor) {
        run_composite_load(*load.per_monitor, cancelled);
        load.image = std::move(load.per_monitor->canvas);
        return;
    }
    if (sources::names_colour(load.source)) {
        load.image = sources::colour_picture(load.source, load.width, load.height);
        return;
    }
    if (!load.is_url) {
        load.image = media::ImageLoader::load_file_scaled(load.source, load.width, load.height, load.mode, &cancelled,
                                                          load.upright);
        // A video reaches here only where videos do not play; asked only
        // once the picture decoders could not read the file, so that a
        // picture's load reads nothing twice.
        if (!load.image && !cancelled && media::file_holds_video(util::expand_tilde(load.source)))
            load.image = video_first_frame(util::expand_tilde(load.source), load.width, load.height, load.mode);
        return;
    }
    // Declared out here because `bytes` may point into it until the decoder has finished.
    std::vector<std::uint8_t> cached;
    auto bytes = fetch_url(load.source, load.cached_file, cached, load.download, cancelled);
    if (!bytes) {
        load.image = std::unexpected(std::move(bytes.error()));
        return;
    }
    if (cancelled) return;
    if (media::looks_like_video(*bytes)) {
        // The loop plays it; its first frame is what shows where videos do
        // not play.
        load.is_video = true;
        // `memory` has to stay open while the frame is decoded, as the path stops working once it
        // closes.
        auto memory = file_in_memory(*bytes);
        load.image = memory ? video_first_frame(fmt::format("/proc/self/fd/{}", memory->get()), load.width, load.height,
                                                load.mode)
                            : Result<media::RgbaImage>(std::unexpected(std::move(memory.error())));
        return;
    }
    auto image = media::ImageLoader::load_bytes_scaled(*bytes, media::FormatHint::None, load.width, load.height,
                                                       load.mode, &cancelled, load.upright);
    // The decoder's message, naming the download the way a file's names
    // the file.
    if (!image)
        load.image =
            std::unexpected(Error(fmt::format("{}: {}", image.error().message(), load.source), image.error().causes()));
    else
        load.image = std::move(*image);
}

}  // namespace orvel::daemon
