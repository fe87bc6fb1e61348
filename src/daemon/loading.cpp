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

constexpr log::Target kLog{"orvel::daemon::loading"};

constexpr std::string_view kSuperseded = "Superseded by a newer request";

}  // namespace

ipc::Response monitor_reply(const std::vector<std::string>& clones) {
    if (clones.empty()) return ipc::Response::ok();
    return ipc::Response::ok_with(nlohmann::json{{"shared_with", clones}});
}

namespace {

void reply_to(std::optional<ipc::IpcClient>& client, const ipc::Response& response) {
    if (!client) return;
    if (auto sent = client->send_response(response); !sent) kLog.debug("Client error: {}", sent.error().message());
    client.reset();
}

// A request still loading gave way to a newer one: its client hears so.
void supersede(std::optional<ipc::IpcClient>& client, const std::string& source) {
    kLog.info("Request for {} superseded by a newer one", source);
    reply_to(client, ipc::Response::err(std::string(kSuperseded)));
}

}  // namespace

void Daemon::serve_client(ipc::IpcClient client, const ipc::Command& command) {
    if (const auto* subscribe = std::get_if<ipc::commands::Subscribe>(&command))
        return events_.subscribe(std::move(client), *subscribe);
    note_command(command);
    std::optional<ipc::IpcClient> waiting(std::move(client));
    if (begin_loading(command, waiting)) return;
    if (auto sent = waiting->send_response(dispatch(command)); !sent)
        kLog.debug("Client error: {}", sent.error().message());
}

bool Daemon::begin_loading(const ipc::Command& command, std::optional<ipc::IpcClient>& client) {
    namespace c = ipc::commands;
    if (!workers_ || !display_) return false;
    if (const auto* set = std::get_if<c::Set>(&command)) {
        if (plays_as_animation(*set, plan_.config.animation))
            return begin_animation(
                *set, std::move(client), std::nullopt,
                AnimationTarget{std::nullopt, Cover{set->span.value_or(plan_.config.general.span), true}});
        return begin_still_set(*set, client);
    }
    if (const auto* switched = std::get_if<c::SetWorkspace>(&command)) {
        // A picture for a workspace not on screen is only kept, and one for
        // the outputs' workspaces is composed for them.
        if (switched->workspace != plan_.workspace.number || !plan_.output_workspaces.empty()) return false;
        plan_.keep_workspace_picture(switched->workspace, switched->source, switched->mode);
        plan_.showing_workspace_picture = true;
        return begin_still_set(screen_request(switched->source, switched->mode), client, false);
    }
    // An output's own slideshow steps at once, composed as the others are.
    if (const auto* next = std::get_if<c::Next>(&command); next && next->monitor) return false;
    if (const auto* prev = std::get_if<c::Prev>(&command); prev && prev->monitor) return false;
    if (const auto* next = std::get_if<c::Next>(&command)) {
        begin_step(Step::Forward, std::move(client),
                   StepTransition{next->transition, next->transition_duration, next->transition_step_rate});
        return true;
    }
    if (const auto* prev = std::get_if<c::Prev>(&command)) {
        begin_step(Step::Back, std::move(client),
                   StepTransition{prev->transition, prev->transition_duration, prev->transition_step_rate});
        return true;
    }
    if (std::holds_alternative<c::Random>(command)) {
        begin_step(Step::Random, std::move(client));
        return true;
    }
    if (const auto* monitor = std::get_if<c::SetMonitor>(&command)) return begin_monitor_set(*monitor, client);
    if (std::holds_alternative<c::Reload>(command)) {
        begin_reload(client);
        return true;
    }
    return false;
}

bool Daemon::begin_default_wallpaper(std::optional<ipc::IpcClient>& client) {
    const auto& defaults = plan_.config.default_;
    if (defaults.source.empty() || !workers_ || !display_) return false;
    ipc::commands::Set request = screen_request(defaults.source, defaults.mode);
    request.shuffle = defaults.slideshow && defaults.slideshow->shuffle;
    return begin_still_set(request, client, false);
}

