// What the daemon does for each control request.

#include <type_traits>

#include "daemon/state.hpp"
#include "media/video_format.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::commands"};

// A failure's reply carries its message and the causes beneath it.
ipc::Response reply(const orvel::Status& status) {
    return status ? ipc::Response::ok() : ipc::Response::err(status.error());
}

// Matched against names already in lower case. A plain .png is listed because an animated PNG may
// carry that name.
constexpr std::string_view kAnimationSuffixes[] = {".gif", ".webp", ".apng", ".png"};
// For URLs that do not end in the suffix: "/a.gif?w=200" fails every suffix test but contains
// ".gif?".
constexpr std::string_view kAnimationMarkers[] = {".gif?", "/gif/", ".webp?", "/webp/", ".apng?"};

bool is_animation_candidate(std::string_view lowered) {
    for (auto suffix : kAnimationSuffixes)
        if (lowered.ends_with(suffix)) return true;
    for (auto marker : kAnimationMarkers)
        if (lowered.find(marker) != std::string_view::npos) return true;
    return false;
}

// Requests that only ask or configure; every other one is the user asking
// for the daemon's picture, which ends standing aside for another program.
bool leaves_the_screen_alone(const ipc::Command& command) {
    namespace c = ipc::commands;
    return std::visit(
        [](const auto& request) {
            using Kind = std::decay_t<decltype(request)>;
            // A kind missing from this list counts as asking for the picture, so a new request
            // that only queries must be added here. Pause is listed, while Resume and Toggle are
            // not.
            return std::is_same_v<Kind, c::Status> || std::is_same_v<Kind, c::List> ||
                   std::is_same_v<Kind, c::ClearCache> || std::is_same_v<Kind, c::Subscribe> ||
                   std::is_same_v<Kind, c::Unsubscribe> || std::is_same_v<Kind, c::QueryMonitors> ||
                   std::is_same_v<Kind, c::QueryCurrent> || std::is_same_v<Kind, c::Pause>;
        },
        command);
}

// Commands that put a new picture on the whole screen, and so take the
// place of every picture still loading, for the screen or one monitor.
bool replaces_the_screen(const ipc::Command& command) {
    namespace c = ipc::commands;
    return std::holds_alternative<c::Set>(command) || std::holds_alternative<c::SetWorkspace>(command) ||
           std::holds_alternative<c::Next>(command) || std::holds_alternative<c::Prev>(command) ||
           std::holds_alternative<c::Random>(command) || std::holds_alternative<c::Reload>(command);
}

}  // namespace

// JSON null when nothing holds playback. This reads playback_held_ alone; the user's pause goes
// out under its own key, "paused".
nlohmann::json Daemon::held_reason() const {
    if (!playback_held_) return nullptr;
    return std::string(display::describe(*playback_held_));
}

// The reply to Status. A playlist or interval that is not set is given as null and its key stays,
// so clients can rely on finding it.
nlohmann::json Daemon::status_document() const {
    nlohmann::json playlist = nullptr;
    if (plan_.playlist) {
        const auto& current = *plan_.playlist;
        nlohmann::json image = nullptr;
        // The index may lie outside the list, as it must when the list is empty; the image is then
        // null instead of being read out of bounds.
        if (current.current_index < current.images.size()) image = current.images[current.current_index];
        playlist = nlohmann::json{{"current_image", image},
                                  {"current_index", current.current_index},
                                  {"mode", config::to_string(current.mode)},
                                  {"shuffled", current.shuffled},
                                  {"source", current.source},
                                  {"total", current.images.size()}};
    }
    nlohmann::json interval = nullptr;
    if (plan_.slideshow_interval) interval = plan_.slideshow_interval->secs;
    // A workspace without a number is given as 0, so a client has to look at workspace_name to
    // tell such workspaces apart.
    nlohmann::json document{{"animation_held", held_reason()},
                            {"interval_secs", interval},
                            {"paused", plan_.paused},
                            {"playlist", playlist},
                            {"workspace", plan_.workspace.number.value_or(0)},
                            {"workspace_name", plan_.workspace.name ? nlohmann::json(*plan_.workspace.name) : nullptr}};
    // Listed only when an output has one, so the reply stays as it was for
    // everybody else.
    if (!plan_.output_slideshows.empty()) document["output_slideshows"] = output_slideshows_document();
    return document;
}

