// How the daemon turns a source into pixels on the root window.

#include <filesystem>
#include <random>

#include "daemon/state.hpp"
#include "media/loader.hpp"
#include "media/scaler.hpp"
#include "sources/listing.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "x11/compositor.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

std::string quoted_names(const std::vector<x11::Monitor>& monitors) {
    std::string list = "[";
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (i > 0) list += ", ";
        list += nlohmann::json(monitors[i].name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return list + "]";
}

}  // namespace

void Daemon::sync_screen_size() {
    // Monitors come and go under a running daemon and the screen grows or
    // shrinks with them; a failure here shows up in the request that follows.
    if (x11_) (void)x11_->refresh_screen_size();
}

std::optional<std::string> Daemon::screen_cache_key(const std::string& source, config::ScaleMode mode) {
    if (!x11_) return std::nullopt;
    const auto [width, height] = x11_->screen_dimensions();
    // Everything the composed pixels depend on. A file is known by its size
    // and modification time too, so that an edited picture is read again; a
    // URL's bytes are known by the download cache's file, so that clearing
    // that cache or a new download also means decoding again.
    std::filesystem::path file = util::expand_tilde(source);
    if (is_http_url(source)) {
        auto cached = cache_ ? cache_->get(source) : std::nullopt;
        if (!cached) return std::nullopt;
        file = *cached;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    // A local file is named by its expanded path alone, however it was written.
    const std::string name = is_http_url(source) ? source + " " + file.string() : file.string();
    return fmt::format("{} {} {} {} {}x{}", name, size, modified.time_since_epoch().count(), mode, width, height);
}

Result<bool> Daemon::show_cached_screen(const std::optional<std::string>& key, const config::Transition& transition) {
    if (!key || !x11_ || !screen_cache_) return false;
    if (const auto kept = screen_cache_->find(*key); kept && !config::is_instant(transition)) {
        // The steps draw from a copy, which stays on screen after the last.
        auto to = x11_->copy_screen(*kept);
        if (!to) return std::unexpected(std::move(to.error()));
        if (auto begun = begin_transition(*to, transition, TransitionEnd::ShowKept, key); !begun)
            return std::unexpected(std::move(begun.error()));
        kLog.debug("Screen shown from memory: {}", *key);
        return true;
    }
    auto shown = screen_cache_->show(*x11_, *key);
    // Whatever is shown directly ends a transition still running.
    if (shown && *shown) {
        end_transition();
        kLog.debug("Screen shown from memory: {}", *key);
    }
    return shown;
}

void Daemon::remember_screen(const std::optional<std::string>& key) {
    if (key && x11_ && screen_cache_) screen_cache_->remember(*x11_, *key);
}

Status Daemon::set_wallpaper(const std::string& path, config::ScaleMode mode, const config::Transition& transition) {
    sync_screen_size();
    const auto expanded = util::expand_tilde(path);
    const auto key = screen_cache_key(path, mode);
    auto cached = show_cached_screen(key, transition);
    if (!cached) return forward_error(cached);
    if (*cached) {
        state_.screen_wallpaper = ScreenWallpaper{path, mode};
        kLog.info("Wallpaper set: {} (mode: {})", path, mode);
        return {};
    }
    // Decoding straight to the screen's size gives the same pixels as a full
    // decode followed by scaling, without holding the full-size picture.
    Result<media::RgbaImage> image = [&]() -> Result<media::RgbaImage> {
        const bool upright = state_.config.general.exif_orientation;
        if (!x11_) return media::ImageLoader::load_file(expanded, upright);
        const auto [width, height] = x11_->screen_dimensions();
        return media::ImageLoader::load_file_scaled(expanded, width, height, mode, nullptr, upright);
    }();
    if (!image) return forward_error(image);
    if (!x11_) return fail("X11 connection not available");
    if (auto shown = show_picture(*image, transition, key); !shown) return shown;
    state_.screen_wallpaper = ScreenWallpaper{path, mode};
    kLog.info("Wallpaper set: {} (mode: {})", path, mode);
    return {};
}

Status Daemon::set_wallpaper_from_source(const std::string& source, config::ScaleMode mode, bool shuffle,
                                         const config::Transition& transition, sources::Walk walk) {
    if (names_playlist(source)) {
        auto images = list_playlist(source, walk);
        if (!images) return forward_error(images);
        if (images->empty())
            return fail("No images found in {}: {}", is_http_url(source) ? "index page" : "directory", source);
        if (shuffle) state::shuffle_images(*images);
        auto playlist = state::PlaylistState::create(source, sources::detect_source_type(source), std::move(*images),
                                                     shuffle, mode);
        if (auto saved = playlist.save(); !saved) return saved;
        state_.playlist = std::move(playlist);
        const auto count = state_.playlist->images.size();
        if (auto set = set_wallpaper(state_.playlist->images.front(), mode, transition); !set) return set;
        kLog.info("Playlist loaded: {} images{}", count, shuffle ? " (shuffled)" : "");
        return {};
    }
    if (is_http_url(source)) {
        sync_screen_size();
        const auto key = screen_cache_key(source, mode);
        auto cached = show_cached_screen(key, transition);
        if (!cached) return forward_error(cached);
        if (*cached) {
            kLog.debug("Cache hit: {}", source);
            state_.screen_wallpaper = ScreenWallpaper{source, mode};
            kLog.info("Wallpaper set: {} (mode: {})", source, mode);
            return {};
        }
        auto bytes = fetch_bytes(source);
        if (!bytes) return forward_error(bytes);
        if (!x11_) {
            auto image = media::ImageLoader::load_bytes(*bytes, media::FormatHint::None,
                                                        state_.config.general.exif_orientation);
            if (!image) return forward_error(image, "Failed to decode image");
            return fail("X11 connection not available");
        }
        sync_screen_size();
        const auto [width, height] = x11_->screen_dimensions();
        auto image = media::ImageLoader::load_bytes_scaled(*bytes, media::FormatHint::None, width, height, mode, nullptr,
                                                           state_.config.general.exif_orientation);
        if (!image) return forward_error(image, "Failed to decode image");
        // The download is in the cache only now.
        if (auto shown = show_picture(*image, transition, screen_cache_key(source, mode)); !shown) return shown;
        state_.screen_wallpaper = ScreenWallpaper{source, mode};
        kLog.info("Wallpaper set: {} (mode: {})", source, mode);
        return {};
    }
    return set_wallpaper(source, mode, transition);
}

Status Daemon::set_monitor_wallpaper(const std::string& monitor, const std::string& source, config::ScaleMode mode,
                                     const config::Transition& transition) {
    auto monitors = monitor_target(monitor);
    if (!monitors) return forward_error(monitors);
    if (monitors->empty()) {
        kLog.warn("No monitors detected, setting wallpaper globally");
        return set_wallpaper(source, mode, transition);
    }
    const MonitorRequest request{monitor, source, mode, std::nullopt, transition};
    auto load = composite_request(*monitors, &request);
    const Loader::Cancelled never{false};
    run_composite_load(*load, never);
    if (!load->canvas) return std::unexpected(std::move(load->canvas.error()));
    record_monitor_request(request);
    return install_composite(*load, *monitors, &request);
}

Result<std::vector<x11::Monitor>> Daemon::monitor_target(const std::string& monitor) {
    if (!x11_) return fail("X11 connection not available");
    sync_screen_size();
    auto monitors = x11::Monitor::get_all(*x11_);
    if (!monitors) return forward_error(monitors);
    if (!monitors->empty() && std::ranges::find(*monitors, monitor, &x11::Monitor::name) == monitors->end())
        return fail("Monitor '{}' not found. Available: {}", monitor, quoted_names(*monitors));
    return monitors;
}

void Daemon::record_monitor_request(const MonitorRequest& request) {
    state_.monitor_wallpapers[request.monitor] = MonitorWallpaper{request.monitor, request.source, request.mode};
    save_record();
    kLog.info("Set wallpaper for monitor {}: {} (mode: {})", request.monitor, request.source, request.mode);
}

std::optional<MonitorWallpaper> Daemon::own_picture(const std::string& monitor) const {
    // A set-monitor request wins over the configuration's entry.
    if (auto chosen = state_.monitor_wallpapers.find(monitor); chosen != state_.monitor_wallpapers.end())
        return chosen->second;
    const auto configured = std::ranges::find(state_.config.monitors, monitor, &config::MonitorConfig::name);
    if (configured == state_.config.monitors.end()) return std::nullopt;
    return MonitorWallpaper{monitor, configured->source, configured->mode.value_or(state_.config.general.mode)};
}

std::shared_ptr<CompositeLoad> Daemon::composite_request(const std::vector<x11::Monitor>& monitors,
                                                         const MonitorRequest* request) {
    const auto picture = [this](const std::string& source) {
        return composite_picture(source, is_http_url(source) && cache_ ? cache_->get(source) : std::nullopt);
    };
    auto load = std::make_shared<CompositeLoad>();
    if (x11_) std::tie(load->width, load->height) = x11_->screen_dimensions();
    load->upright = state_.config.general.exif_orientation;
    // One fallback for every monitor without a picture of its own: what the
    // whole screen showed last, else the default source, else the
    // playlist's current image.
    if (state_.screen_wallpaper) load->fallback = picture(state_.screen_wallpaper->source);
    else if (!state_.config.default_.source.empty()) load->fallback = picture(state_.config.default_.source);
    else if (state_.playlist && state_.playlist->current_index < state_.playlist->images.size())
        load->fallback = picture(state_.playlist->images[state_.playlist->current_index]);
    for (const auto& monitor : monitors) {
        CompositeLoad::Entry entry{monitor, std::nullopt, state_.config.general.mode};
        // The request being made wins over the monitor's own picture.
        if (request && request->monitor == monitor.name) {
            entry.picture = picture(request->source);
            entry.mode = request->mode;
            load->required = monitor.name;
        } else if (auto own = own_picture(monitor.name)) {
            entry.picture = picture(own->source);
            entry.mode = own->mode;
        }
        load->entries.push_back(std::move(entry));
    }
    return load;
}

Status Daemon::install_composite(CompositeLoad& load, const std::vector<x11::Monitor>& monitors,
                                 const MonitorRequest* request) {
    for (const auto& [url, download] : load.downloads) store_download(url, download);
    load.downloads.clear();
    for (const auto& warning : load.warnings) kLog.warn("{}", warning);
    if (!load.canvas) return std::unexpected(std::move(load.canvas.error()));
    if (!x11_) return fail("X11 connection not available");
    // A composed screen is still: an animation over the whole screen gives
    // way once it is shown (the transition starts from its frame), and the
    // other monitors show its first frame, so they change too.
    const auto monitor =
        request ? std::ranges::find(monitors, request->monitor, &x11::Monitor::name) : monitors.end();
    std::optional<x11::ScreenArea> area;
    if (monitor != monitors.end() && !active_animation_)
        area = x11::ScreenArea{static_cast<std::int16_t>(monitor->x), static_cast<std::int16_t>(monitor->y),
                               static_cast<std::uint16_t>(monitor->width), static_cast<std::uint16_t>(monitor->height)};
    const Status shown = show_picture(*load.canvas, request ? request->transition : config::Transition{}, std::nullopt, area);
    if (request) drop_animation();
    if (!shown) return shown;
    known_layout_ = ScreenLayout{load.width, load.height, monitors};
    kLog.debug("Composited {} monitors ({}x{})", monitors.size(), load.canvas->width, load.canvas->height);
    return {};
}

Status Daemon::composite_all_wallpapers(const std::vector<x11::Monitor>& monitors) {
    if (monitors.empty()) return {};
    sync_screen_size();
    auto load = composite_request(monitors, nullptr);
    const Loader::Cancelled never{false};
    run_composite_load(*load, never);
    return install_composite(*load, monitors);
}

Status Daemon::apply_default_wallpaper() {
    const auto& defaults = state_.config.default_;
    if (defaults.source.empty()) return {};
    const bool shuffle = defaults.slideshow && defaults.slideshow->shuffle;
    return set_wallpaper_from_source(defaults.source, defaults.mode, shuffle);
}

Status Daemon::reapply_wallpaper() {
    drop_animation();
    if (state_.playlist && state_.playlist->current_index < state_.playlist->images.size())
        return set_wallpaper(state_.playlist->images[state_.playlist->current_index], state_.playlist->mode);
    if (!state_.config.default_.source.empty()) return apply_default_wallpaper();
    return {};
}

Status Daemon::advance_slideshow() { return step_slideshow(Step::Forward, state_.config.transition); }
Status Daemon::prev_slideshow() { return step_slideshow(Step::Back, state_.config.transition); }

Status Daemon::step_slideshow(Step step, const config::Transition& transition) {
    for (std::size_t tried = 0;; ++tried) {
        auto taken = take_slideshow_step(step, tried);
        if (!taken) return std::unexpected(std::move(taken.error()));
        Status shown = show_slideshow_step(*taken, transition);
        if (shown) return shown;
        if (taken->tried >= taken->count)
            return std::unexpected(state::none_could_be_shown(std::move(shown.error()), taken->count));
        kLog.warn("Skipping {}: {}", taken->image, shown.error().one_line());
        // The pictures passed over lie in the step's direction.
        if (step == Step::Random) step = Step::Forward;
    }
}

Result<SlideshowStep> Daemon::take_slideshow_step(Step step, std::size_t tried) {
    if (step == Step::Random) {
        // A random pick keeps to the playlist in use; it never starts one.
        if (!state_.playlist) return fail("No active playlist");
        if (state_.playlist->images.empty()) return fail("Playlist has no images");
    } else if (!state_.playlist) {
        auto loaded = state::PlaylistState::load();
        if (!loaded) return forward_error(loaded);
        if (!*loaded) return fail("No active playlist");
        state_.playlist = std::move(**loaded);
    } else if (auto reloaded = state_.playlist->reload(); !reloaded) {
        return std::unexpected(std::move(reloaded.error()));
    }
    // The step is taken on a copy and kept only once saved: a playlist that
    // cannot be saved stays where it was, in memory as on disk, so the next
    // step after the failed one still goes from the picture on screen.
    state::PlaylistState playlist = *state_.playlist;
    SlideshowStep taken;
    if (step == Step::Random) {
        static thread_local std::mt19937_64 generator{std::random_device{}()};
        playlist.current_index = std::uniform_int_distribution<std::size_t>(0, playlist.images.size() - 1)(generator);
        taken.image = playlist.images[playlist.current_index];
    } else {
        taken.image = step == Step::Forward ? playlist.next() : playlist.prev();
    }
    taken.mode = playlist.mode;
    taken.count = playlist.images.size();
    taken.position = playlist.current_index + 1;
    taken.backward = step == Step::Back;
    taken.tried = tried + 1;
    if (auto saved = playlist.save(); !saved) return std::unexpected(std::move(saved.error()));
    state_.playlist = std::move(playlist);
    restart_slideshow_period();
    return taken;
}

Status Daemon::show_slideshow_step(const SlideshowStep& step, const config::Transition& transition) {
    if (auto set = set_wallpaper(step.image, step.mode, transition); !set) return set;
    kLog.info("Slideshow [{}/{}]: {}", step.position, step.count, step.image);
    return {};
}

}  // namespace orvel::daemon
