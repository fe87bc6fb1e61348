// How the daemon turns a source into pixels on the root window.

#include <filesystem>
#include <random>

#include "daemon/state.hpp"
#include "media/compose.hpp"
#include "media/loader.hpp"
#include "media/scaler.hpp"
#include "sources/colour.hpp"
#include "sources/listing.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::wallpaper"};

// Builds a list such as ["DP-1", "HDMI-1"]. JSON quoting escapes odd characters in a name, and the
// replace handler swaps invalid UTF-8 for a replacement character where the default handler would
// throw.
std::string quoted_names(const std::vector<display::Output>& monitors) {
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
    if (display_) (void)display_->refresh_size();
}

// A source with no readable file behind it, such as a URL not yet in the download cache, gets no
// key and is therefore loaded afresh. For a 2048-byte /p/a.png on a 1920x1080 screen the key
// starts with "/p/a.png 2048" and ends with "1920x1080".
std::optional<std::string> Daemon::screen_cache_key(const std::string& source, config::ScaleMode mode) {
    if (!display_) return std::nullopt;
    const auto [width, height] = screen_size();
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
    // The error_code overloads turn a file that is missing, or vanishes between the two calls,
    // into "no key" instead of an exception.
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    // A local file is named by its expanded path alone, however it was written.
    const std::string name = is_http_url(source) ? source + " " + file.string() : file.string();
    return fmt::format("{} {} {} {} {}x{}", name, size, modified.time_since_epoch().count(), mode, width, height);
}

// False means that nothing was shown and the caller must load the picture; an error means that
// showing it failed. A missing key counts as not kept.
Result<bool> Daemon::show_cached_screen(const std::optional<std::string>& key, const config::Transition& transition) {
    if (!key || !display_) return false;
    return display_->show_kept(*key, transition);
}

// Not knowing the monitors is no error here: the empty list makes per_monitor_load fall back to
// one picture scaled to the whole screen.
std::vector<display::Output> Daemon::current_monitors() {
    if (!display_) return {};
    auto monitors = display_->outputs();
    if (!monitors) {
        kLog.debug("Monitors not known: {}", monitors.error().message());
        return {};
    }
    return std::move(*monitors);
}

// The cache lookup happens while the request is built, so the load carries the cached file's path
// with it. Anything other than a URL gets no cached file.
CompositeLoad::Picture Daemon::picture_of(const std::string& source) {
    return composite_picture(source, is_http_url(source) && cache_ ? cache_->get(source) : std::nullopt);
}

// Copies what the load needs out of the daemon's state, so that run_still_load can work from the
// request alone, without touching plan_, cache_ or display_.
std::shared_ptr<StillLoad> Daemon::still_load(const std::string& source, config::ScaleMode mode, Cover cover) {
    auto load = std::make_shared<StillLoad>();
    load->is_url = is_http_url(source);
    load->source = load->is_url ? source : util::expand_tilde(source).string();
    if (load->is_url && cache_) {
        load->cached_file = cache_->get(source);
        if (load->cached_file) kLog.debug("Cache hit: {}", source);
    }
    std::tie(load->width, load->height) = screen_size();
    load->mode = mode;
    load->upright = plan_.config.general.exif_orientation;
    // Comes after the size is set, because per_monitor_load compares that size with the monitors.
    load->per_monitor = per_monitor_load(source, mode, cover, load->width, load->height);
    return load;
}