// Picks the picture that stands for the whole screen. The events and the QueryCurrent reply both
// use it, so they agree. With none of the three there is no source and the mode is the configured
// one; a playlist whose index is out of range gives its mode but no source.
Daemon::ScreenChoice Daemon::whole_screen_choice() const {
    // Most specific first: an animation over the whole screen, the picture
    // last drawn over it, the playlist's image.
    ScreenChoice choice{std::nullopt, plan_.config.general.mode};
    // An animation on a single monitor does not speak for the whole screen, so the choice falls
    // through to the drawn picture or the playlist.
    const bool whole_animation = active_animation_ && !active_animation_->target.monitor;
    if (whole_animation) {
        choice = {active_animation_->source, active_animation_->mode};
    } else if (plan_.screen_wallpaper) {
        choice = {plan_.screen_wallpaper->source, plan_.screen_wallpaper->mode};
    } else if (plan_.playlist) {
        choice.mode = plan_.playlist->mode;
        if (plan_.playlist->current_index < plan_.playlist->images.size())
            choice.source = plan_.playlist->images[plan_.playlist->current_index];
    }
    return choice;
}

// The reply to QueryCurrent: the whole screen's choice, then an entry for each output in the known
// layout. The "monitors" key is left out when no layout is known or it has no outputs.
nlohmann::json Daemon::current_document() const {
    const ScreenChoice whole = whole_screen_choice();
    const nlohmann::json source = whole.source ? nlohmann::json(*whole.source) : nlohmann::json(nullptr);
    const config::ScaleMode mode = whole.mode;
    nlohmann::json document{{"animation_active", animation_active()},
                            {"animation_held", held_reason()},
                            {"mode", config::to_string(mode)},
                            {"paused", plan_.paused},
                            // The screen shows another program's picture
                            // until the next request.
                            {"set_by_another_program", plan_.yielded},
                            {"source", source},
                            {"span", plan_.shown_cover().span},
                            {"workspace", plan_.workspace.number.value_or(0)},
                            {"workspace_name", plan_.workspace.name ? nlohmann::json(*plan_.workspace.name) : nullptr}};
    // Each output on screen, with its own choice or the whole screen's;
    // outputs switched off keep their choices but are not listed.
    // A video tells how far into its file it is, in seconds.
    if (active_animation_ && !active_animation_->target.monitor && active_animation_->is_video())
        document["position"] = active_animation_->video_position();
    if (known_layout_ && !known_layout_->monitors.empty()) {
        nlohmann::json monitors = nlohmann::json::object();
        for (const auto& monitor : known_layout_->monitors) {
            const auto own = plan_.own_picture(monitor.name);
            // Decided by the animation's list of outputs and not by its target, so an animation
            // over the whole screen marks each output it plays on.
            const bool animated = active_animation_ && std::ranges::find(active_animation_->outputs, monitor.name) !=
                                                           active_animation_->outputs.end();
            nlohmann::json shown{{"animation", animated}, {"own", own.has_value()}};
            if (animated && active_animation_->is_video()) shown["position"] = active_animation_->video_position();
            // Outputs without a picture of their own repeat the whole screen's source and mode, so
            // a client need not combine the two parts of the reply.
            shown["source"] = own ? nlohmann::json(own->source) : source;
            shown["mode"] = config::to_string(own ? own->mode : mode);
            monitors[monitor.name] = std::move(shown);
        }
        document["monitors"] = std::move(monitors);
    }
    return document;
}

// Whether a Set request asks for something that plays. A video's name is enough by itself, while
// the animated image formats also need request.animate. The name tests come first because the last
// test has to look into the file.
bool plays_as_animation(const ipc::commands::Set& request, const config::AnimationConfig& animation) {
    if (!animation.enabled) return false;
    const std::string lowered = util::to_lower_ascii(request.source);
    if (media::has_video_name(lowered) || (request.animate && is_animation_candidate(lowered))) return true;
    // A local file is a video by its content, whatever its name; a download
    // is told by its content once fetched (see StillLoad::is_video).
    return !is_http_url(request.source) && media::file_holds_video(util::expand_tilde(request.source));
}

