/*
 * Brings the daemon's central object to life, ties it to a display connection and unties it again,
 * and gives it access to wallpaper sources. create opens the display, then the cache, and hands
 * both to the constructor, which shares attach_display with try_connect_display, so first start
 * and reconnect set up a connection the same way. drop_display is the counterpart: it clears what
 * depends on the connection before the connection itself, and leaves the plan, cache and workers
 * in place. Sources are read through the optional disk cache, and a missing cache or display is a
 * normal state that the methods here check for.
 */
#include "daemon/state.hpp"

#include <filesystem>

#include "daemon/still_load.hpp"
#include "sources/http.hpp"
#include "sources/listing.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

}  // namespace

std::optional<std::filesystem::path> cache_directory(const config::Config& config) {
    if (config.cache.directory) return util::expand_tilde(*config.cache.directory);
    if (const auto cache_dir = util::cache_dir()) return *cache_dir / "orvel";
    return std::nullopt;
}

std::optional<cache::DiskCache> open_cache(const config::Config& config) {
    const auto directory = cache_directory(config);
    if (!directory) {
        kLog.warn("No cache directory available, caching disabled");
        // Having no cache is not an error for the caller: the daemon runs on, and fetch_bytes
        // downloads each time.
        return std::nullopt;
    }
    auto cache = cache::DiskCache::create(*directory, config.cache.max_size_mb);
    if (!cache) {
        kLog.warn("Failed to initialize disk cache: {}", cache.error().message());
        return std::nullopt;
    }
    // An age of 0 turns expiry off. When removal fails, the cache is still used, old files
    // included.
    if (config.cache.max_age_days > 0) {
        if (auto expired = cache->expire_older_than(std::chrono::days(config.cache.max_age_days)); !expired)
            kLog.warn("Failed to remove old downloads from the cache: {}", expired.error().message());
    }
    kLog.info("Disk cache initialized: {} (max {}MB)", directory->string(), config.cache.max_size_mb);
    return std::move(*cache);
}

Daemon::Daemon(ScreenPlan plan, backend::Opener open, std::unique_ptr<backend::Display> display,
               std::optional<cache::DiskCache> cache)
    : plan_(std::move(plan)), open_display_(std::move(open)), cache_(std::move(cache)) {
    // Reads the hooks from plan_, since the plan parameter has already been moved from.
    events_.configure(plan_.config.hooks);
    // Copied before the display is moved away on the next line, and kept as a string so that
    // errors and logs can still name the server while display_ is null.
    display_name_ = std::string(display->name());
    attach_display(std::move(display));
}

void Daemon::attach_display(std::unique_ptr<backend::Display> display) {
    // The desktop source borrows the display, so it has to go before the assignment below destroys
    // the old one. A playing animation is not touched here; its player must already be gone, as it
    // is after drop_display.
    desktop_.reset();
    display_ = std::move(display);
    known_layout_.reset();
    // A new connection's desktop is read afresh: the workspace it shows is
    // applied even when it is the one shown before.
    desktop_.emplace(*display_);
    display_->reset_kept(config::mebibytes_to_bytes(plan_.config.cache.screen_memory_mb));
    watch_visibility();
}

Error Daemon::no_display() const { return Error(fmt::format("{} connection not available", display_name_)); }

Result<Daemon> Daemon::create(config::Config config, backend::Opener open) {
    auto display = open();
    if (!display) return forward_error(display);
    // Must come before the configuration is moved into the plan. A display that fails to open
    // returns earlier, so no cache is opened for it.
    auto cache = open_cache(config);
    return Daemon(ScreenPlan::create(std::move(config)), std::move(open), std::move(*display), std::move(cache));
}

Status Daemon::start_workers(std::size_t count) {
    auto pool = WorkerPool::start(count);
    if (!pool) return forward_error(pool);
    // Replaced only on success; a failed start leaves workers_ as it was.
    workers_ = std::move(*pool);
    return {};
}

bool Daemon::try_connect_display() {
    auto display = open_display_();
    // A failed attempt changes no member, so it can simply be repeated later.
    if (!display) {
        kLog.debug("{} connection failed: {}", display_name_, display.error().message());
        return false;
    }
    attach_display(std::move(*display));
    return true;
}

bool Daemon::display_is_alive() { return display_ && display_->alive(); }

void Daemon::drop_display() {
    // The animation's frames, a transition's steps and the kept screens live
    // on this connection.
    active_animation_.reset();
    playback_held_.reset();
    // Forgotten so that the layout found on the next connection does not pass for one already
    // drawn, even if it is identical.
    known_layout_.reset();
    desktop_.reset();
    display_.reset();
}

Result<std::vector<std::uint8_t>> Daemon::fetch_bytes(const std::string& url) {
    if (cache_) {
        if (auto cached = cache_->get(url)) {
            kLog.debug("Cache hit: {}", url);
            auto bytes = read_whole_file(*cached, "Failed to read cached file");
            // A hit that cannot be read ends the call with the error; the download below is for
            // misses only.
            if (!bytes) return forward_error(bytes);
            return bytes;
        }
    }
    kLog.debug("Cache miss, fetching: {}", url);
    auto downloaded = download(url, shutdown_pending);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    // Has to run before the return, which moves the bytes out of the download.
    store_download(url, *downloaded);
    return std::move(downloaded->bytes);
}

void Daemon::store_download(const std::string& url, const StillLoad::Download& download) {
    if (!cache_) return;
    if (auto stored = cache_->store(url, download.bytes, download.etag); !stored)
        kLog.warn("Failed to cache {}: {}", url, stored.error().message());
    else
        kLog.debug("Cached: {}", url);
}

Result<std::vector<std::string>> Daemon::list_local_directory(const std::string& path, sources::Walk walk) {
    return sources::list_local_path(path, path, walk);
}

bool names_playlist(const std::string& source) {
    // A URL is judged by its last character, without a request: one ending in "walls/" is a
    // playlist, one ending in "walls/a.png" is a picture.
    if (is_http_url(source)) return source.ends_with('/');
    std::error_code error;
    // With the error code overload, a path that is missing or cannot be examined gives false
    // instead of throwing.
    return std::filesystem::is_directory(util::expand_tilde(source), error);
}

Result<std::vector<std::string>> Daemon::list_playlist(const std::string& source, sources::Walk walk) {
    if (is_http_url(source)) return sources::list_index_page(source);
    // The tilde is expanded here because list_local_directory passes its path on as given.
    return list_local_directory(util::expand_tilde(source).string(), walk);
}

// The result has at least one entry: a lost display, a failed query and an empty list each give
// the single fallback output.
std::vector<display::Output> Daemon::get_monitors() {
    auto fallback = [](std::uint16_t width, std::uint16_t height) {
        return std::vector<display::Output>{display::Output{"default", 0, 0, width, height, true}};
    };
    if (!display_) {
        kLog.warn("{} connection not available for monitor detection", display_name_);
        // Without a display there is no size to ask for, so a fixed one is assumed.
        return fallback(1920, 1080);
    }
    // screen_size only repeats what the display last read, so the size is refreshed first;
    // otherwise the fallbacks below could report the size from before a resize.
    sync_screen_size();
    const auto [width, height] = screen_size();
    auto monitors = display_->outputs();
    if (!monitors) {
        kLog.warn("Output detection failed: {}, using screen dimensions", monitors.error().message());
        return fallback(width, height);
    }
    if (monitors->empty()) {
        kLog.debug("No monitors detected via {}, using screen dimensions", display_name_);
        return fallback(width, height);
    }
    return std::move(*monitors);
}

}  // namespace orvel::daemon