// Null means the picture can simply be scaled to the whole screen. A lone 1920x1080 output at 0,0
// on a 1920x1080 screen gives null, but the same output on a 2560x1440 screen needs a composition.
// Two outputs without own pictures give null when the picture spans them, and a composition when
// each is to get its copy.
std::shared_ptr<CompositeLoad> Daemon::per_monitor_load(const std::string& source, config::ScaleMode mode, Cover cover,
                                                        std::uint16_t width, std::uint16_t height) {
    const auto monitors = current_monitors();
    if (monitors.empty()) return nullptr;
    // When the request covers every monitor, their own pictures are ignored both here and in
    // composite_request below.
    const bool own = !cover.every_monitor && std::ranges::any_of(monitors, [&](const display::Output& monitor) {
        return plan_.own_picture(monitor.name).has_value();
    });
    // Without pictures of their own to place, a spanned picture, or one
    // output covering the whole screen, is the picture scaled to the screen.
    const display::Output& first = monitors.front();
    if (!own && (cover.span || (monitors.size() == 1 && first.x == 0 && first.y == 0 && first.width == width &&
                                first.height == height)))
        return nullptr;
    auto load = composite_request(monitors, nullptr, !cover.every_monitor);
    // composite_request filled the fallback from the plan, which still describes the earlier
    // choice; these lines put the picture being set in its place.
    load->fallback = picture_of(source);
    load->fallback_mode = mode;
    load->fallback_span = cover.span;
    load->fallback_required = true;
    return load;
}

// Extends screen_cache_key with how the picture is laid out, because the same file at the same
// screen size gives different pixels as one scaled picture, a span or copies.
std::optional<std::string> Daemon::screen_key(const std::string& source, const StillLoad& load) {
    std::string placement = "screen";
    if (load.per_monitor) {
        // A screen with pictures of the monitors' own is not kept: it
        // depends on more than one source.
        if (std::ranges::any_of(load.per_monitor->entries, [](const auto& entry) { return entry.picture.has_value(); }))
            return std::nullopt;
        // Two 1920x1080 outputs side by side give "copies 1920x1080+0+0 1920x1080+1920+0". The
        // positions matter because outputs can be rearranged without the screen changing size.
        placement = load.per_monitor->fallback_span ? "span" : "copies";
        for (const auto& entry : load.per_monitor->entries)
            placement += fmt::format(" {}x{}+{}+{}", entry.monitor.width, entry.monitor.height, entry.monitor.x,
                                     entry.monitor.y);
    }
    auto key = screen_cache_key(source, load.mode);
    if (!key) return key;
    return *key + " " + placement;
}

// Runs after the load has finished, on the thread that owns the cache. What has been stored or
// logged is cleared from the load, so a second call would not repeat it.
void Daemon::take_load_results(StillLoad& load) {
    if (load.download) {
        store_download(load.source, *load.download);
        load.download.reset();
    }
    if (!load.per_monitor) return;
    for (const auto& [url, download] : load.per_monitor->downloads) store_download(url, download);
    load.per_monitor->downloads.clear();
    for (const auto& warning : load.per_monitor->warnings) kLog.warn("{}", warning);
    load.per_monitor->warnings.clear();
}

// Called once the picture is on screen, so the plan records what is shown and not what was merely
// asked for.
void Daemon::note_screen_shown(const std::string& source, config::ScaleMode mode, Cover cover) {
    plan_.screen_wallpaper = ScreenWallpaper{source, mode, cover.span, false};
    // Without this, the next composition would bring the monitors' own pictures back over a
    // wallpaper meant for all of them.
    if (cover.every_monitor) plan_.clear_own_choices();
    kLog.info("Wallpaper set: {} (mode: {})", source, mode);
}

