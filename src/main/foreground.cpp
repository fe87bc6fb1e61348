#include "main/foreground.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "config/types.hpp"
#include "ipc/client.hpp"
#include "media/compose.hpp"
#include "media/gif.hpp"
#include "media/loader.hpp"
#include "sources/colour.hpp"
#include "sources/http.hpp"
#include "sources/listing.hpp"
#include "state/playlist.hpp"
#include "state/screen_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "x11/animation_loop.hpp"
#include "x11/connection.hpp"
#include "x11/monitors.hpp"

namespace orvel::cli {
namespace {

constexpr log::Target kLog{"orvel"};

// Whether photos are turned upright as their EXIF says: the configuration's
// choice, else yes. A broken configuration does not stop a one-shot set.
// Read once per process: a foreground slideshow asks at every step.
bool photos_upright() {
    static const bool upright = [] {
        auto config = config::Config::load_default();
        if (!config) {
            kLog.debug("Configuration not read ({}); photos are turned upright", config.error().message());
            return true;
        }
        return config->general.exif_orientation;
    }();
    return upright;
}

// Whether whole-screen pictures span the screen: asked for this once, or
// the configuration's choice.
bool& span_asked() {
    static bool asked = false;
    return asked;
}

bool spans_screen() {
    static const bool configured = [] {
        auto config = config::Config::load_default();
        return config && config->general.span;
    }();
    return span_asked() || configured;
}

// The outputs that get a copy each, in paint order; none when one picture
// scaled to the screen is what they show (spanned, a single output covering
// the screen, or no RandR answer).
std::vector<display::Output> copy_places(const x11::Connection& connection, std::uint16_t width, std::uint16_t height) {
    if (spans_screen()) return {};
    auto monitors = x11::get_outputs(connection);
    if (!monitors || monitors->empty()) return {};
    const display::Output& first = monitors->front();
    if (monitors->size() == 1 && first.x == 0 && first.y == 0 && first.width == width && first.height == height)
        return {};
    return display::in_paint_order(std::move(*monitors));
}

// A copy of the picture on each output, each scaled to that output and
// composed into one screen-sized picture.
Result<media::RgbaImage> compose_copies(const std::string& reference,
                                        const std::optional<std::vector<std::uint8_t>>& downloaded,
                                        config::ScaleMode mode, std::span<const display::Output> places,
                                        std::uint16_t width, std::uint16_t height, bool upright) {
    std::vector<media::OutputPicture> copies;
    for (const display::Output& place : places) {
        const auto same_size = std::ranges::find_if(copies, [&](const media::OutputPicture& copy) {
            return copy.output.width == place.width && copy.output.height == place.height;
        });
        if (same_size != copies.end()) {
            copies.push_back(media::OutputPicture{place, same_size->image});
            continue;
        }
        auto scaled =
            downloaded
                ? media::ImageLoader::load_bytes_scaled(*downloaded, media::FormatHint::None, place.width, place.height,
                                                        mode, nullptr, upright)
                : media::ImageLoader::load_file_scaled(reference, place.width, place.height, mode, nullptr, upright);
        if (!scaled) return forward_error(scaled);
        copies.push_back(media::OutputPicture{place, std::move(*scaled)});
    }
    return media::Composer(width, height).composite(copies);
}

// The still path: decode (or download and decode) straight to the screen's
// size, sending the rows to the server as they are made, install, log; or,
// on several outputs, a copy scaled to each.
Status set_still_wallpaper(const std::string& reference, config::ScaleMode mode) {
    // The connection comes first so that a missing X server is reported
    // before any file is read or downloaded.
    auto connection = x11::Connection::create();
    if (!connection) return forward_error(connection);
    const auto [width, height] = connection->screen_dimensions();
    // This process ends soon after; the pixmap must outlive it for
    // compositors, which paint the root from its published pixmap.
    connection->keep_wallpaper_on_close();

    if (sources::names_colour(reference)) {
        auto filled = sources::colour_picture(reference, width, height);
        if (!filled) return forward_error(filled);
        if (auto installed = connection->set_wallpaper(*filled); !installed) return installed;
        kLog.info("Wallpaper set: {} ({}x{})", reference, width, height);
        return {};
    }
    const bool upright = photos_upright();
    std::optional<std::vector<std::uint8_t>> downloaded;
    if (is_url(reference)) {
        auto bytes = sources::fetch_url(reference);
        if (!bytes) return forward_error(bytes);
        downloaded = std::move(*bytes);
    }
    if (const auto places = copy_places(*connection, width, height); !places.empty()) {
        auto composed = compose_copies(reference, downloaded, mode, places, width, height, upright);
        if (!composed) return forward_error(composed);
        if (auto installed = connection->set_wallpaper(*composed); !installed) return installed;
        kLog.info("Wallpaper set: {} ({} monitors, mode: {})", reference, places.size(), config::debug_name(mode));
        return {};
    }
    const auto draw = [&](media::RowSink& rows) {
        if (!downloaded)
            return media::ImageLoader::stream_file_scaled(reference, width, height, mode, rows, nullptr, upright);
        return media::ImageLoader::stream_bytes_scaled(*downloaded, media::FormatHint::None, width, height, mode, rows,
                                                       nullptr, upright);
    };
    if (auto installed = connection->set_wallpaper_rows(draw); !installed) return installed;
    kLog.info("Wallpaper set: {} ({}x{}, mode: {})", reference, width, height, config::debug_name(mode));
    return {};
}

struct ReferenceKind {
    bool gif = false;
    bool webp = false;
    bool png = false;  // APNG included
};

ReferenceKind classify(std::string_view reference) {
    const std::string lowered = util::to_lower_ascii(reference);
    const auto contains = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    ReferenceKind kind;
    kind.gif = lowered.ends_with(".gif") || contains(".gif?") || contains("/gif/");
    kind.webp = lowered.ends_with(".webp") || contains(".webp?") || contains("/webp/");
    const bool apng = lowered.ends_with(".apng") || contains(".apng?");
    kind.png = apng || lowered.ends_with(".png");
    return kind;
}

// Plays an animated GIF in this process until it is interrupted. A GIF that
// does not decode as an animation, or has a single frame, is shown still.
Status play_gif(const std::string& reference, config::ScaleMode mode, std::uint32_t max_fps) {
    Result<media::Animation> decoded = [&]() -> Result<media::Animation> {
        if (!is_url(reference)) return media::AnimatedGif::load(reference);
        kLog.info("Fetching remote GIF...");
        auto bytes = sources::fetch_url(reference);
        if (!bytes) return forward_error(bytes);
        return media::AnimatedGif::load_from_bytes(*bytes);
    }();
    if (!decoded) {
        kLog.debug("Failed to load as animated GIF: {}, trying as static", decoded.error().message());
        return set_still_wallpaper(reference, mode);
    }
    if (decoded->frames.size() <= 1) {
        kLog.debug("GIF has single frame, treating as static image");
        return set_still_wallpaper(reference, mode);
    }
    auto connection = x11::Connection::create();
    if (!connection) return forward_error(connection);
    auto player = x11::AnimationLoop::create(std::move(*decoded), *connection, max_fps, mode, true);
    if (!player) return forward_error(player);
    std::fputs("Tip: For background animation, start daemon first: orvel daemon -d\n", stderr);
    const auto info = player->info();
    kLog.info("Playing animated GIF: {} frames, {:.1f} FPS (Ctrl+C to stop)", info.frame_count, info.fps);
    if (auto played = player->run(*connection); !played) return played;
    std::move(*player).destroy(*connection);
    return {};
}

Status set_the_only_image(const ForegroundSet& request, const std::string& listed) {
    std::string image = listed;
    if (request.normalized_source.starts_with("github://")) {
        auto url = sources::github_raw_file_url(request.normalized_source, sources::GithubHosts::from_environment());
        if (!url) return forward_error(url);
        image = std::move(*url);
    }
    if (auto set = set_single_wallpaper(image, request.mode, request.animate, request.max_fps); !set) return set;
    if (request.interval) kLog.warn("--interval requires a directory source with multiple images");
    return {};
}

enum class Step { Next, Prev };

// Steps the playlist and shows the picture it lands on, which it returns. A
// picture that no longer shows (deleted, replaced by something else) is
// passed over with a warning, once round the list at most. Saved before each
// picture is set: a failed set still leaves the playlist moved, as the next
// step expects.
Result<std::string> step_to_showable(state::PlaylistState& playlist, Step step) {
    const std::size_t count = playlist.images.size();
    for (std::size_t tried = 1;; ++tried) {
        std::string image = step == Step::Next ? playlist.next() : playlist.prev();
        if (auto saved = playlist.save(); !saved) return std::unexpected(std::move(saved.error()));
        auto set = set_single_wallpaper(image, playlist.mode, false, 60);
        if (set) return image;
        if (tried >= count) return std::unexpected(state::none_could_be_shown(std::move(set.error()), count));
        kLog.warn("Skipping {}: {}", image, set.error().one_line());
    }
}

// Runs until a step fails; the file is re-read before every step so that
// `next`, `prev` or a new `set` from another terminal take effect.
Status rotate_forever(state::PlaylistState& playlist, config::Duration interval) {
    kLog.info("Starting rotation every {} (Ctrl+C to stop)", interval);
    while (true) {
        std::this_thread::sleep_for(interval.to_chrono());
        if (auto reloaded = playlist.reload(); !reloaded) return reloaded;
        auto image = step_to_showable(playlist, Step::Next);
        if (!image) return std::unexpected(std::move(image.error()));
        kLog.info("Rotated to [{}/{}]: {}", playlist.current_index + 1, playlist.images.size(), *image);
    }
}

Status step_playlist(Step step) {
    auto loaded = state::PlaylistState::load();
    if (!loaded) return forward_error(loaded);
    if (!*loaded) return fail("No active playlist. Use 'orvel set <directory>' first.");
    state::PlaylistState& playlist = **loaded;

    auto image = step_to_showable(playlist, step);
    if (!image) return std::unexpected(std::move(image.error()));
    kLog.info("{} [{}/{}]: {}", step == Step::Next ? "Next" : "Prev", playlist.current_index + 1,
              playlist.images.size(), *image);
    return {};
}

}  // namespace

bool is_url(std::string_view reference) {
    return reference.starts_with("http://") || reference.starts_with("https://");
}

Status set_single_wallpaper(const std::string& reference, config::ScaleMode mode, bool animate, std::uint32_t max_fps) {
    kLog.info("Setting wallpaper: {}", reference);
    const ReferenceKind kind = classify(reference);
    if (animate && (kind.webp || kind.png)) {
        if (ipc::is_daemon_running()) {
            return kind.gif ? play_gif(reference, mode, max_fps) : set_still_wallpaper(reference, mode);
        }
        const char* format = kind.webp ? "WebP" : "APNG";
        fmt::print(stderr,
                   "Note: Animated {} requires daemon mode.\n      Start daemon first: orvel daemon -d\n"
                   "      Then run: orvel set {} --animate\n",
                   format, reference);
        return fail("Animated {} requires daemon mode", format);
    }
    if (animate && kind.gif) return play_gif(reference, mode, max_fps);
    return set_still_wallpaper(reference, mode);
}

// A daemon started later puts back what was set here; a record that
// cannot be written only costs that.
void remember_choice(const ForegroundSet& request) {
    state::ScreenRecord record;
    if (auto earlier = state::ScreenRecord::load(); earlier && *earlier) record.workspace = (*earlier)->workspace;
    record.screen = state::ScreenRecord::Picture{request.normalized_source, request.mode, request.animate,
                                                 request.max_fps, spans_screen()};
    if (request.interval) record.slideshow = state::ScreenRecord::Slideshow{request.interval->secs, false};
    if (auto saved = record.save(); !saved) kLog.warn("Failed to save what is on screen: {}", saved.error().message());
}

Status set_wallpaper(const ForegroundSet& request) {
    span_asked() = request.span;
    if (request.interval)
        std::fputs(
            "Note: Daemon not running. Using foreground rotation (blocks terminal).\n"
            "      For background rotation, first run: orvel daemon -d\n\n",
            stderr);
    // A colour is no file to list: it fills the screen at once.
    if (sources::names_colour(request.normalized_source)) {
        if (auto set = set_still_wallpaper(request.normalized_source, request.mode); !set) return set;
        if (request.interval) kLog.warn("--interval requires a directory source with multiple images");
        remember_choice(request);
        return {};
    }

    auto listed = sources::list_images_from_source(request.normalized_source, sources::walk_for(request.recursive));
    if (!listed) return forward_error(listed);
    std::vector<std::string>& images = *listed;
    if (images.empty()) return fail("No images found in source: {}", request.source);
    // A still is on record once it is shown; an animation plays here until
    // it is interrupted, so it goes on record before.
    if (request.animate) remember_choice(request);
    if (images.size() == 1) {
        if (auto set = set_the_only_image(request, images.front()); !set) return set;
        if (!request.animate) remember_choice(request);
        return {};
    }

    if (request.random) state::shuffle_images(images);
    auto playlist =
        state::PlaylistState::create(request.normalized_source, sources::detect_source_type(request.normalized_source),
                                     std::move(images), request.random, request.mode);
    if (auto saved = playlist.save(); !saved) return saved;
    kLog.info("Playlist created: {} images, shuffled: {}", playlist.images.size(), playlist.shuffled);

    if (auto set = set_single_wallpaper(playlist.images.front(), request.mode, request.animate, request.max_fps); !set)
        return set;
    if (!request.animate) remember_choice(request);
    if (!request.interval) return {};
    return rotate_forever(playlist, *request.interval);
}

Status cmd_next() { return step_playlist(Step::Next); }
Status cmd_prev() { return step_playlist(Step::Prev); }

}  // namespace orvel::cli