// Zero means no limit on either side, so a plain minimum would not do: with max_fps 30, requests
// of 0 and 60 both give 30; with max_fps 0, a request of 60 stays 60.
std::uint32_t capped_frame_rate(std::uint32_t requested, const config::AnimationConfig& animation) {
    if (animation.max_fps == 0) return requested;
    if (requested == 0) return animation.max_fps;
    return std::min(requested, animation.max_fps);
}

// Every request handled here ends as a still: a source that would play gets a warning and is then
// drawn like the others.
ipc::Response Daemon::handle_set(const ipc::commands::Set& request) {
    // Animations are decoded by the workers; without them (or without a
    // screen) none can start.
    if (plays_as_animation(request, plan_.config.animation))
        kLog.warn("Failed to start animation: {}, falling back to static", no_display().message());
    return set_still_now(request);
}

// Draws the request as a still or a playlist before answering. A failed request returns before the
// interval is changed here or the record saved.
ipc::Response Daemon::set_still_now(const ipc::commands::Set& request) {
    const config::ScaleMode mode = request.mode.value_or(plan_.config.general.mode);
    // After the change, so that a transition starts from the animation's
    // frame.
    const Cover cover{request.span.value_or(plan_.config.general.span), true};
    const Status set = set_wallpaper_from_source(request.source, mode, request.shuffle, transition_for(request),
                                                 sources::walk_for(request.recursive), cover);
    drop_animation();
    if (!set) return reply(set);
    // Noted with animate off, because what went on screen is a still even when the request asked
    // for an animation.
    ipc::commands::Set still = request;
    still.animate = false;
    note_chosen_screen(still);
    // A request without an interval clears the one an earlier slideshow left. The period is
    // restarted after either branch, so that it runs with the new setting.
    if (request.interval_secs) {
        plan_.slideshow_interval = config::Duration::from_secs(*request.interval_secs);
        kLog.info("Slideshow started: {} second interval", *request.interval_secs);
    } else {
        plan_.slideshow_interval.reset();
    }
    restart_slideshow_period();
    save_record();
    return ipc::Response::ok();
}

// Reloads and draws before returning, so that the result can be the reply. An error from the new
// default wallpaper ends it before the monitors' entries are drawn.
Status Daemon::reload_config() {
    auto reloaded = reload_settings();
    if (!reloaded) return forward_error(reloaded);
    if (reloaded->default_changed)
        if (auto drawn = apply_default_wallpaper(); !drawn) return drawn;
    return show_configured_monitors(*reloaded);
}

// Loads the configuration and puts it in force, leaving the default wallpaper and the monitors'
// entries for the caller to draw according to the flags returned. When loading fails nothing has
// been changed yet and the old configuration stays in use.
Result<Daemon::Reloaded> Daemon::reload_settings() {
    auto config = config::Config::load_default();
    if (!config) return forward_error(config);
    // What the user set by command stays on screen, and its slideshow keeps
    // its interval, unless the configured default is what changed.
    const Reloaded reloaded{config->default_ != plan_.config.default_, config->monitors != plan_.config.monitors};
    // Like the flags above, this compares old values with new ones and so has to be worked out
    // before plan_.config is overwritten.
    const bool cache_changed = config->cache.directory != plan_.config.cache.directory ||
                               config->cache.max_size_mb != plan_.config.cache.max_size_mb ||
                               config->cache.max_age_days != plan_.config.cache.max_age_days;
    if (reloaded.default_changed) plan_.slideshow_interval = configured_slideshow_interval(*config);
    restart_slideshow_period();
    // config is moved from here, so the steps below read plan_.config instead.
    plan_.config = std::move(*config);
    configure_output_slideshows();
    plan_.apply_configured_monitors();
    // Reopened only when one of the cache's own settings changed; other edits leave the open cache
    // as it is.
    if (cache_changed) cache_ = open_cache(plan_.config);
    if (display_) {
        display_->reset_kept(config::mebibytes_to_bytes(plan_.config.cache.screen_memory_mb));
        watch_visibility();
    }
    // The hooks are replaced before the reload is announced, so that event already meets the new
    // ones.
    events_.configure(plan_.config.hooks);
    kLog.info("Configuration reloaded");
    events_.reloaded();
    if (!reloaded.default_changed) kLog.debug("The default wallpaper is unchanged: the picture on screen stays");
    return reloaded;
}