// Tries the kept screen first, and otherwise loads the picture on the calling thread and shows it.
// A failure on the way returns before note_screen_shown, so the plan keeps its previous choice.
Status Daemon::set_wallpaper(const std::string& source, config::ScaleMode mode, const config::Transition& transition,
                             std::optional<Cover> asked) {
    sync_screen_size();
    // This branch ends in an error in every case: the source's own if it cannot be read, otherwise
    // the one for the missing display.
    if (!display_) {
        // Nothing can be shown, but a source that cannot be read says so.
        const bool upright = plan_.config.general.exif_orientation;
        if (sources::names_colour(source)) {
            if (auto colour = sources::parse_colour(source); !colour) return forward_error(colour);
        } else if (is_http_url(source)) {
            auto bytes = fetch_bytes(source);
            if (!bytes) return forward_error(bytes);
            auto image = media::ImageLoader::load_bytes(*bytes, media::FormatHint::None, upright);
            if (!image) return forward_error(image, "Failed to decode image");
        } else if (auto image = media::ImageLoader::load_file(util::expand_tilde(source), upright); !image) {
            return forward_error(image);
        }
        return std::unexpected(no_display());
    }
    // A caller that names no cover keeps the one the screen is shown with now.
    const Cover cover = asked.value_or(plan_.shown_cover());
    auto load = still_load(source, mode, cover);
    auto cached = show_cached_screen(screen_key(source, *load), transition);
    if (!cached) return forward_error(cached);
    if (!*cached) {
        // Nothing can set this flag, so the load runs to its end; only a pending SIGTERM or SIGINT
        // still cuts a download short.
        const WorkerPool::Cancelled never{false};
        run_still_load(*load, never);
        // Comes before the image is checked, so a download is stored even when its bytes could not
        // be decoded. The second screen_key call below also relies on it: the first one found no
        // cached file for a new URL and gave no key.
        take_load_results(*load);
        if (!load->image) return std::unexpected(std::move(load->image.error()));
        // A download is in the cache only now, and known by its file there.
        if (auto shown = show_picture(*load->image, transition, screen_key(source, *load)); !shown) return shown;
    }
    note_screen_shown(source, mode, cover);
    return {};
}

// A directory or index page becomes a playlist whose first image is shown; any other source goes
// straight to set_wallpaper.
Status Daemon::set_wallpaper_from_source(const std::string& source, config::ScaleMode mode, bool shuffle,
                                         const config::Transition& transition, sources::Walk walk,
                                         std::optional<Cover> cover) {
    if (names_playlist(source)) {
        auto images = list_playlist(source, walk);
        if (!images) return forward_error(images);
        if (images->empty())
            return fail("No images found in {}: {}", is_http_url(source) ? "index page" : "directory", source);
        // Shuffled before the playlist is created, so the saved order is the shuffled one and the
        // image shown first is its first entry.
        if (shuffle) state::shuffle_images(*images);
        auto playlist = state::PlaylistState::create(source, sources::detect_source_type(source), std::move(*images),
                                                     shuffle, mode);
        // Saved before it replaces the current playlist: if saving fails, the daemon keeps the one
        // it had.
        if (auto saved = playlist.save(); !saved) return saved;
        plan_.playlist = std::move(playlist);
        const auto count = plan_.playlist->images.size();
        // The new playlist is already in use at this point, so a first image that cannot be shown
        // returns its error but leaves the playlist in place.
        if (auto set = set_wallpaper(plan_.playlist->images.front(), mode, transition, cover); !set) return set;
        kLog.info("Playlist loaded: {} images{}", count, shuffle ? " (shuffled)" : "");
        return {};
    }
    return set_wallpaper(source, mode, transition, cover);
}

// Composes the whole screen again with the new picture on the named monitor and its clones, and
// returns the clones' names. When no monitors are detected, the picture goes on the whole screen
// and the list is empty.
Result<std::vector<std::string>> Daemon::set_monitor_wallpaper(const std::string& monitor, const std::string& source,
                                                               config::ScaleMode mode,
                                                               const config::Transition& transition) {
    auto monitors = monitor_target(monitor);
    if (!monitors) return forward_error(monitors);
    if (monitors->empty()) {
        kLog.warn("No monitors detected, setting wallpaper globally");
        if (auto set = set_wallpaper(source, mode, transition); !set) return std::unexpected(std::move(set.error()));
        return std::vector<std::string>{};
    }
    auto clones = clones_of(*monitors, monitor);
    if (!clones) return forward_error(clones);
    // The request gets its own copy of the clones, because the original list is moved into the
    // return value at the end.
    MonitorRequest request{monitor, source, mode, *clones, std::nullopt, transition};
    auto load = composite_request(*monitors, &request, true);
    const WorkerPool::Cancelled never{false};
    run_composite_load(*load, never);
    // A composition that failed returns here, before the choice is recorded, so the plan and the
    // saved record stay as they were.
    if (!load->canvas) return std::unexpected(std::move(load->canvas.error()));
    // Recorded before installing, because install_composite may resume the planned animation, and
    // the plan should hold the new choice by then.
    record_monitor_request(request);
    const RedrawnOutput redrawn{request.monitor, request.transition};
    if (auto installed = install_composite(*load, *monitors, &redrawn); !installed)
        return std::unexpected(std::move(installed.error()));
    return std::move(*clones);
}

