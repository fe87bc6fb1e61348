/*
 * Turns what the daemon reports into one JSON object per event and hands it to the subscriber
 * list, filed under the event's kind. A new picture also goes to the change hook, which runs on
 * the same report but gets plain strings. The loop drives both through the last three methods: it
 * collects descriptors and the nearest deadline, waits, then calls advance.
 */
#include "daemon/event_feed.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::events"};

// An absent value is sent as null instead of being left out, so an event carries the same members
// every time.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// These words go out to subscribers as the event's "state", so changing one changes the protocol.
// The return after the switch covers a value outside the enumerators.
std::string_view phase_name(AnimationPhase phase) {
    switch (phase) {
        case AnimationPhase::Started: return "started";
        case AnimationPhase::Held: return "held";
        case AnimationPhase::Resumed: return "resumed";
        case AnimationPhase::Ended: return "ended";
    }
    return "ended";
}

}  // namespace

void EventFeed::subscribe(ipc::IpcClient client, const ipc::commands::Subscribe& request) {
    auto kinds = ipc::parse_event_kinds(request.events);
    if (!kinds) {
        // The client is still owned here, so it is destroyed on return, after the error has been
        // sent.
        if (auto sent = client.send_response(ipc::Response::err(kinds.error())); !sent)
            kLog.debug("Client error: {}", sent.error().message());
        return;
    }
    kLog.debug("A client subscribed to {} event kinds", kinds->size());
    // The success reply is handed over with the stream instead of being sent here, which lets the
    // list put it ahead of the first event.
    subscribers_.add(client.take_stream(), std::move(*kinds), ipc::encode_response(ipc::Response::ok()));
}

// There is no early return when nobody subscribes to this kind, because the hook must hear of the
// picture anyway.
void EventFeed::wallpaper_shown(const WallpaperShown& shown) {
    const std::string mode(config::to_string(shown.mode));
    subscribers_.publish(ipc::EventKind::Wallpaper, nlohmann::json{{"event", "wallpaper"},
                                                                   {"file", optional_text(shown.file)},
                                                                   {"mode", mode},
                                                                   {"output", optional_text(shown.output)},
                                                                   {"source", shown.source}});
    // The hook's values are plain strings: a whole-screen picture has output null in the JSON but
    // "" here.
    hook_.changed(HookValues{shown.file.value_or(""), shown.source, shown.output.value_or(""), mode});
}

void EventFeed::workspace_shown(const std::optional<std::string>& output, const display::Workspace& workspace) {
    // Checked first so that no JSON is built for a kind without subscribers.
    if (!subscribers_.wanted(ipc::EventKind::Workspace)) return;
    subscribers_.publish(ipc::EventKind::Workspace,
                         nlohmann::json{{"event", "workspace"},
                                        {"name", optional_text(workspace.name)},
                                        {"number", workspace.number ? nlohmann::json(*workspace.number) : nullptr},
                                        {"output", optional_text(output)}});
}

void EventFeed::slideshow_stepped(const SlideshowStepped& step) {
    if (!subscribers_.wanted(ipc::EventKind::Slideshow)) return;
    subscribers_.publish(ipc::EventKind::Slideshow, nlohmann::json{{"event", "slideshow"},
                                                                   {"count", step.count},
                                                                   {"image", step.image},
                                                                   {"output", optional_text(step.output)},
                                                                   {"position", step.position},
                                                                   {"source", step.playlist}});
}

void EventFeed::animation(AnimationPhase phase, const std::string& source, const std::vector<std::string>& outputs,
                          const std::optional<std::string>& reason) {
    if (!subscribers_.wanted(ipc::EventKind::Animation)) return;
    subscribers_.publish(ipc::EventKind::Animation, nlohmann::json{{"event", "animation"},
                                                                   {"outputs", outputs},
                                                                   {"reason", optional_text(reason)},
                                                                   {"source", source},
                                                                   {"state", phase_name(phase)}});
}

void EventFeed::outputs_changed(const std::vector<display::Output>& outputs) {
    if (!subscribers_.wanted(ipc::EventKind::Outputs)) return;
    // Made an array explicitly: a default json value is null, so an empty output list would
    // otherwise go out as null, not [].
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& output : outputs) listed.push_back(display::to_json(output));
    subscribers_.publish(ipc::EventKind::Outputs, nlohmann::json{{"event", "outputs"}, {"outputs", listed}});
}

void EventFeed::reloaded() { subscribers_.publish(ipc::EventKind::Reload, nlohmann::json{{"event", "reload"}}); }

void EventFeed::add_poll_fds(std::vector<pollfd>& fds) const {
    subscribers_.add_poll_fds(fds);
    hook_.add_poll_fds(fds);
}

std::optional<EventFeed::Clock::time_point> EventFeed::next_deadline() const {
    const auto subscribers = subscribers_.next_deadline();
    const auto hook = hook_.next_deadline();
    // Both are set here, so the values are compared. Comparing the optionals themselves would pick
    // an empty one, which orders before any time, and lose the other's deadline.
    if (subscribers && hook) return std::min(*subscribers, *hook);
    return subscribers ? subscribers : hook;
}

// Both are served on every call with the same time, whichever of them the loop woke for.
void EventFeed::advance(Clock::time_point now) {
    subscribers_.advance(now);
    hook_.advance(now);
}

}  // namespace orvel::daemon
