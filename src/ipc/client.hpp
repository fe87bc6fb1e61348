#pragma once

// The front end's end of the control socket: one request, one reply per
// connection.

#include <chrono>
#include <string>
#include <vector>

#include "ipc/protocol.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

// Longer than the longest load the daemon makes a client wait for: a
// download is bounded at 30 seconds, and decoding and drawing follow it.
inline constexpr std::chrono::milliseconds kReplyTimeout = std::chrono::seconds(60);

// Connects to the daemon's socket, sends `command` and waits for the reply
// line, all within `reply_timeout`. A reply whose `success` is false is
// returned as a value; errors are for a runtime directory that is unsafe to
// use, "Failed to connect to daemon at {}", "Refusing the daemon socket {}"
// when another user listens on it, "No reply from daemon at {}" (over
// "Timed out after {} waiting for the daemon's reply") when the time is up,
// I/O faults and replies that do not decode ("Failed to parse response from
// daemon", which includes a daemon that closed without answering).
Result<Response> send_command(const Command& command, std::chrono::milliseconds reply_timeout = kReplyTimeout);

// The same call for callers without an event loop. The client has no
// asynchronous runtime, so both names block the caller alike.
Result<Response> send_command_blocking(const Command& command, std::chrono::milliseconds reply_timeout = kReplyTimeout);

// A subscription as the front end holds it: the open connection, its
// success reply already read.
class EventStream {
public:
    int fd() const { return stream_.get(); }
    // The event lines (without their line feeds) that arrived, none when
    // none did, without waiting; fails once the daemon closed the
    // connection ("The daemon closed the subscription").
    Result<std::vector<std::string>> read_available();

private:
    friend Result<EventStream> subscribe(const std::vector<std::string>&, std::chrono::milliseconds);
    explicit EventStream(util::UniqueFd stream) : stream_(std::move(stream)) {}
    util::UniqueFd stream_;
    std::string pending_;
    std::vector<std::string> early_;
};

// Subscribes to the events of `kinds` (none: every kind). Fails as
// send_command does, or with "Subscription refused: {}" and the daemon's
// reason.
Result<EventStream> subscribe(const std::vector<std::string>& kinds,
                              std::chrono::milliseconds reply_timeout = kReplyTimeout);

// True when something accepts connections on the socket (even another
// user's listener, which `send_command` then refuses with its reason). A socket file that
// refuses connections is a leftover of a daemon that died and is removed.
bool is_daemon_running();

}  // namespace orvel::ipc
