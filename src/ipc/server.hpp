#pragma once

// The daemon's end of the control socket. The daemon's loop never waits on
// a client: it polls the listening socket and every connection the server is
// reading or writing (`IpcServer::add_poll_fds`), and when any of them is
// ready or due (`IpcServer::is_due`) it lets the server take a step
// (`IpcServer::advance`): accept who is waiting, read what has arrived, write
// what the peers take, cut off who ran out of time. Each finished request is
// handed over with the `IpcClient` that answers it, at once or later, when a
// worker has loaded the picture it asked for; the answer, too, goes out as
// the peer takes it. Many connections are open at once, each with its own
// buffer and deadline, so a client that stalls, trickles or never reads only
// ever holds itself up.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <poll.h>

#include "ipc/connection.hpp"
#include "ipc/protocol.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

// Bounds on connections. The defaults are what the daemon uses; tests
// shrink them to keep their waits short.
struct ConnectionLimits {
    // From accept to the request's line feed (or end of stream), however the
    // bytes trickle in.
    std::chrono::milliseconds request_timeout{5000};
    // Longest request line, line feed not counted.
    std::size_t max_request_bytes = std::size_t{1} << 20;
    // For writing the reply, counted from the start of the write, so a slow
    // command does not eat into it.
    std::chrono::milliseconds reply_timeout{5000};
    // Connections whose request is still being read, and, separately,
    // replies still being written. Past the bound the oldest is dropped to
    // make room for the newest: a client that is about to send has usually
    // sent already, so it is the one that has waited longest which most
    // likely never will, and refusing the newest instead would let a handful
    // of idle connections, renewed every few seconds, lock every real client
    // out for good. Each reader may buffer up to `max_request_bytes`.
    std::size_t max_waiting = 64;
};

// "orvel.sock" in our private runtime directory: $XDG_RUNTIME_DIR, or
// /tmp/orvel-UID when the variable is unset, empty, relative or not UTF-8
// (see util::private_runtime_dir, whose failure this is). Read afresh on
// every call.
Result<std::filesystem::path> socket_path();

class ReplyQueue;

// The answering end of one connection whose request has been read: exactly
// one reply goes out through it. Owns the stream until the reply is handed
// to the server's queue of replies being written (or, once written, closed);
// destroying an unanswered client closes the connection without a word.
class IpcClient {
public:
    IpcClient(IpcClient&&) noexcept = default;
    IpcClient& operator=(IpcClient&&) noexcept = default;
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;
    ~IpcClient() = default;

    // Sends the reply line without waiting: what the socket takes now is
    // written at once, the rest goes out from the server's queue as the peer
    // reads, within the reply bound. Fails on an immediate write error, on a
    // second call, or when the server is gone with part of the reply unsent;
    // later failures are the server's to log.
    orvel::Status send_response(const Response& response);

    int fd() const { return stream_.get(); }

    // For a connection that stays open past its reply (a subscription): the
    // caller takes the stream and writes the reply and all that follows
    // itself. The client holds none afterwards.
    util::UniqueFd take_stream() { return std::move(stream_); }

private:
    friend class IpcServer;
    IpcClient(util::UniqueFd stream, std::weak_ptr<ReplyQueue> replies, std::chrono::milliseconds reply_timeout)
        : stream_(std::move(stream)), replies_(std::move(replies)), reply_timeout_(reply_timeout) {}

    util::UniqueFd stream_;
    std::weak_ptr<ReplyQueue> replies_;
    std::chrono::milliseconds reply_timeout_;
};

// A connection whose request line decoded.
struct Request {
    IpcClient client;
    Command command;
};

// What became of one connection whose reading ended in a step:
// - a request to answer;
// - nothing: the peer closed before sending a byte (a liveness probe). Not
//   an error, and nothing is to be answered;
// - an error: the connection has failed and is closed. A request that does
//   not decode fails with "Failed to parse command" and gets no reply. A
//   request that overruns the time or length bound, or that was dropped to
//   make room, has been sent a failure reply carrying the error's message,
//   so it still gets its one reply.
using Arrival = Result<std::optional<Request>>;

// The listening socket and the connections in progress. Removes its socket
// file when destroyed; connections still being read or written are closed.
class IpcServer {
public:
    using Clock = std::chrono::steady_clock;

    static Result<std::filesystem::path> socket_path() { return ipc::socket_path(); }

    // Binds `socket_path()`: removes a leftover file there, creates the
    // parent directories, listens, and restricts the socket file to its owner
    // (0600). The listening socket is non-blocking and close-on-exec.
    static Result<IpcServer> bind(ConnectionLimits limits = {});

    IpcServer(IpcServer&&) noexcept;
    IpcServer& operator=(IpcServer&&) noexcept;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
    ~IpcServer();

    // The listening descriptor (readable: a connection is waiting). Still
    // owned by the server.
    int fd() const { return listener_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // A connection from another user is dropped at once (logged at WARN),
    // whatever the socket file's mode let through.

    // Appends what the loop polls for the server: the listening socket, each
    // connection being read (POLLIN) and each reply being written (POLLOUT).
    // The descriptors stay the server's.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    // The soonest deadline of a connection being read or written.
    std::optional<Clock::time_point> next_deadline() const;
    // Whether `polled`, the entries `add_poll_fds` added, saw an event, or a
    // deadline has come: then `advance` has work.
    bool is_due(std::span<const pollfd> polled, Clock::time_point now) const;

    // One step that never blocks: accepts the connections waiting, reads
    // what every connection has sent, writes what every peer takes, ends
    // those that ran out of time. Returns the connections whose reading
    // ended in this step.
    std::vector<Arrival> advance(Clock::time_point now);

    // Connections whose request is still being read, and replies still being
    // written.
    std::size_t reading_count() const { return readers_.size(); }
    std::size_t writing_count() const;

private:
    IpcServer(util::UniqueFd listener, std::filesystem::path path, ConnectionLimits limits);
    void remove_socket_file();
    void accept_waiting(Clock::time_point now, std::vector<Arrival>& arrivals);
    std::optional<Arrival> finish_reading(RequestReader& reader, Clock::time_point now);
    void refuse(RequestReader& reader, const std::string& message);

    util::UniqueFd listener_;
    std::filesystem::path path_;
    ConnectionLimits limits_;
    std::deque<RequestReader> readers_;
    // Shared with the clients handed out, which may outlive the server (a
    // request still loading at shutdown, say); they then send what the
    // socket takes at once and no more.
    std::shared_ptr<ReplyQueue> replies_;
};

}  // namespace orvel::ipc
