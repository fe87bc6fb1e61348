/*
 * Turns parsed command arguments into requests to the daemon, and its replies into printed text
 * and a `Status`. Requests go out through `exchange`, which sorts the result into four outcomes
 * that the callers then switch on. The `cmd_` functions first check that a daemon runs, so a
 * missing one is reported before any argument is checked. The two `offer_` functions skip that
 * check and use `handled` to tell their caller whether the foreground still has work to do. Reply
 * JSON is checked for its type before it is read, so an unexpected shape costs a detail in the
 * output, not the command.
 */
#include "main/daemon_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ipc/client.hpp"
#include "sources/local_source.hpp"
#include "util/log.hpp"

namespace orvel::cli {
namespace {

constexpr const char* kNotRunning = "Daemon not running. Start with: orvel daemon";

// The Braille spinner on standard error while a slow request is out. It is
// drawn only on a terminal, where it can be erased again.
class Spinner {
public:
    explicit Spinner(std::string message) : message_(std::move(message)) {
        // With no terminal on standard error, or when logging is not chatty, no thread starts.
        // `thread_` then stays non-joinable, which turns `stop` into a no-op that writes no escape
        // codes.
        if (isatty(STDERR_FILENO) == 0 || !log::chatty()) return;
        thread_ = std::thread([this] { spin(); });
    }
    // Covers the paths that leave without calling `stop`: destroying a joinable `std::thread`
    // would terminate the process.
    ~Spinner() { stop(); }
    // The thread captures `this`, so the object has to stay at one address for as long as the
    // thread runs.
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    // Stops and erases the line.
    void stop() {
        // After the first `stop` has joined, the thread is no longer joinable, so the destructor's
        // second call returns here and erases nothing further.
        if (!thread_.joinable()) return;
        {
            // The flag changes under the mutex so that it cannot flip between the waiter's test of
            // `stopping_` and its going to sleep. Without the lock the notification could be lost
            // and the join would wait out the rest of the 80 ms.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        // Erasing comes after the join; done earlier, the thread could still draw one more frame
        // over the cleaned line.
        std::fputs("\r\x1b[2K", stderr);
        std::fflush(stderr);
    }

private:
    void spin() {
        static constexpr const char* kTicks[] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                                                 "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
        // The lock is held while a frame is drawn and is released only inside `wait_for`, so
        // `stop` can set the flag only between frames.
        std::unique_lock lock(mutex_);
        // Dividing by ten keeps the index inside `kTicks`, which has ten glyphs: tick 12 draws
        // entry 2. If `stopping_` is already set when the thread gets the lock, nothing is drawn.
        for (std::size_t tick = 0; !stopping_; ++tick) {
            std::fprintf(stderr, "\r\x1b[2K\x1b[36m%s\x1b[0m %s", kTicks[tick % 10], message_.c_str());
            std::fflush(stderr);
            // Times out after 80 ms to draw the next frame, or returns at once when woken to stop.
            // The predicate sends a spurious wakeup back to waiting.
            wake_.wait_for(lock, std::chrono::milliseconds(80), [this] { return stopping_; });
        }
    }

    std::string message_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Read and written under `mutex_` only.
    bool stopping_ = false;
    std::thread thread_;
};

// A refusal as the command reports it: `prefix` and the daemon's reason,
// over the causes the daemon gave for it.
std::unexpected<Error> refusal(std::string_view prefix, const ipc::Response& response) {
    // `exchange` yields `Refused` only when the response has an error, so the empty fallback is
    // not reached from the callers here.
    return std::unexpected<Error>(Error(fmt::format("{}: {}", prefix, response.error.value_or("")), response.causes));
}

// The shared shape of the plain daemon commands: print on acceptance, fail
// with `refusal_prefix` and the reason, say nothing on a silent refusal.
Status simple_request(const ipc::Command& command, const char* accepted, const char* refusal_prefix) {
    Exchange reply = exchange(command);
    switch (reply.outcome) {
        case Outcome::Accepted:
            // A null `accepted` means success prints nothing, as `cmd_random` asks for.
            if (accepted != nullptr) log::say("{}", accepted);
            return {};
        case Outcome::Refused: return refusal(refusal_prefix, reply.response);
        case Outcome::RefusedSilently: return {};
        // Dereferencing `send_error` relies on `exchange`, which fills it whenever it returns
        // `NotDelivered`. The same holds for the other places that move it out.
        case Outcome::NotDelivered: return std::unexpected(std::move(*reply.send_error));
    }
    return {};
}

// A command's own transition goes with its request; what it leaves out the
// daemon takes from its configuration.
template <class Request>
void carry_transition(const TransitionArgs& transition, Request& request) {
    request.transition = transition.style;
    request.transition_duration = transition.duration;
    // Wrapped only when a rate was given; otherwise the request's field keeps its default, which
    // is how the daemon can tell it was left out.
    if (transition.step_rate) request.transition_step_rate = config::StepRate{*transition.step_rate};
}

// Outputs that show the same area as the one set show its picture too.
std::string shared_note(const ipc::Response& response) {
    // Each missing or mistyped piece gives an empty note, so the caller can append the result
    // unconditionally. The note starts with a space for the same reason: `["A", "B"]` becomes "
    // (also shown on A, B, which shows the same area)".
    if (!response.data || !response.data->is_object()) return "";
    const auto shared = response.data->find("shared_with");
    if (shared == response.data->end() || !shared->is_array() || shared->empty()) return "";
    std::string names;
    for (const auto& name : *shared) {
        if (!name.is_string()) continue;
        if (!names.empty()) names += ", ";
        names += name.get<std::string>();
    }
    return fmt::format(" (also shown on {}, which shows the same area)", names);
}

// A member of a reply's object, or `fallback` when it is missing or of
// another type; a daemon of another version may word its replies so.
template <class T>
T member_or(const std::optional<nlohmann::json>& data, const char* key, T fallback) {
    if (!data || !data->is_object()) return fallback;
    const auto found = data->find(key);
    if (found == data->end()) return fallback;
    // `T` picks the type test at compile time. Whatever is neither bool nor string takes the last
    // branch, which accepts unsigned integers only, so a negative or fractional number gives the
    // fallback.
    if constexpr (std::is_same_v<T, bool>)
        return found->is_boolean() ? found->get<bool>() : fallback;
    else if constexpr (std::is_same_v<T, std::string>)
        return found->is_string() ? found->get<std::string>() : fallback;
    else
        return found->is_number_unsigned() ? found->get<T>() : fallback;
}

// Combines two replies: `current` says whether an animation is active, `status` says what holds
// it. An active animation with no reason given, or an empty one, counts as playing.
std::string animation_line(const std::optional<nlohmann::json>& status, const std::optional<nlohmann::json>& current) {
    if (!member_or(current, "animation_active", false)) return "none";
    const std::string held = member_or(status, "animation_held", std::string());
    return held.empty() ? "playing" : fmt::format("held ({})", held);
}

// One line per output rotating a folder of its own: its period, where it
// is, and when it changes next (or why it does not: paused, another
// picture chosen for it).
std::string output_slideshow_lines(const std::optional<nlohmann::json>& status) {
    if (!status || !status->is_object()) return "";
    const auto outputs = status->find("output_slideshows");
    if (outputs == status->end() || !outputs->is_object()) return "";
    std::string lines;
    for (const auto& [name, slideshow] : outputs->items()) {
        // Copied into an optional because that is the form `member_or` takes.
        const std::optional<nlohmann::json> entry(slideshow);
        const auto next = slideshow.find("next_change_secs");
        // A missing, null or non-integer `next_change_secs` reads as "waiting".
        const std::string when = next != slideshow.end() && next->is_number_unsigned()
                                     ? fmt::format("next in {}s", next->get<std::uint64_t>())
                                     : std::string("waiting");
        // The index counts from zero and is printed from one: index 2 of 12 shows as [3/12].
        lines += fmt::format(
            "Slideshow on {}: every {}s, [{}/{}] {} ({})\n", name, member_or(entry, "interval_secs", std::uint64_t{0}),
            member_or(entry, "current_index", std::uint64_t{0}) + 1, member_or(entry, "total", std::uint64_t{0}),
            member_or(entry, "current_image", std::string()), when);
    }
    return lines;
}

}  // namespace

// The daemon may still exit between this check and the request that follows, so callers handle
// `NotDelivered` as well.
Status require_daemon() {
    if (!ipc::is_daemon_running()) return fail(kNotRunning);
    return {};
}

// Sends two requests, and only the first has to be accepted. If the second fails, its data is
// empty and the fallbacks apply: the animation reads "none" and the "Showing" line is left out.
std::optional<std::string> daemon_status_report() {
    if (!ipc::is_daemon_running()) return std::nullopt;
    Exchange status = exchange(ipc::commands::Status{});
    if (status.outcome != Outcome::Accepted) return std::nullopt;
    Exchange current = exchange(ipc::commands::QueryCurrent{});
    // These refer into `status` and `current`, which must stay alive and unmoved until the report
    // is built.
    const auto& state = status.response.data;
    const auto& shown = current.response.data;
    const std::uint64_t interval = member_or(state, "interval_secs", std::uint64_t{0});
    const std::string source = member_or(shown, "source", std::string());
    std::string report = fmt::format("orvel daemon status\n{}\n", std::string(19, '-'));
    report += fmt::format("State: {}\n", member_or(state, "paused", false) ? "paused" : "running");
    // An interval of zero, which is also the fallback for a missing one, is shown as "off".
    report += fmt::format("Slideshow: {}\n", interval == 0 ? std::string("off") : fmt::format("every {}s", interval));
    report += output_slideshow_lines(state);
    report += fmt::format("Animation: {}\n", animation_line(state, shown));
    if (!source.empty())
        report += fmt::format("Showing: {} ({})\n", source, member_or(shown, "mode", std::string("fill")));
    report += fmt::format("Workspace: {}\n", member_or(state, "workspace", std::uint64_t{1}));
    return report;
}

// An unsuccessful response with an error text is `Refused`, and one without is `RefusedSilently`.
// A transport failure leaves the response at its defaults and carries the error instead.
Exchange exchange(const ipc::Command& command) {
    auto response = ipc::send_command_blocking(command);
    if (!response) return Exchange{Outcome::NotDelivered, {}, std::move(response.error())};
    Outcome outcome = Outcome::Accepted;
    if (!response->success) outcome = response->error ? Outcome::Refused : Outcome::RefusedSilently;
    return Exchange{outcome, std::move(*response), std::nullopt};
}

// `source` must arrive already normalized, as it is passed on unchanged. A silent refusal and an
// undelivered request both come back unhandled; only the latter has a failed `status`, which lets
// the caller tell them apart.
SetRoute offer_set_to_daemon(const SetArgs& args, const std::string& normalized_source, config::ScaleMode mode) {
    ipc::commands::Set request;
    carry_transition(args.transition, request);
    request.source = normalized_source;
    request.mode = mode;
    if (args.interval) request.interval_secs = args.interval->secs;
    request.shuffle = args.random;
    request.recursive = args.recursive;
    request.animate = args.animate;
    request.max_fps = args.max_fps;
    // Set only when asked for; otherwise the field keeps the request's default rather than an
    // explicit false.
    if (args.span) request.span = true;

    Exchange reply = exchange(request);
    switch (reply.outcome) {
        case Outcome::Accepted:
            if (args.interval)
                log::say("Slideshow scheduled: {} (every {}s, shuffle: {})", normalized_source, args.interval->secs,
                         args.random);
            else
                log::say("Wallpaper set via daemon: {}", normalized_source);
            return {true, {}};
        case Outcome::Refused: return {true, refusal("Daemon error", reply.response)};
        case Outcome::RefusedSilently: return {false, {}};
        case Outcome::NotDelivered: return {false, std::unexpected(std::move(*reply.send_error))};
    }
    return {false, {}};
}

SetRoute offer_step_to_daemon(bool forward, const TransitionArgs& transition,
                              const std::optional<std::string>& monitor) {
    // `Next` and `Prev` are separate request types, so both are filled in alike and `forward`
    // decides which one is sent.
    ipc::commands::Next next;
    ipc::commands::Prev prev;
    carry_transition(transition, next);
    carry_transition(transition, prev);
    next.monitor = monitor;
    prev.monitor = monitor;
    Exchange reply = forward ? exchange(next) : exchange(prev);
    switch (reply.outcome) {
        case Outcome::Accepted: return {true, {}};
        case Outcome::Refused: return {true, refusal("Daemon error", reply.response)};
        case Outcome::RefusedSilently: return {false, {}};
        // Unlike in `offer_set_to_daemon`, a failed delivery counts as handled here: the caller
        // gets the error and is not told to step in the foreground.
        case Outcome::NotDelivered: return {true, std::unexpected(std::move(*reply.send_error))};
    }
    return {false, {}};
}

Status cmd_reload() {
    if (!ipc::is_daemon_running()) return fail("Daemon is not running. Start it with 'orvel daemon'");
    return simple_request(ipc::commands::Reload{}, "Configuration reloaded", "Reload failed");
}

Status cmd_random() {
    if (auto running = require_daemon(); !running) return running;
    return simple_request(ipc::commands::Random{}, nullptr, "Daemon error");
}

Status cmd_clear_cache() {
    if (auto running = require_daemon(); !running) return running;
    return simple_request(ipc::commands::ClearCache{}, "Cache cleared", "Failed to clear cache");
}

Status cmd_pause() {
    if (auto running = require_daemon(); !running) return running;
    return simple_request(ipc::commands::Pause{}, "Paused", "Failed to pause");
}

Status cmd_resume() {
    if (auto running = require_daemon(); !running) return running;
    return simple_request(ipc::commands::Resume{}, "Resumed", "Failed to resume");
}

// Does not go through `simple_request` because the text depends on the reply: it names the state
// the daemon reports after the toggle. An accepted reply without a boolean `paused` succeeds and
// prints nothing.
Status cmd_toggle() {
    if (auto running = require_daemon(); !running) return running;
    Exchange reply = exchange(ipc::commands::Toggle{});
    if (reply.outcome == Outcome::NotDelivered) return std::unexpected(std::move(*reply.send_error));
    if (reply.outcome == Outcome::Refused) return refusal("Failed to toggle", reply.response);
    if (reply.outcome == Outcome::RefusedSilently || !reply.response.data) return {};
    const nlohmann::json& data = *reply.response.data;
    if (!data.is_object()) return {};
    const auto paused = data.find("paused");
    if (paused != data.end() && paused->is_boolean()) log::say("{}", paused->get<bool>() ? "Paused" : "Resumed");
    return {};
}

// Prints the reply's data as JSON indented by two spaces, with non-ASCII text left as it is. The
// `replace` handler swaps invalid UTF-8 for the replacement character, where the default handler
// would throw.
Status cmd_query(QueryCommand what) {
    if (auto running = require_daemon(); !running) return running;
    const bool monitors = what == QueryCommand::Monitors;
    Exchange reply = monitors ? exchange(ipc::commands::QueryMonitors{}) : exchange(ipc::commands::QueryCurrent{});
    if (reply.outcome == Outcome::NotDelivered) return std::unexpected(std::move(*reply.send_error));
    if (reply.outcome == Outcome::Refused)
        return refusal(monitors ? "Failed to query monitors" : "Failed to query current", reply.response);
    if (reply.outcome == Outcome::RefusedSilently || !reply.response.data) return {};
    // nlohmann's objects keep their keys sorted, which is the order we print.
    fmt::print("{}\n", reply.response.data->dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
}

Status cmd_set_workspace(const SetWorkspaceArgs& args) {
    if (auto running = require_daemon(); !running) return running;
    auto mode = config::scale_mode_from_str(args.mode);
    if (!mode) return forward_error(mode);
    // The daemon works in a directory of its own and keeps the source for
    // later, so a local path goes to it whole.
    auto source = sources::absolute_source(args.source);
    if (!source) return forward_error(source);
    ipc::commands::SetWorkspace request;
    request.workspace = args.workspace;
    request.source = *source;
    request.mode = *mode;
    // Kept in a local because `simple_request` takes a plain pointer that must stay valid
    // throughout the call. It shows the source as it was typed, while the request carries the
    // absolute one.
    const std::string accepted = fmt::format("Wallpaper set for workspace {}: {}", args.workspace, args.source);
    return simple_request(request, accepted.c_str(), "Failed to set workspace wallpaper");
}

// The mode and source have to pass their checks even when `clear` is set, since both are filled
// into the request either way.
Status cmd_set_monitor(const SetMonitorArgs& args) {
    if (auto running = require_daemon(); !running) return running;
    auto mode = config::scale_mode_from_str(args.mode);
    if (!mode) return forward_error(mode);
    // The daemon resolves nothing against the directory it runs in.
    auto source = sources::absolute_source(args.source);
    if (!source) return forward_error(source);
    ipc::commands::SetMonitor request;
    carry_transition(args.transition, request);
    request.monitor = args.monitor;
    request.source = *source;
    request.mode = *mode;
    request.clear = args.clear;
    request.animate = args.animate;
    request.max_fps = args.max_fps;

    Spinner spinner(fmt::format("Setting wallpaper on {}...", args.monitor));
    Exchange reply = exchange(request);
    // Stopped before the outcome is reported, so that the spinner's line is gone and its thread
    // cannot draw into the message.
    spinner.stop();
    switch (reply.outcome) {
        case Outcome::Accepted:
            if (args.clear)
                log::say("{} shows the whole screen's wallpaper again", args.monitor);
            else
                log::say("Wallpaper set on {}: {}{}", args.monitor, *source, shared_note(reply.response));
            return {};
        case Outcome::Refused: return refusal("Failed to set monitor wallpaper", reply.response);
        case Outcome::RefusedSilently: return {};
        case Outcome::NotDelivered: return std::unexpected(std::move(*reply.send_error));
    }
    return {};
}

}  // namespace orvel::cli
