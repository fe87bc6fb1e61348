#pragma once

// The daemon's end of the control socket. The daemon's loop polls
// `IpcServer::fd()`, calls `accept()` when it is readable, and serves the
// connection to completion before it looks at anything else. Because the loop
// stops while a connection is served, every wait on a client is bounded:
// a client that stalls, trickles or sends without end is cut off and the
// loop carries on.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ipc/protocol.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

// Bounds on one connection. The defaults are what the daemon uses; tests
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
};

// $XDG_RUNTIME_DIR/orvel.sock, or /tmp/orvel.sock when the variable is unset,
// empty, relative or not UTF-8. Read afresh on every call.
std::filesystem::path socket_path();

// One accepted connection, which carries exactly one request and one reply.
// Owns the stream and closes it when destroyed.
class IpcClient {
public:
    // Takes ownership of `stream`; the request's time starts now.
    explicit IpcClient(util::UniqueFd stream, ConnectionLimits limits = {});

    // Reads the request line and decodes it.
    // - Empty: the peer closed before sending a byte (a liveness probe). Not
    //   an error; nothing is to be answered.
    // - A command: answer it with `send_response`.
    // - An error: the connection has failed; close it. A request that does
    //   not decode fails with "Failed to parse command" and gets no reply. A
    //   request that overruns the time or length bound has already been sent
    //   a failure reply carrying the error's message, so it still gets its
    //   one reply.
    Result<std::optional<Command>> read_command();

    // Writes the reply line. Fails on a write error or when the peer does not
    // take the reply within the reply bound.
    orvel::Status send_response(const Response& response);

    // The whole conversation: read, ask `handler`, reply. Empty connections
    // succeed without calling `handler`.
    orvel::Status serve(const std::function<Response(const Command&)>& handler);

    int fd() const { return stream_.get(); }

private:
    using Clock = std::chrono::steady_clock;

    // Outcome of reading one line within the request bounds.
    enum class LineEnd { Complete, EndOfStream, TimedOut, TooLong };
    Result<LineEnd> read_line(std::string& line);
    void send_failure_now(const std::string& message);

    util::UniqueFd stream_;
    ConnectionLimits limits_;
    Clock::time_point request_deadline_;
};

// The listening socket. Removes its socket file when destroyed.
class IpcServer {
public:
    static std::filesystem::path socket_path() { return ipc::socket_path(); }

    // Binds `socket_path()`: removes a leftover file there, creates the
    // parent directories, listens, and restricts the socket file to its owner
    // (0600). The listening socket is non-blocking and close-on-exec.
    static Result<IpcServer> bind(ConnectionLimits limits = {});

    IpcServer(IpcServer&&) noexcept = default;
    IpcServer& operator=(IpcServer&&) noexcept;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
    ~IpcServer();

    // The listening descriptor for the daemon's poll (readable: a connection
    // is waiting). Still owned by the server.
    int fd() const { return listener_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Never blocks. Empty when no connection is waiting.
    Result<std::optional<IpcClient>> accept();

private:
    IpcServer(util::UniqueFd listener, std::filesystem::path path, ConnectionLimits limits);
    void remove_socket_file();

    util::UniqueFd listener_;
    std::filesystem::path path_;
    ConnectionLimits limits_;
};

}  // namespace orvel::ipc