ipc::commands::Set Daemon::screen_request(const std::string& source, std::optional<config::ScaleMode> mode) const {
    ipc::commands::Set request;
    request.source = source;
    request.mode = mode.value_or(plan_.config.general.mode);
    return request;
}

bool Daemon::begin_still_set(const ipc::commands::Set& request, std::optional<ipc::IpcClient>& client,
                             bool from_set_command) {
    if (!workers_ || !display_) return false;
    const config::ScaleMode mode = request.mode.value_or(plan_.config.general.mode);

    std::string shown = request.source;
    std::optional<state::PlaylistState> playlist;
    if (names_playlist(request.source)) {
        // The listing is quick and stays on the loop; only the first picture
        // is loaded. An empty or unreadable one is reported the direct way.
        auto images = list_playlist(request.source, sources::walk_for(request.recursive));
        if (!images || images->empty()) return false;
        if (request.shuffle) state::shuffle_images(*images);
        playlist = state::PlaylistState::create(request.source, sources::detect_source_type(request.source),
                                                std::move(*images), request.shuffle, mode);
        shown = playlist->images.front();
    }
    // A user's set is a choice for every output; a workspace's picture,
    // the configured one or a redraw leaves the outputs' own in place.
    const Cover cover{request.span.value_or(from_set_command ? plan_.config.general.span : plan_.shown_cover().span),
                      from_set_command};
    // A picture kept on the server is shown at once, the direct way.
    sync_screen_size();
    auto load = still_load(shown, mode, cover);
    if (kept_on_server(screen_key(shown, *load))) return false;

    PendingSet pending{nullptr, request, std::move(client), shown, std::nullopt};
    pending.sets_slideshow = from_set_command;
    pending.cover = cover;
    if (playlist) {
        if (auto saved = playlist->save(); !saved) {
            reply_to(pending.client, ipc::Response::err(saved.error()));
            return true;
        }
        pending.playlist_size = playlist->images.size();
        plan_.playlist = std::move(*playlist);
    }
    submit_still(std::move(pending), shown, std::move(load));
    return true;
}

void Daemon::begin_step(Step direction, std::optional<ipc::IpcClient> client, const StepTransition& transition,
                        std::size_t tried) {
    auto step = take_slideshow_step(direction, tried);
    Status shown_now;
    if (!step) {
        shown_now = std::unexpected(std::move(step.error()));
    } else {
        sync_screen_size();
        ipc::commands::Set request;
        request.source = step->image;
        request.mode = step->mode;
        request.transition = transition.style;
        request.transition_duration = transition.duration;
        request.transition_step_rate = transition.step_rate;
        // A picture kept on the server is shown at once.
        auto load = still_load(step->image, step->mode, plan_.shown_cover());
        if (!kept_on_server(screen_key(step->image, *load))) {
            const std::string image = step->image;
            PendingSet pending{nullptr, request, std::move(client), image, std::nullopt, std::move(*step)};
            pending.cover = plan_.shown_cover();
            submit_still(std::move(pending), image, std::move(load));
            return;
        }
        shown_now = show_slideshow_step(*step, transition_for(request));
    }
    if (!shown_now && !client) kLog.warn("Slideshow advance failed: {}", shown_now.error().message());
    reply_to(client, shown_now ? ipc::Response::ok() : ipc::Response::err(shown_now.error()));
}

void Daemon::take_timed_step() {
    if (workers_ && display_) return begin_step(Step::Forward, std::nullopt);
    if (auto advanced = advance_slideshow(); !advanced)
        kLog.warn("Slideshow advance failed: {}", advanced.error().message());
}

bool Daemon::kept_on_server(const std::optional<std::string>& key) const {
    return key && display_ && display_->keeps(*key);
}