// Draws changed monitor entries unless the new default was already drawn with them. If both
// changed and the default has a source, nothing is left to do; if the default's source is now
// empty, the entries are drawn here. Without a display or a layout it succeeds and draws nothing.
Status Daemon::show_configured_monitors(const Reloaded& reloaded) {
    // A configured default drawn afresh composes the outputs' entries with
    // it; otherwise changed entries are composed beside what the others show.
    const bool drawn_with_default = reloaded.default_changed && !plan_.config.default_.source.empty();
    if (!reloaded.monitors_changed || drawn_with_default || !display_) return {};
    auto layout = discover_layout();
    if (!layout) return {};
    // Kept so that the events and the QueryCurrent reply list the outputs this redraw is for.
    known_layout_ = *layout;
    return redraw_for_layout(*layout);
}

// Reloads with or without a client waiting for the answer. When begin_default_wallpaper returns
// true, this returns at once, with no monitors drawn and no reply sent from here. Otherwise a
// changed default is drawn before going on, and the outcome is sent below.
void Daemon::begin_reload(std::optional<ipc::IpcClient>& client) {
    auto settings = reload_settings();
    Status reloaded;
    if (!settings)
        reloaded = std::unexpected(std::move(settings.error()));
    else if (settings->default_changed && begin_default_wallpaper(client))
        return;
    else if (settings->default_changed)
        reloaded = apply_default_wallpaper();
    // Runs only when the settings loaded and a changed default was drawn; an earlier error is kept
    // as it is for the log and the reply.
    if (reloaded && settings) reloaded = show_configured_monitors(*settings);
    if (!reloaded) kLog.error("Failed to reload config: {}", reloaded.error().report());
    if (!client) return;
    if (auto sent = client->send_response(reply(reloaded)); !sent)
        kLog.debug("Client error: {}", sent.error().message());
}

// Noting comes first, so that older loads are superseded and standing aside has ended before the
// request itself acts.
ipc::Response Daemon::handle_command(const ipc::Command& command) {
    note_command(command);
    return dispatch(command);
}

// Does what a command implies before it is carried out: it ends standing aside and supersedes
// loads that a new picture replaces. Both are skipped for a picture meant for another workspace,
// as the screen does not change then.
void Daemon::note_command(const ipc::Command& command) {
    if (leaves_the_screen_alone(command)) return;
    // A picture for a workspace not on screen is only kept for later.
    if (const auto* switched = std::get_if<ipc::commands::SetWorkspace>(&command);
        switched != nullptr && switched->workspace != plan_.workspace.number)
        return;
    if (plan_.yielded) {
        kLog.info("Drawing the background again");
        plan_.yielded = false;
    }
    if (replaces_the_screen(command)) supersede_screen_loads();
}