void Daemon::record_monitor_request(const MonitorRequest& request) {
    plan_.choose_for_monitor(MonitorWallpaper{request.monitor, request.source, request.mode}, request.clones);
    save_record();
    kLog.info("Set wallpaper for monitor {}: {} (mode: {})", request.monitor, request.source, request.mode);
}

// Drops the monitor's own choice, and those of its clones, then redraws. If there was no choice to
// drop, it succeeds without drawing or saving anything.
Status Daemon::clear_monitor(const std::string& name) {
    auto monitors = monitor_target(name);
    if (!monitors) {
        // An output switched off may still have a choice to drop.
        if (!plan_.monitor_wallpapers.contains(name)) return forward_error(monitors);
        // The empty list stands for an output that is not there: the choice is still dropped and
        // saved, but the function returns before any redraw.
        monitors = std::vector<display::Output>{};
    }
    std::vector<std::string> names{name};
    // The clones are included because set_monitor_wallpaper records a choice together with them.
    // If they cannot be worked out, only the named monitor is cleared.
    if (auto clones = clones_of(*monitors, name)) names.insert(names.end(), clones->begin(), clones->end());
    bool dropped = false;
    // The erase stands to the left of the || so that it runs for each name; the other way round,
    // the first hit would keep the remaining names from being erased.
    for (const auto& each : names) dropped = plan_.monitor_wallpapers.erase(each) > 0 || dropped;
    if (!dropped) return {};
    if (plan_.animated_monitor && std::ranges::find(names, *plan_.animated_monitor) != names.end()) {
        plan_.animated_monitor.reset();
        // Only an animation that plays on a monitor is stopped; one that covers the whole screen
        // goes on.
        if (active_animation_ && active_animation_->target.monitor) drop_animation();
    }
    save_record();
    kLog.info("Monitor {} shows the whole screen's wallpaper again", name);
    if (monitors->empty()) return {};
    // The outputs are composed afresh, even in a layout drawn before.
    known_layout_.reset();
    // If an animation starts again here, the still redraw below is skipped.
    if (resume_planned_animation(true)) return {};
    auto layout = discover_layout();
    if (!layout) return forward_error(layout);
    known_layout_ = *layout;
    if (workers_ && display_) return begin_redraw(*layout);
    return redraw_for_layout(*layout);
}

// The size is refreshed first, so a monitor plugged in a moment ago can be found. An empty list is
// returned as a success, and the callers decide what it means: set_monitor_wallpaper sets the
// whole screen, clear_monitor stops without redrawing.
Result<std::vector<display::Output>> Daemon::monitor_target(const std::string& monitor) {
    if (!display_) return std::unexpected(no_display());
    sync_screen_size();
    auto monitors = display_->outputs();
    if (!monitors) return forward_error(monitors);
    if (!monitors->empty() && std::ranges::find(*monitors, monitor, &display::Output::name) == monitors->end())
        return fail("Monitor '{}' not found. Available: {}", monitor, quoted_names(*monitors));
    return monitors;
}

