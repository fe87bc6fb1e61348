// Requests whose picture takes a while to load: the work goes to the
// loader's workers, the client waits for its reply, and the loop goes on
// answering, presenting frames and firing timers meanwhile.

#include <filesystem>

#include "daemon/state.hpp"
#include "sources/listing.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

constexpr std::string_view kSuperseded = "Superseded by a newer request";

void reply_to(std::optional<ipc::IpcClient>& client, const ipc::Response& response) {
    if (!client) return;
    if (auto sent = client->send_response(response); !sent) kLog.debug("Client error: {}", sent.error().message());
    client.reset();
}

}  // namespace

void Daemon::serve_client(ipc::IpcClient client) {
    auto command = client.read_command();
    if (!command) {
        kLog.debug("Client error: {}", command.error().message());
        return;
    }
    if (!*command) return;  // a liveness probe
    note_command(**command);
    if (const auto* set = std::get_if<ipc::commands::Set>(&**command); set && begin_set(*set, client)) return;
    const bool next = std::holds_alternative<ipc::commands::Next>(**command);
    if ((next || std::holds_alternative<ipc::commands::Prev>(**command)) && loader_ && x11_) {
        begin_step(next ? Step::Forward : Step::Back, std::move(client));
        return;
    }
    if (auto sent = client.send_response(dispatch(**command)); !sent)
        kLog.debug("Client error: {}", sent.error().message());
}

bool Daemon::begin_set(const ipc::commands::Set& request, ipc::IpcClient& client) {
    if (!loader_ || !x11_) return false;
    if (plays_as_animation(request)) return begin_animation(request, std::move(client));
    return begin_still_set(request, client);
}

bool Daemon::begin_still_set(const ipc::commands::Set& request, ipc::IpcClient& client) {
    if (!loader_ || !x11_) return false;
    const config::ScaleMode mode = request.mode.value_or(state_.config.general.mode);
    const auto expanded = util::expand_tilde(request.source);

    std::string shown = request.source;
    std::optional<state::PlaylistState> playlist;
    std::error_code error;
    if (std::filesystem::is_directory(expanded, error)) {
        // The listing is quick and stays on the loop; only the first picture
        // is loaded. An empty or unreadable one is reported the direct way.
        auto images = list_local_directory(expanded.string());
        if (!images || images->empty()) return false;
        if (request.shuffle) state::shuffle_images(*images);
        playlist = state::PlaylistState::create(request.source, sources::detect_source_type(request.source),
                                                std::move(*images), request.shuffle, mode);
        shown = playlist->images.front();
    }
    // A picture kept on the server is shown at once, the direct way.
    sync_screen_size();
    if (screen_cache_key_shown(shown, mode)) return false;

    PendingSet pending{0, nullptr, request, std::move(client), shown, std::nullopt};
    if (playlist) {
        if (auto saved = playlist->save(); !saved) {
            reply_to(pending.client, ipc::Response::err(saved.error().message()));
            return true;
        }
        pending.playlist_size = playlist->images.size();
        state_.playlist = std::move(*playlist);
    }
    submit_still(std::move(pending), shown);
    return true;
}

void Daemon::begin_step(Step direction, std::optional<ipc::IpcClient> client) {
    auto step = take_slideshow_step(direction);
    Status shown_now;
    if (!step) {
        shown_now = std::unexpected(std::move(step.error()));
    } else {
        sync_screen_size();
        // A picture kept on the server is shown at once.
        if (!screen_cache_key_shown(step->image, step->mode)) {
            ipc::commands::Set request;
            request.source = step->image;
            request.mode = step->mode;
            const std::string image = step->image;
            submit_still(PendingSet{0, nullptr, request, std::move(client), image, std::nullopt, std::move(*step)},
                         image);
            return;
        }
        shown_now = show_slideshow_step(*step);
    }
    if (!shown_now && !client) kLog.warn("Slideshow advance failed: {}", shown_now.error().message());
    reply_to(client, shown_now ? ipc::Response::ok() : ipc::Response::err(shown_now.error().message()));
}

void Daemon::take_timed_step() {
    if (loader_ && x11_) return begin_step(Step::Forward, std::nullopt);
    if (auto advanced = advance_slideshow(); !advanced)
        kLog.warn("Slideshow advance failed: {}", advanced.error().message());
}