void Daemon::submit_still(PendingSet pending, std::string source, std::shared_ptr<StillLoad> load) {
    // One whole-screen picture loads at a time; the newest wins.
    supersede_pending_set();
    if (!load) load = still_load(source, pending.request.mode.value_or(plan_.config.general.mode), pending.cover);
    pending.load = load;
    kLog.debug("Loading {} off the event loop", source);
    pending_set_.start(
        *workers_, std::move(pending),
        [load](const WorkerPool::Cancelled& cancelled) { run_still_load(*load, cancelled); },
        [this](PendingSet loaded) { finish_set(std::move(loaded)); });
}

void Daemon::supersede_pending_set() {
    supersede_pending_animation(false);
    if (auto superseded = pending_set_.cancel(*workers_)) supersede(superseded->client, superseded->request.source);
}

void Daemon::supersede_screen_loads() {
    supersede_pending_set();
    for (MonitorRequest& waiting : waiting_monitor_requests_) supersede(waiting.client, waiting.source);
    waiting_monitor_requests_.clear();
    // A redraw for a new layout goes too: the new picture is made for the
    // screen as it is when it shows.
    if (auto superseded = pending_composite_.cancel(*workers_); superseded && superseded->request)
        supersede(superseded->request->client, superseded->request->source);
}

void Daemon::stop_loading() {
    // Destroying the loader cancels its work and waits for it: a download
    // gives up within a second.
    workers_.reset();
    // Whoever still waits is told; nothing is drawn any more.
    const ipc::Response cancelled = ipc::Response::err("Load cancelled");
    if (pending_animation_) reply_to(pending_animation_->client, cancelled);
    if (auto stopped = pending_set_.release()) reply_to(stopped->client, cancelled);
    if (auto stopped = pending_composite_.release(); stopped && stopped->request)
        reply_to(stopped->request->client, cancelled);
    for (MonitorRequest& waiting : waiting_monitor_requests_) reply_to(waiting.client, cancelled);
    // Sent to the server and drawn by the time it reads this far.
    for (DrawnReply& waiting : drawn_replies_) {
        std::optional<ipc::IpcClient> client(std::move(waiting.client));
        reply_to(client, ipc::Response::ok());
    }
    drawn_replies_.clear();
    pending_animation_.reset();
    waiting_monitor_requests_.clear();
}

void Daemon::on_loads_finished() {
    if (!workers_) return;
    // A superseded load finishes too, but its completion was dropped with
    // it: nobody waits for it any more.
    workers_->run_completions();
    feed_animation();
    // A monitor's picture asked for while another monitor's or the whole
    // screen's was loading is composed once that one is shown, over it.
    if (!pending_composite_.active() && !loading_whole_screen()) start_waiting_monitor_request();
}