// Describes a composition without loading anything. `request` is null for a plain redraw, and
// `own_pictures` false leaves out the monitors' recorded choices.
std::shared_ptr<CompositeLoad> Daemon::composite_request(const std::vector<display::Output>& monitors,
                                                         const MonitorRequest* request, bool own_pictures) {
    auto load = std::make_shared<CompositeLoad>();
    std::tie(load->width, load->height) = screen_size();
    load->upright = plan_.config.general.exif_orientation;
    // One fallback for every monitor without a picture of its own: the
    // whole screen's choice as last drawn, in its own mode, else the default
    // source, else the playlist's current image.
    load->fallback_mode = plan_.config.general.mode;
    load->fallback_span = plan_.config.general.span;
    if (plan_.screen_wallpaper) {
        load->fallback = picture_of(plan_.screen_wallpaper->source);
        load->fallback_mode = plan_.screen_wallpaper->mode;
        load->fallback_span = plan_.screen_wallpaper->span;
    } else if (!plan_.config.default_.source.empty()) {
        load->fallback = picture_of(plan_.config.default_.source);
        load->fallback_mode = plan_.config.default_.mode;
    } else if (plan_.playlist && plan_.playlist->current_index < plan_.playlist->images.size()) {
        load->fallback = picture_of(plan_.playlist->images[plan_.playlist->current_index]);
        load->fallback_mode = plan_.playlist->mode;
    }
    // Entries are stored in paint order, not in the order the display listed the monitors.
    for (const auto& monitor : display::in_paint_order(monitors)) {
        // An entry left without a picture takes the fallback.
        CompositeLoad::Entry entry{monitor, std::nullopt, load->fallback_mode};
        // The request being made wins over the monitor's own picture.
        const bool requested = request && (request->monitor == monitor.name ||
                                           std::ranges::find(request->clones, monitor.name) != request->clones.end());
        if (requested) {
            entry.picture = picture_of(request->source);
            entry.mode = request->mode;
            // Only the monitor named in the request is marked as required, not its clones.
            if (request->monitor == monitor.name) load->required = monitor.name;
        } else if (auto own = plan_.own_picture(monitor.name); own && own_pictures) {
            entry.picture = picture_of(own->source);
            entry.mode = own->mode;
        }
        load->entries.push_back(std::move(entry));
    }
    return load;
}

// Puts a finished composition on screen and settles what follows from it: downloads, warnings, the
// animation and the known layout. `redrawn` names the one output whose change is animated, and is
// null when the whole screen is simply redrawn.
Status Daemon::install_composite(CompositeLoad& load, const std::vector<display::Output>& monitors,
                                 const RedrawnOutput* redrawn) {
    // Done before the canvas is checked, so pictures that did arrive are cached even when the
    // composition failed.
    for (const auto& [url, download] : load.downloads) store_download(url, download);
    load.downloads.clear();
    for (const auto& warning : load.warnings) kLog.warn("{}", warning);
    if (!load.canvas) return std::unexpected(std::move(load.canvas.error()));
    if (!display_) return std::unexpected(no_display());
    // A composed screen is still: an animation gives way once it is shown
    // (the transition starts from its frame), and starts again afterwards
    // over the outputs whose choice it is.
    const auto monitor = redrawn ? std::ranges::find(monitors, redrawn->name, &display::Output::name) : monitors.end();
    std::optional<display::Rect> area;
    // With no animation playing, the transition is confined to the changed monitor. During an
    // animation no area is given, because the rest of the screen also changes from its frame to
    // the still composition.
    if (monitor != monitors.end() && !active_animation_) area = monitor->area();
    // A redraw without a named output uses a default-made transition, and no key is passed, so
    // this screen is not offered for keeping.
    const Status shown =
        show_picture(*load.canvas, redrawn ? redrawn->transition : config::Transition{}, std::nullopt, area);
    if (redrawn) {
        // Read before drop_animation, which ends the animation and would make the answer false.
        // The drop and the resume happen even if showing failed; that error is returned after
        // them.
        const bool was_playing = active_animation_.has_value();
        drop_animation();
        if (was_playing) resume_planned_animation(true);
    }
    if (!shown) return shown;
    // Set only after a successful show, so that a layout whose drawing failed is not taken for one
    // already drawn.
    known_layout_ = ScreenLayout{load.width, load.height, monitors};
    kLog.debug("Composited {} monitors ({}x{})", monitors.size(), load.canvas->width, load.canvas->height);
    return {};
}

// Redraws the screen from the plan on the calling thread. Passing no redrawn output means that
// install_composite leaves a running animation alone.
Status Daemon::composite_all_wallpapers(const std::vector<display::Output>& monitors) {
    if (monitors.empty()) return {};
    sync_screen_size();
    auto load = composite_request(monitors, nullptr, true);
    const WorkerPool::Cancelled never{false};
    run_composite_load(*load, never);
    return install_composite(*load, monitors);
}

