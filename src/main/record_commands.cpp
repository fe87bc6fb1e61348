// What the screen record says, for scripts and start-up files that run
// before (or without) the daemon: putting it back, and telling it.

#include "main/record_commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/types.hpp"
#include "daemon/state.hpp"
#include "ipc/client.hpp"
#include "main/daemon_commands.hpp"
#include "main/foreground.hpp"
#include "sources/colour.hpp"
#include "state/playlist.hpp"
#include "state/screen_record.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::cli {
namespace {

constexpr log::Target kLog{"orvel"};

Result<state::ScreenRecord> recorded_screen() {
    auto loaded = state::ScreenRecord::load();
    if (!loaded) return forward_error(loaded);
    if (!*loaded) return fail("No wallpaper on record: nothing was set yet ({})", state::ScreenRecord::path().string());
    return std::move(**loaded);
}

// The playlist saved for `source`, when its position is still inside it.
std::optional<state::PlaylistState> playlist_of(const std::string& source) {
    auto loaded = state::PlaylistState::load();
    if (!loaded || !*loaded) return std::nullopt;
    const state::PlaylistState& playlist = **loaded;
    if (playlist.source != source || playlist.current_index >= playlist.images.size()) return std::nullopt;
    return std::move(**loaded);
}

// The picture a recorded source shows now: a playlist's current image, the
// source itself otherwise.
std::string shown_picture(const std::string& source) {
    if (!daemon::names_playlist(source)) return source;
    if (auto playlist = playlist_of(source)) return playlist->images[playlist->current_index];
    return source;
}

// The local file a picture comes from: a URL's copy in the download cache,
// a file's expanded path; nothing for a colour, a directory without its
// playlist, or a URL not downloaded.
std::optional<std::string> local_file(const std::string& source, std::optional<cache::DiskCache>& cache) {
    const std::string picture = shown_picture(source);
    if (picture.empty() || sources::names_colour(picture)) return std::nullopt;
    if (picture.starts_with("http://") || picture.starts_with("https://")) {
        if (!cache) return std::nullopt;
        auto cached = cache->get(picture);
        if (!cached) return std::nullopt;
        return cached->string();
    }
    if (daemon::names_playlist(picture)) return std::nullopt;
    return util::expand_tilde(picture).string();
}

nlohmann::json picture_json(const state::ScreenRecord::Picture& picture) {
    return nlohmann::json{{"animate", picture.animate},
                          {"mode", config::to_string(picture.mode)},
                          {"own", true},
                          {"source", shown_picture(picture.source)}};
}

// The record in the shape of the daemon's answer, so that a script reads
// both alike, with "from_record" saying where it came from.
nlohmann::json record_document(const state::ScreenRecord& record) {
    nlohmann::json monitors = nlohmann::json::object();
    for (const auto& [name, picture] : record.monitors) monitors[name] = picture_json(picture);
    nlohmann::json slideshow = nullptr;
    if (record.slideshow)
        slideshow =
            nlohmann::json{{"interval_secs", record.slideshow->interval_secs}, {"paused", record.slideshow->paused}};
    const auto* screen = record.screen ? &*record.screen : nullptr;
    return nlohmann::json{{"animation_active", false},
                          {"from_record", true},
                          {"mode", config::to_string(screen ? screen->mode : config::ScaleMode::Fill)},
                          {"monitors", monitors},
                          {"slideshow", slideshow},
                          {"source", screen ? nlohmann::json(shown_picture(screen->source)) : nullptr},
                          {"span", screen && screen->span},
                          {"workspace", record.workspace}};
}

// What each output shows, from a `query current` document: its monitors'
// sources when it lists any, the whole screen's otherwise; a record's
// whole-screen picture comes first, for the outputs it does not name.
std::vector<std::string> sources_by_output(const nlohmann::json& document) {
    std::vector<std::string> shown;
    const auto source = document.find("source");
    const auto monitors = document.find("monitors");
    const bool lists_outputs = monitors != document.end() && monitors->is_object() && !monitors->empty();
    const bool whole_screen_first = !lists_outputs || document.value("from_record", false);
    if (whole_screen_first && source != document.end() && source->is_string())
        shown.push_back(source->get<std::string>());
    if (!lists_outputs) return shown;
    for (const auto& [name, output] : monitors->items()) {
        const auto own = output.find("source");
        if (own != output.end() && own->is_string()) shown.push_back(own->get<std::string>());
    }
    return shown;
}

Status print_paths(const nlohmann::json& document) {
    auto config = config::Config::load_default();
    // Opened quietly: what this prints is for a script to read.
    std::optional<cache::DiskCache> cache;
    if (const auto directory = daemon::cache_directory(config ? *config : config::Config{})) {
        if (auto opened = cache::DiskCache::create(*directory, config ? config->cache.max_size_mb : 1024))
            cache = std::move(*opened);
    }
    for (const std::string& source : sources_by_output(document))
        if (auto file = local_file(source, cache)) fmt::print("{}\n", *file);
    return {};
}

}  // namespace

Status restore_in_foreground() {
    auto record = recorded_screen();
    if (!record) return forward_error(record);
    if (!record->monitors.empty())
        kLog.warn("The own pictures of {} output(s) need the daemon: start it with 'orvel daemon -d'",
                  record->monitors.size());
    if (!record->screen) return {};
    const state::ScreenRecord::Picture& screen = *record->screen;
    if (record->slideshow) kLog.warn("The slideshow needs the daemon; showing its current picture");
    const std::string picture = shown_picture(screen.source);
    kLog.info("Restoring the last wallpaper: {}", screen.source);
    return set_single_wallpaper(picture, screen.mode, screen.animate, screen.max_fps);
}

Status cmd_query_current(const QueryArgs& args) {
    std::optional<nlohmann::json> document;
    if (ipc::is_daemon_running()) {
        Exchange reply = exchange(ipc::commands::QueryCurrent{});
        if (reply.outcome == Outcome::NotDelivered) return std::unexpected(std::move(*reply.send_error));
        if (reply.outcome == Outcome::Refused)
            return std::unexpected(Error(fmt::format("Failed to query current: {}", reply.response.error.value_or("")),
                                         reply.response.causes));
        if (reply.outcome == Outcome::RefusedSilently || !reply.response.data) return {};
        document = std::move(*reply.response.data);
    } else {
        auto record = recorded_screen();
        if (!record) return forward_error(record);
        document = record_document(*record);
    }
    if (args.path) return print_paths(*document);
    // nlohmann's objects keep their keys sorted, which is the order we print.
    fmt::print("{}\n", document->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
}

}  // namespace orvel::cli