void Daemon::finish_set(PendingSet pending) {
    StillLoad& load = *pending.load;
    take_load_results(load);
    // A download told a video by its content plays as one, where videos
    // play; elsewhere its first frame shows.
    if (load.is_video && !pending.step && plan_.config.animation.enabled &&
        begin_animation(pending.request, std::move(pending.client)))
        return;
    if (!load.image) {
        if (pending.step) return step_failed(std::move(pending), std::move(load.image.error()));
        if (!pending.client) kLog.warn("Failed to set wallpaper {}: {}", pending.shown, load.image.error().message());
        reply_to(pending.client, ipc::Response::err(load.image.error()));
        return;
    }
    if (!display_) {
        reply_to(pending.client, ipc::Response::err(no_display()));
        return;
    }
    // Outputs came or went while the picture loaded: it is scaled again for
    // the screen as it is now.
    sync_screen_size();
    const auto monitors_of = [](const CompositeLoad& composite) {
        std::vector<display::Output> monitors;
        for (const auto& entry : composite.entries) monitors.push_back(entry.monitor);
        return monitors;
    };
    const bool moved =
        load.per_monitor && monitors_of(*load.per_monitor) != display::in_paint_order(current_monitors());
    if (screen_size() != std::pair{load.width, load.height} || moved) {
        const std::string source = load.source;
        submit_still(std::move(pending), source);
        return;
    }
    // An animation plays on until the picture that replaces it is shown (a
    // transition starts from its frame).
    const Status installed =
        show_picture(*load.image, transition_for(pending.request), screen_key(pending.shown, load));
    drop_animation();
    if (!installed) {
        reply_to(pending.client, ipc::Response::err(installed.error()));
        return;
    }
    load.image = fail("shown");  // the pixels now live on the server
    const std::string& shown = pending.shown;
    note_screen_shown(shown, load.mode, pending.cover);
    if (pending.step) {
        // The period runs from when the step's picture shows.
        restart_slideshow_period();
        kLog.info("Slideshow [{}/{}]: {}", pending.step->position, pending.step->count, pending.step->image);
        tell_slideshow_step(*pending.step);
        reply_to(pending.client, ipc::Response::ok());
        return;
    }
    if (pending.playlist_size)
        kLog.info("Playlist loaded: {} images{}", *pending.playlist_size, pending.request.shuffle ? " (shuffled)" : "");
    if (pending.sets_slideshow) note_chosen_screen(pending.request);
    // A user's set starts or stops the slideshow by its interval; a
    // workspace's picture and the configured one at start leave it alone.
    if (pending.sets_slideshow && pending.request.interval_secs) {
        plan_.slideshow_interval = config::Duration::from_secs(*pending.request.interval_secs);
        kLog.info("Slideshow started: {} second interval", *pending.request.interval_secs);
    } else if (pending.sets_slideshow) {
        plan_.slideshow_interval.reset();
    }
    if (pending.sets_slideshow) restart_slideshow_period();
    // On record before the client hears of it.
    save_record();
    reply_to(pending.client, ipc::Response::ok());
}

void Daemon::step_failed(PendingSet pending, Error error) {
    const SlideshowStep& step = *pending.step;
    if (step.tried < step.count) {
        kLog.warn("Skipping {}: {}", step.image, error.one_line());
        const ipc::commands::Set& request = pending.request;
        return begin_step(step.backward ? Step::Back : Step::Forward, std::move(pending.client),
                          StepTransition{request.transition, request.transition_duration, request.transition_step_rate},
                          step.tried);
    }
    error = state::none_could_be_shown(std::move(error), step.count);
    if (!pending.client) kLog.warn("Slideshow advance failed: {}", error.message());
    reply_to(pending.client, ipc::Response::err(error.message()));
}

bool Daemon::begin_monitor_set(const ipc::commands::SetMonitor& request, std::optional<ipc::IpcClient>& client) {
    // Checked at once: an unknown monitor, or none at all, is answered the
    // direct way.
    auto monitors = monitor_target(request.monitor);
    if (!monitors || monitors->empty() || request.clear) return false;
    auto clones = clones_of(*monitors, request.monitor);
    if (!clones) return false;
    MonitorRequest wanted{request.monitor,    request.source,    request.mode.value_or(plan_.config.general.mode),
                          std::move(*clones), std::move(client), transition_for(request)};
    // A video plays with or without --animate, other animations with it.
    ipc::commands::Set animation;
    animation.source = request.source;
    animation.mode = wanted.mode;
    animation.animate = request.animate;
    animation.max_fps = request.max_fps;
    animation.transition = request.transition;
    animation.transition_duration = request.transition_duration;
    animation.transition_step_rate = request.transition_step_rate;
    if (plays_as_animation(animation, plan_.config.animation)) {
        supersede_pending_animation(true);
        animation.animate = true;
        return begin_animation(animation, std::move(wanted.client), std::nullopt,
                               AnimationTarget{request.monitor, Cover{}});
    }
    // An older request for the same monitor gives way; one for another
    // monitor, or a picture for the whole screen, is shown first, and this
    // one over it.
    std::erase_if(waiting_monitor_requests_, [&](MonitorRequest& older) {
        if (older.monitor != wanted.monitor) return false;
        supersede(older.client, older.source);
        return true;
    });
    if (pending_composite_.active() && pending_composite_->request &&
        pending_composite_->request->monitor == wanted.monitor) {
        auto superseded = pending_composite_.cancel(*workers_);
        supersede(superseded->request->client, superseded->request->source);
    }
    if ((pending_composite_.active() && pending_composite_->request) || loading_whole_screen()) {
        kLog.debug("The picture for {} waits for the one loading before it", wanted.monitor);
        waiting_monitor_requests_.push_back(std::move(wanted));
        return true;
    }
    // A redraw for a new layout still loading is folded into this one.
    submit_composite(std::move(*monitors), std::move(wanted));
    return true;
}