// Carries out a request according to its kind and turns the result into a reply. The branch is
// chosen at compile time, and the static_assert in the last one stops the build when a new kind
// has no branch of its own.
ipc::Response Daemon::dispatch(const ipc::Command& command) {
    namespace c = ipc::commands;
    return std::visit(
        [this](const auto& request) -> ipc::Response {
            using Kind = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<Kind, c::Set>) {
                return handle_set(request);
            } else if constexpr (std::is_same_v<Kind, c::SetWorkspace>) {
                return reply(set_workspace(request));
            } else if constexpr (std::is_same_v<Kind, c::Next>) {
                // A named monitor steps that output's slideshow; without a name the whole screen's
                // slideshow steps.
                if (request.monitor)
                    return reply(step_output_slideshow(*request.monitor, Step::Forward, transition_for(request)));
                return reply(step_slideshow(Step::Forward, transition_for(request)));
            } else if constexpr (std::is_same_v<Kind, c::Prev>) {
                if (request.monitor)
                    return reply(step_output_slideshow(*request.monitor, Step::Back, transition_for(request)));
                return reply(step_slideshow(Step::Back, transition_for(request)));
            } else if constexpr (std::is_same_v<Kind, c::Random>) {
                // Uses the configured transition, whereas Next and Prev derive theirs from the
                // request.
                return reply(step_slideshow(Step::Random, plan_.config.transition));
            } else if constexpr (std::is_same_v<Kind, c::Reload>) {
                return reply(reload_config());
            } else if constexpr (std::is_same_v<Kind, c::Pause>) {
                // The flag changes first, so that restarting the period, holding the animation and
                // saving the record all happen in the new state.
                plan_.paused = true;
                restart_slideshow_period();
                hold_animation();
                save_record();
                kLog.info("Slideshow paused");
                return ipc::Response::ok();
            } else if constexpr (std::is_same_v<Kind, c::Resume>) {
                plan_.paused = false;
                restart_slideshow_period();
                save_record();
                kLog.info("Slideshow resumed");
                return ipc::Response::ok();
            } else if constexpr (std::is_same_v<Kind, c::Toggle>) {
                plan_.paused = !plan_.paused;
                restart_slideshow_period();
                // Only going into the pause holds the animation, as Pause does; leaving it takes
                // the same steps as Resume.
                if (plan_.paused) hold_animation();
                save_record();
                kLog.info("Slideshow {}", plan_.paused ? "paused" : "resumed");
                // The new state goes back with the reply, since a client that toggles cannot tell
                // which way it went.
                return ipc::Response::ok_with(nlohmann::json{{"paused", plan_.paused}});
            } else if constexpr (std::is_same_v<Kind, c::Status>) {
                return ipc::Response::ok_with(status_document());
            } else if constexpr (std::is_same_v<Kind, c::List>) {
                auto images = list_local_directory(util::expand_tilde(request.source).string());
                if (!images) return ipc::Response::err(images.error());
                return ipc::Response::ok_with(nlohmann::json(*images));
            } else if constexpr (std::is_same_v<Kind, c::ClearCache>) {
                // Without a cache there is nothing to clear, which counts as success.
                if (!cache_) return ipc::Response::ok();
                if (auto cleared = cache_->clear(); !cleared)
                    return ipc::Response::err(fmt::format("Failed to clear cache: {}", cleared.error().message()));
                kLog.info("Cache cleared");
                return ipc::Response::ok();
            } else if constexpr (std::is_same_v<Kind, c::Subscribe>) {
                // serve_client hands a connection's subscribe to the event feed.
                return ipc::Response::err("Subscribing needs a connection that stays open");
            } else if constexpr (std::is_same_v<Kind, c::Unsubscribe>) {
                return ipc::Response::err("Not subscribed: unsubscribe narrows a subscription on its own connection");
            } else if constexpr (std::is_same_v<Kind, c::QueryMonitors>) {
                nlohmann::json monitors = nlohmann::json::array();
                for (const auto& monitor : get_monitors()) monitors.push_back(display::to_json(monitor));
                return ipc::Response::ok_with(nlohmann::json{{"monitors", monitors}});
            } else if constexpr (std::is_same_v<Kind, c::QueryCurrent>) {
                return ipc::Response::ok_with(current_document());
            } else {
                static_assert(std::is_same_v<Kind, c::SetMonitor>);
                // A request to clear wins over a source sent along with it.
                if (request.clear) return reply(clear_monitor(request.monitor));
                auto shared =
                    set_monitor_wallpaper(request.monitor, request.source,
                                          request.mode.value_or(plan_.config.general.mode), transition_for(request));
                if (!shared) return ipc::Response::err(shared.error().message());
                return monitor_reply(*shared);
            }
        },
        command);
}

}  // namespace orvel::daemon
