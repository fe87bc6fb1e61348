#pragma once

// The messages of the control socket: one `Command` per request, one
// `Response` per reply, each a single compact JSON object. The codec is pure
// text in, text out; framing and sockets live in server and client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/scale_mode.hpp"
#include "config/transition.hpp"
#include "util/error.hpp"

namespace orvel::ipc {

// One struct per request kind. They live in their own namespace because
// `Status` would otherwise hide `orvel::Status` everywhere in `orvel::ipc`.
// `kTag` is the value of the "command" key on the wire and the members are
// the kind's fields in wire order; neither may change without breaking every
// client and daemon already installed.
namespace commands {

struct Set {
    static constexpr std::string_view kTag = "set";
    std::string source;
    std::optional<config::ScaleMode> mode;
    std::optional<std::string> monitor;
    std::optional<std::uint64_t> interval_secs;
    bool shuffle = false;
    bool animate = false;
    std::uint32_t max_fps = 60;
    // The request's own transition; each part left out is the configured one.
    std::optional<config::TransitionStyle> transition;
    std::optional<config::Duration> transition_duration;
    std::optional<config::StepRate> transition_step_rate;
    // One picture over the whole screen rather than a copy on each output;
    // absent: as [general] span says.
    std::optional<bool> span;
    // A directory's subdirectories give their pictures too.
    bool recursive = false;
    friend bool operator==(const Set&, const Set&) = default;
};

struct SetWorkspace {
    static constexpr std::string_view kTag = "set_workspace";
    std::uint64_t workspace = 0;
    std::string source;
    std::optional<config::ScaleMode> mode;
    friend bool operator==(const SetWorkspace&, const SetWorkspace&) = default;
};

struct Next {
    static constexpr std::string_view kTag = "next";
    std::optional<std::string> monitor;
    // The request's own transition; each part left out is the configured one.
    std::optional<config::TransitionStyle> transition;
    std::optional<config::Duration> transition_duration;
    std::optional<config::StepRate> transition_step_rate;
    friend bool operator==(const Next&, const Next&) = default;
};

struct Prev {
    static constexpr std::string_view kTag = "prev";
    std::optional<std::string> monitor;
    // The request's own transition; each part left out is the configured one.
    std::optional<config::TransitionStyle> transition;
    std::optional<config::Duration> transition_duration;
    std::optional<config::StepRate> transition_step_rate;
    friend bool operator==(const Prev&, const Prev&) = default;
};

struct Random {
    static constexpr std::string_view kTag = "random";
    std::optional<std::string> monitor;
    friend bool operator==(const Random&, const Random&) = default;
};

struct Reload {
    static constexpr std::string_view kTag = "reload";
    friend bool operator==(const Reload&, const Reload&) = default;
};

struct Pause {
    static constexpr std::string_view kTag = "pause";
    friend bool operator==(const Pause&, const Pause&) = default;
};

struct Resume {
    static constexpr std::string_view kTag = "resume";
    friend bool operator==(const Resume&, const Resume&) = default;
};

struct Toggle {
    static constexpr std::string_view kTag = "toggle";
    friend bool operator==(const Toggle&, const Toggle&) = default;
};

struct Status {
    static constexpr std::string_view kTag = "status";
    friend bool operator==(const Status&, const Status&) = default;
};

struct List {
    static constexpr std::string_view kTag = "list";
    std::string source;
    friend bool operator==(const List&, const List&) = default;
};

struct ClearCache {
    static constexpr std::string_view kTag = "clear_cache";
    friend bool operator==(const ClearCache&, const ClearCache&) = default;
};

// Event names are carried as given; the daemon reads them (see
// ipc/subscription.hpp), so a new kind needs no change to the codec. An empty
// list names every kind.
struct Subscribe {
    static constexpr std::string_view kTag = "subscribe";
    std::vector<std::string> events;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Unsubscribe {
    static constexpr std::string_view kTag = "unsubscribe";
    std::vector<std::string> events;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct QueryMonitors {
    static constexpr std::string_view kTag = "query_monitors";
    friend bool operator==(const QueryMonitors&, const QueryMonitors&) = default;
};

struct QueryCurrent {
    static constexpr std::string_view kTag = "query_current";
    friend bool operator==(const QueryCurrent&, const QueryCurrent&) = default;
};

struct SetMonitor {
    static constexpr std::string_view kTag = "set_monitor";
    std::string monitor;
    // Required unless `clear` is set.
    std::string source;
    std::optional<config::ScaleMode> mode;
    // The request's own transition; each part left out is the configured one.
    std::optional<config::TransitionStyle> transition;
    std::optional<config::Duration> transition_duration;
    std::optional<config::StepRate> transition_step_rate;
    // Drops the output's own choice, so that it shows the whole screen's.
    bool clear = false;
    // Plays an animation format on this output, frame-rate capped.
    bool animate = false;
    std::uint32_t max_fps = 60;
    friend bool operator==(const SetMonitor&, const SetMonitor&) = default;
};

}  // namespace commands

// A control request. The alternatives' order is the kinds' declaration order.
using Command = std::variant<commands::Set, commands::SetWorkspace, commands::Next, commands::Prev, commands::Random,
                             commands::Reload, commands::Pause, commands::Resume, commands::Toggle, commands::Status,
                             commands::List, commands::ClearCache, commands::Subscribe, commands::Unsubscribe,
                             commands::QueryMonitors, commands::QueryCurrent, commands::SetMonitor>;

// The "command" tag of the request's kind ("set", "query_current", ...).
std::string_view command_tag(const Command& command);

// The reply to one request: a bare success, a success with a `data`
// document, or a failure with an `error` text and the `causes` beneath it,
// outermost first (written only when there are any; a client that does not
// know them reads the error alone). `data` is a nlohmann::json, whose
// objects keep their members sorted by key whatever order they were built
// in; that order is part of the reply format.
struct Response {
    bool success = false;
    std::optional<nlohmann::json> data;
    std::optional<std::string> error;
    std::vector<std::string> causes;

    static Response ok() { return Response{true, std::nullopt, std::nullopt, {}}; }
    static Response ok_with(nlohmann::json data) { return Response{true, std::move(data), std::nullopt, {}}; }
    static Response err(std::string message) { return Response{false, std::nullopt, std::move(message), {}}; }
    static Response err(const Error& error) { return Response{false, std::nullopt, error.message(), error.causes()}; }

    friend bool operator==(const Response&, const Response&) = default;
};

// One compact JSON object without a line terminator. Fails when a text field
// is not valid UTF-8: sending a silently altered path or name would make the
// daemon act on something the user never asked for.
Result<std::string> encode_command(const Command& command);

// Reads one received line (trailing whitespace, the line feed included, is
// allowed). The error describes the fault; callers add their own context.
Result<Command> decode_command(std::string_view text);

// One compact JSON object without a line terminator. Never fails: bytes that
// are not UTF-8 (a file name from disk, say) become U+FFFD, so the client
// always gets a well-formed reply.
std::string encode_response(const Response& response);

Result<Response> decode_response(std::string_view text);

}  // namespace orvel::ipc