void Daemon::submit_composite(std::vector<display::Output> monitors, std::optional<MonitorRequest> request,
                              std::optional<RedrawnOutput> redrawn) {
    // What is composed now replaces whatever was still being composed.
    if (auto superseded = pending_composite_.cancel(*workers_); superseded && superseded->request)
        supersede(superseded->request->client, superseded->request->source);
    PendingComposite pending;
    pending.load = composite_request(monitors, request ? &*request : nullptr, true);
    pending.monitors = std::move(monitors);
    pending.request = std::move(request);
    pending.redrawn = std::move(redrawn);
    kLog.debug("Composing {} monitors off the event loop", pending.monitors.size());
    auto load = pending.load;
    pending_composite_.start(
        *workers_, std::move(pending),
        [load](const WorkerPool::Cancelled& cancelled) { run_composite_load(*load, cancelled); },
        [this](PendingComposite composed) { finish_composite(std::move(composed)); });
}

void Daemon::finish_composite(PendingComposite pending) {
    // Outputs came or went while the pictures loaded: they are composed
    // again for the screen as it is now.
    sync_screen_size();
    auto layout = discover_layout();
    if (layout && !layout->monitors.empty() && layout->monitors != pending.monitors) {
        for (const auto& [url, download] : pending.load->downloads) store_download(url, download);
        if (pending.request && std::ranges::find(layout->monitors, pending.request->monitor, &display::Output::name) ==
                                   layout->monitors.end()) {
            reply_to(pending.request->client,
                     ipc::Response::err(fmt::format("Monitor '{}' is gone", pending.request->monitor)));
            pending.request.reset();
        }
        submit_composite(std::move(layout->monitors), std::move(pending.request), std::move(pending.redrawn));
        return;
    }
    if (pending.request && pending.load->canvas) record_monitor_request(*pending.request);
    if (pending.request) pending.redrawn = RedrawnOutput{pending.request->monitor, pending.request->transition};
    const Status installed =
        install_composite(*pending.load, pending.monitors, pending.redrawn ? &*pending.redrawn : nullptr);
    if (pending.request) {
        reply_to(pending.request->client,
                 installed ? monitor_reply(pending.request->clones) : ipc::Response::err(installed.error()));
    } else if (!installed) {
        kLog.warn("Monitor change handling failed: {}", installed.error().message());
    } else {
        kLog.debug("Wallpapers refreshed (composited {} monitors)", pending.monitors.size());
    }
}

void Daemon::start_waiting_monitor_request() {
    if (waiting_monitor_requests_.empty()) return;
    MonitorRequest next = std::move(waiting_monitor_requests_.front());
    waiting_monitor_requests_.pop_front();
    auto monitors = monitor_target(next.monitor);
    if (!monitors || monitors->empty()) {
        reply_to(next.client,
                 ipc::Response::err(monitors ? std::string("No monitors detected") : monitors.error().message()));
        return start_waiting_monitor_request();
    }
    submit_composite(std::move(*monitors), std::move(next));
}

}  // namespace orvel::daemon
