#include "ipc/nivo_client.hpp"
#include "ipc/peer.hpp"
#include "ipc/stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "config/duration.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace orvel::ipc {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The window manager publishes its events under this name in the runtime
// directory; it is its choice, not ours, and must not change.
constexpr std::string_view kSocketFileName = "nivo.sock";
// How much of a refused line an error message shows. The message ends up in
// a log line, and a line may be up to the line bound long.
constexpr std::size_t kShownLineBytes = 256;

std::string show_millis(std::chrono::milliseconds span) {
    auto count = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(span.count(), 0));
    auto nanos = static_cast<std::uint32_t>(count % 1000) * 1'000'000;
    return config::format_duration(config::Duration{count / 1000, nanos});
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
    return text;
}

// The line as an error message shows it: trimmed, valid UTF-8, and cut at a
// character boundary with an ellipsis when long.
std::string show_line(std::string_view line, bool cut_off = false) {
    std::string_view shown = trim(line);
    if (shown.size() > kShownLineBytes) {
        std::size_t end = kShownLineBytes;
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
        shown = shown.substr(0, end);
        cut_off = true;
    }
    std::string text = util::lossy_utf8(shown);
    if (cut_off) text += "…";
    return text;
}

// "[json.exception.parse_error.101] parse error at ..." reads better without
// the library's bracketed identifier.
std::string json_fault_text(const json::exception& fault) {
    std::string_view text = fault.what();
    if (text.starts_with('[')) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Parses one JSON text. With `refuse_repeats`, a name given twice among the
// outermost object's members is an error: the library would silently keep
// the last one.
Result<json> parse_json(std::string_view text, bool refuse_repeats) {
    // The library takes a NUL byte for the end of the input and would accept
    // whatever follows it; JSON has no place for a raw NUL anywhere.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail("syntax error at byte {}: NUL byte in JSON text", nul + 1);
    }
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> repeated;
    auto note_repeats = [&](int depth, json::parse_event_t event, json& value) {
        if (refuse_repeats && event == json::parse_event_t::key && depth == 1 && !repeated) {
            const auto& key = value.get_ref<const std::string&>();
            if (!seen.insert(key).second) repeated = key;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), note_repeats);
    } catch (const json::exception& fault) {
        return fail(json_fault_text(fault));
    }
    if (repeated) return fail("duplicate field \"{}\"", util::lossy_utf8(*repeated));
    return value;
}