bool Daemon::screen_cache_key_shown(const std::string& source, config::ScaleMode mode) {
    const auto key = screen_cache_key(source, mode);
    return key && screen_cache_ && screen_cache_->contains(*key);
}

void Daemon::submit_still(PendingSet pending, std::string source) {
    const auto [width, height] = x11_->screen_dimensions();
    auto load = std::make_shared<StillLoad>();
    load->is_url = is_http_url(source);
    load->source = load->is_url ? source : util::expand_tilde(source).string();
    if (load->is_url && cache_) load->cached_file = cache_->get(source);
    load->width = width;
    load->height = height;
    load->mode = pending.request.mode.value_or(state_.config.general.mode);
    pending.load = load;
    pending.ticket = loader_->submit([load](const Loader::Cancelled& cancelled) { run_still_load(*load, cancelled); });
    kLog.debug("Loading {} off the event loop", source);
    pending_set_ = std::move(pending);
}

void Daemon::supersede_pending_set() {
    supersede_pending_animation(false);
    if (!pending_set_) return;
    loader_->cancel(pending_set_->ticket);
    kLog.info("Request for {} superseded by a newer one", pending_set_->request.source);
    reply_to(pending_set_->client, ipc::Response::err(std::string(kSuperseded)));
    pending_set_.reset();
}

void Daemon::stop_loading() {
    // Destroying the loader cancels its work and waits for it: a download
    // gives up within a second.
    loader_.reset();
    if (pending_animation_) {
        reply_to(pending_animation_->client, ipc::Response::err("Load cancelled"));
        pending_animation_.reset();
    }
    if (!pending_set_) return;
    reply_to(pending_set_->client, ipc::Response::err(pending_set_->load->image ? std::string("Load cancelled")
                                                                                 : pending_set_->load->image.error().message()));
    pending_set_.reset();
}

void Daemon::on_loads_finished() {
    if (!loader_) return;
    for (const std::uint64_t ticket : loader_->take_finished()) {
        // A superseded load finishes too; nobody waits for it any more.
        if (!pending_set_ || pending_set_->ticket != ticket) continue;
        PendingSet pending = std::move(*pending_set_);
        pending_set_.reset();
        finish_set(std::move(pending));
    }
    feed_animation();
}

void Daemon::finish_set(PendingSet pending) {
    StillLoad& load = *pending.load;
    if (load.download) {
        store_download(load.source, *load.download);
        load.download.reset();
    }
    if (!load.image) {
        if (!pending.client && pending.step)
            kLog.warn("Slideshow advance failed: {}", load.image.error().message());
        reply_to(pending.client, ipc::Response::err(load.image.error().message()));
        return;
    }
    if (!x11_) {
        reply_to(pending.client, ipc::Response::err("X11 connection not available"));
        return;
    }
    // Outputs came or went while the picture loaded: it is scaled again for
    // the screen as it is now.
    sync_screen_size();
    if (x11_->screen_dimensions() != std::pair{load.width, load.height}) {
        const std::string source = load.source;
        submit_still(std::move(pending), source);
        return;
    }
    // An animation plays on until the picture that replaces it is ready.
    drop_animation();
    if (auto installed = x11_->set_wallpaper(*load.image); !installed) {
        reply_to(pending.client, ipc::Response::err(installed.error().message()));
        return;
    }
    load.image = fail("shown");  // the pixels now live on the server
    const std::string& shown = pending.shown;
    remember_screen(screen_cache_key(load.source, load.mode));
    state_.screen_wallpaper = ScreenWallpaper{shown, load.mode};
    kLog.info("Wallpaper set: {} (mode: {})", shown, load.mode);
    if (pending.step) {
        kLog.info("Slideshow [{}/{}]: {}", pending.step->position, pending.step->count, pending.step->image);
        reply_to(pending.client, ipc::Response::ok());
        return;
    }
    if (pending.playlist_size)
        kLog.info("Playlist loaded: {} images{}", *pending.playlist_size, pending.request.shuffle ? " (shuffled)" : "");
    if (pending.request.interval_secs) {
        state_.slideshow_interval = config::Duration::from_secs(*pending.request.interval_secs);
        kLog.info("Slideshow started: {} second interval", *pending.request.interval_secs);
    } else {
        state_.slideshow_interval.reset();
    }
    reply_to(pending.client, ipc::Response::ok());
}

}  // namespace orvel::daemon
