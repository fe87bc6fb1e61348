#pragma once

// The client of the window manager's event socket. The window manager is an
// outside program and optional: the daemon connects, subscribes to the events
// it acts on, and then polls `NivoIpcClient::fd()` together with its other
// sources. Everything here is bounded, because the daemon's loop is the only
// thread and a window manager that stalls or floods must not stop it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/stream.hpp"
#include "util/error.hpp"

namespace orvel::ipc {

// One event line as received: the object's "event" string and its "data"
// (null when absent). Other keys are ignored.
struct RawNivoEvent {
    std::string event;
    nlohmann::json data;

    // Reads one line (its line feed and surrounding white space allowed). The
    // line must be a single JSON object with a string "event" and no key given
    // twice. The error is "Failed to parse nivo event: {}" with the line,
    // trimmed and cut short when long, over the parse error.
    static Result<RawNivoEvent> parse(std::string_view line);
};

// A decoded window-manager event. The kind is picked by the exact,
// case-sensitive event name; a field missing from "data", or of the wrong
// type, keeps its default. Numbers count only as non-negative JSON integers.
struct NivoEvent {
    struct Workspace {
        std::uint64_t current = 1;
        std::uint64_t previous = 0;
        friend bool operator==(const Workspace&, const Workspace&) = default;
    };
    struct Monitor {
        std::string name = "unknown";
        std::string action = "unknown";
        friend bool operator==(const Monitor&, const Monitor&) = default;
    };
    struct Focus {
        // The low 32 bits of the number sent: X window ids are 32-bit.
        std::uint32_t window_id = 0;
        std::uint64_t workspace = 1;
        friend bool operator==(const Focus&, const Focus&) = default;
    };
    // Any other event name; the name itself is not kept.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Workspace, Monitor, Focus, Unknown> kind{Unknown{}};

    // Never fails: whatever "data" holds, every field ends up with a value.
    static NivoEvent from(const RawNivoEvent& raw);
    // `RawNivoEvent::parse` followed by `from`.
    static Result<NivoEvent> parse(std::string_view line);

    friend bool operator==(const NivoEvent&, const NivoEvent&) = default;
};

// Bounds on the conversation. The defaults are what the daemon uses; tests
// shrink them to keep their waits and buffers small.
struct NivoLimits {
    // For the whole of `subscribe`: writing the request and waiting for the
    // reply line. A window manager that accepts and never answers would
    // otherwise hold the daemon at start-up and at every reconnection.
    std::chrono::milliseconds subscribe_timeout{2000};
    // Longest line taken from the window manager, line feed not counted. A
    // longer one ends the connection, so a peer that sends without end
    // cannot make us buffer without end.
    std::size_t max_line_bytes = std::size_t{1} << 20;
};

// One connection to the window manager. Owns the socket and closes it when
// destroyed; dropping the client is how the daemon disconnects. After any
// error of `subscribe` or `read_event` the connection is finished and the
// client should be dropped.
class NivoIpcClient {
public:
    // $XDG_RUNTIME_DIR/nivo.sock, or /tmp/nivo.sock when the variable is
    // unset, empty, relative or not UTF-8: where the window manager puts it,
    // not our private directory. Read afresh on every call.
    static std::filesystem::path socket_path();

    // Connects to `socket_path()` without blocking: a window manager whose
    // backlog is full counts as not reachable, and so does a listener of
    // another user. The error is "Failed to connect to nivo at {}" over the
    // system's reason or the listener's user.
    static Result<NivoIpcClient> connect(NivoLimits limits = {});

    NivoIpcClient(NivoIpcClient&&) noexcept = default;
    NivoIpcClient& operator=(NivoIpcClient&&) noexcept = default;
    NivoIpcClient(const NivoIpcClient&) = delete;
    NivoIpcClient& operator=(const NivoIpcClient&) = delete;
    ~NivoIpcClient() = default;

    // Sends the subscription for `events` and waits, within
    // `NivoLimits::subscribe_timeout`, for the reply line. Fails with the
    // system error on a write or read fault, "Failed to parse subscribe
    // response" when the reply is not JSON (or the peer hung up first),
    // "Subscribe failed: {}" with the peer's "error" string or
    // "Unknown error" unless "success" is true, and "Timed out after {}
    // waiting for the subscribe response" when no reply comes in time.
    // Event lines that arrive with the reply are kept for `read_event`.
    orvel::Status subscribe(const std::vector<std::string>& events);

    // Never blocks. Takes one complete line when one has arrived and decodes
    // it. Empty when no complete line is there yet (a part of one is kept for
    // the next call). Errors: "Connection closed" at the end of the stream,
    // "Failed to parse nivo event: {}" for a line that is no event or is
    // longer than `NivoLimits::max_line_bytes`, or the system error of a
    // failed read. A last line that the peer did not end with a line feed
    // before hanging up still counts as a line.
    Result<std::optional<NivoEvent>> read_event();

    // The descriptor for the daemon's poll; still owned by the client. Only
    // the line being returned is taken out of the socket, so the descriptor
    // is readable exactly while `read_event` has something to do: further
    // events, a part of a line, the end of the stream or an error.
    int fd() const { return stream_.fd(); }

private:
    NivoIpcClient(LineStream stream, NivoLimits limits) : stream_(std::move(stream)), limits_(limits) {}

    LineStream stream_;
    NivoLimits limits_;
};

}  // namespace orvel::ipc