// Only non-negative JSON integers count. Numbers beyond 64 bits are read as
// floating point by the library and so fall back to the default too.
std::optional<std::uint64_t> unsigned_field(const json& data, std::string_view key) {
    auto found = data.find(key);
    if (found == data.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // "-0" is still the integer zero.
    if (found->is_number_integer() && found->get<std::int64_t>() == 0) return 0;
    return std::nullopt;
}

std::optional<std::string> text_field(const json& data, std::string_view key) {
    auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

NivoEvent::Workspace workspace_from(const json& data) {
    NivoEvent::Workspace event;
    event.current = unsigned_field(data, "current").value_or(event.current);
    event.previous = unsigned_field(data, "previous").value_or(event.previous);
    return event;
}

NivoEvent::Monitor monitor_from(const json& data) {
    NivoEvent::Monitor event;
    if (auto name = text_field(data, "name")) event.name = std::move(*name);
    if (auto action = text_field(data, "action")) event.action = std::move(*action);
    return event;
}

NivoEvent::Focus focus_from(const json& data) {
    NivoEvent::Focus event;
    if (auto window = unsigned_field(data, "window_id")) event.window_id = static_cast<std::uint32_t>(*window);
    event.workspace = unsigned_field(data, "workspace").value_or(event.workspace);
    return event;
}

// The subscription request: compact, keys in sorted order (the library's
// plain `json` keeps object keys sorted), then a line feed.
Result<std::string> subscribe_request(const std::vector<std::string>& events) {
    json request = {{"command", "subscribe"}, {"args", {{"events", events}}}};
    try {
        return request.dump() + "\n";
    } catch (const json::exception& fault) {
        return fail_with_cause("Event names must be valid UTF-8", json_fault_text(fault));
    }
}

}  // namespace

// --- Events -----------------------------------------------------------------

Result<RawNivoEvent> RawNivoEvent::parse(std::string_view line) {
    auto context = [&] { return fmt::format("Failed to parse nivo event: {}", show_line(line)); };
    auto value = parse_json(line, true);
    if (!value) return forward_error(value, context());
    if (!value->is_object()) {
        return fail_with_cause(context(), fmt::format("expected an object, found {}", value->type_name()));
    }

    auto event = value->find("event");
    if (event == value->end()) return fail_with_cause(context(), "missing field \"event\"");
    if (!event->is_string()) {
        return fail_with_cause(context(),
                               fmt::format("field \"event\" must be a string, found {}", event->type_name()));
    }
    RawNivoEvent raw;
    raw.event = event->get<std::string>();
    if (auto data = value->find("data"); data != value->end()) raw.data = std::move(*data);
    return raw;
}

NivoEvent NivoEvent::from(const RawNivoEvent& raw) {
    // When "data" is no object, `find` finds nothing and every field keeps
    // its default.
    static const json kNoData = json::object();
    const json& data = raw.data.is_object() ? raw.data : kNoData;
    if (raw.event == "workspace") return NivoEvent{workspace_from(data)};
    if (raw.event == "monitor") return NivoEvent{monitor_from(data)};
    if (raw.event == "focus") return NivoEvent{focus_from(data)};
    return NivoEvent{Unknown{}};
}

Result<NivoEvent> NivoEvent::parse(std::string_view line) {
    auto raw = RawNivoEvent::parse(line);
    if (!raw) return forward_error(raw);
    return from(*raw);
}

// --- Client -----------------------------------------------------------------

std::filesystem::path NivoIpcClient::socket_path() { return util::runtime_dir() / kSocketFileName; }

Result<NivoIpcClient> NivoIpcClient::connect(NivoLimits limits) {
    std::filesystem::path path = socket_path();
    auto stream = connect_unix_stream(path);
    if (!stream) return forward_error(stream, fmt::format("Failed to connect to nivo at {}", path.string()));
    // Its events decide our pictures; in a shared /tmp anyone could be
    // listening under its name.
    if (auto ours = require_own_user(stream->get(), "the socket's listener"); !ours)
        return forward_error(ours, fmt::format("Failed to connect to nivo at {}", path.string()));
    return NivoIpcClient(LineStream(std::move(*stream), limits.max_line_bytes), limits);
}

orvel::Status NivoIpcClient::subscribe(const std::vector<std::string>& events) {
    const auto deadline = Clock::now() + limits_.subscribe_timeout;
    auto timed_out = [&](std::string_view waiting_for) {
        return fail("Timed out after {} {}", show_millis(limits_.subscribe_timeout), waiting_for);
    };

    auto request = subscribe_request(events);
    if (!request) return forward_error(request);
    auto sent = send_all(stream_.fd(), *request, deadline);
    if (!sent) return forward_error(sent);
    if (!*sent) return timed_out("sending the subscribe request");

    std::string line;
    for (;;) {
        auto end = stream_.pull(line);
        if (!end) return forward_error(end);
        if (*end == LineStream::End::TooLong) {
            return fail_with_cause("Failed to parse subscribe response",
                                   fmt::format("line longer than {} bytes", limits_.max_line_bytes));
        }
        if (*end != LineStream::End::Pending) break;
        auto readable = util::wait_for_fd(stream_.fd(), POLLIN, deadline);
        if (!readable) return forward_error(readable);
        if (!*readable) return timed_out("waiting for the subscribe response");
    }

    // An empty line (the peer hung up first) fails here as text that is no JSON.
    auto reply = parse_json(line, false);
    if (!reply) return forward_error(reply, "Failed to parse subscribe response");
    if (reply->is_object()) {
        auto success = reply->find("success");
        if (success != reply->end() && success->is_boolean() && success->get<bool>()) return {};
        auto reason = reply->find("error");
        if (reason != reply->end() && reason->is_string()) {
            return fail("Subscribe failed: {}", reason->get_ref<const std::string&>());
        }
    }
    return fail("Subscribe failed: Unknown error");
}

Result<std::optional<NivoEvent>> NivoIpcClient::read_event() {
    std::string line;
    auto end = stream_.pull(line);
    if (!end) return forward_error(end);
    switch (*end) {
        case LineStream::End::Pending: return std::optional<NivoEvent>();
        case LineStream::End::TooLong:
            return fail_with_cause(fmt::format("Failed to parse nivo event: {}", show_line(line, true)),
                                   fmt::format("line longer than {} bytes", limits_.max_line_bytes));
        case LineStream::End::EndOfStream:
            if (line.empty()) return fail("Connection closed");
            break;  // The peer's last line, without its line feed.
        case LineStream::End::Complete: break;
    }
    auto event = NivoEvent::parse(line);
    if (!event) return forward_error(event);
    return std::optional<NivoEvent>(std::move(*event));
}

}  // namespace orvel::ipc