// An empty default source is a success that changes nothing. Shuffling applies only if the default
// has slideshow settings that ask for it.
Status Daemon::apply_default_wallpaper() {
    const auto& defaults = plan_.config.default_;
    if (defaults.source.empty()) return {};
    const bool shuffle = defaults.slideshow && defaults.slideshow->shuffle;
    return set_wallpaper_from_source(defaults.source, defaults.mode, shuffle);
}

// The playlist's current image comes before the default source. With neither, the animation is
// still dropped and the call succeeds without drawing a picture.
Status Daemon::reapply_wallpaper() {
    drop_animation();
    if (plan_.playlist && plan_.playlist->current_index < plan_.playlist->images.size())
        return set_wallpaper(plan_.playlist->images[plan_.playlist->current_index], plan_.playlist->mode);
    if (!plan_.config.default_.source.empty()) return apply_default_wallpaper();
    return {};
}

Status Daemon::advance_slideshow() { return step_slideshow(Step::Forward, plan_.config.transition); }
Status Daemon::prev_slideshow() { return step_slideshow(Step::Back, plan_.config.transition); }

// Passes over pictures that cannot be shown until one works or the playlist is used up. With 3
// pictures, the attempts are numbered 1, 2 and 3, and a failure of the third ends the loop. The
// count comes from each step, since the playlist may be reloaded between attempts.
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

// Moves the playlist and saves it but shows nothing; show_slideshow_step does that. A step whose
// picture then fails stays taken, which is how the next attempt reaches the following picture.
Result<SlideshowStep> Daemon::take_slideshow_step(Step step, std::size_t tried) {
    if (step == Step::Random) {
        // A random pick keeps to the playlist in use; it never starts one.
        if (!plan_.playlist) return fail("No active playlist");
        // The random pick below subtracts 1 from the size, which would wrap round to a huge index
        // for an empty list.
        if (plan_.playlist->images.empty()) return fail("Playlist has no images");
    } else if (!plan_.playlist) {
        // With no playlist in memory, the saved one is picked up. It stays in the plan even if the
        // step itself cannot be saved.
        auto loaded = state::PlaylistState::load();
        if (!loaded) return forward_error(loaded);
        if (!*loaded) return fail("No active playlist");
        plan_.playlist = std::move(**loaded);
    } else if (auto reloaded = plan_.playlist->reload(); !reloaded) {
        return std::unexpected(std::move(reloaded.error()));
    }
    // The step is taken on a copy and kept only once saved: a playlist that
    // cannot be saved stays where it was, in memory as on disk, so the next
    // step after the failed one still goes from the picture on screen.
    state::PlaylistState playlist = *plan_.playlist;
    SlideshowStep taken;
    if (step == Step::Random) {
        static thread_local std::mt19937_64 generator{std::random_device{}()};
        // Both ends of the range are included, so 5 images give 0 to 4. The current image can be
        // picked again.
        playlist.current_index = std::uniform_int_distribution<std::size_t>(0, playlist.images.size() - 1)(generator);
        taken.image = playlist.images[playlist.current_index];
    } else {
        taken.image = step == Step::Forward ? playlist.next() : playlist.prev();
    }
    taken.mode = playlist.mode;
    taken.count = playlist.images.size();
    // Read after the move and counted from 1, so index 0 of 12 is logged as [1/12].
    taken.position = playlist.current_index + 1;
    taken.backward = step == Step::Back;
    taken.tried = tried + 1;
    if (auto saved = playlist.save(); !saved) return std::unexpected(std::move(saved.error()));
    plan_.playlist = std::move(playlist);
    // Reached only when the step has been saved, so a failed step leaves the slideshow's timing as
    // it was.
    restart_slideshow_period();
    return taken;
}

// The log line and the notice go out only once the picture is shown; a failure goes back to
// step_slideshow, which may try the next one.
Status Daemon::show_slideshow_step(const SlideshowStep& step, const config::Transition& transition) {
    if (auto set = set_wallpaper(step.image, step.mode, transition); !set) return set;
    kLog.info("Slideshow [{}/{}]: {}", step.position, step.count, step.image);
    tell_slideshow_step(step);
    return {};
}

}  // namespace orvel::daemon
