#include "ipc/server.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvel::ipc {
namespace {

static constexpr log::Target kLog{"orvel::ipc::server"};

// The socket's file name; clients find the daemon by it.
constexpr std::string_view kSocketFileName = "orvel.sock";
// Reads go through a buffer of this size, as on the client side.
constexpr std::size_t kReadChunk = 8192;

std::string show_millis(std::chrono::milliseconds span) {
    auto count = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(span.count(), 0));
    auto nanos = static_cast<std::uint32_t>(count % 1000) * 1'000'000;
    return config::format_duration(config::Duration{count / 1000, nanos});
}

// Writes all of `text` before `deadline`. The stream is non-blocking, so a
// peer that stops reading cannot hold the writer beyond it.
orvel::Status write_all(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds budget) {
    while (!text.empty()) {
        ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) return fail_with_cause("Failed to send response", errno_text(code));
        auto writable = util::wait_for_fd(fd, POLLOUT, deadline);
        if (!writable) return forward_error(writable, "Failed to send response");
        if (!*writable) return fail("Timed out after {} sending the response", show_millis(budget));
    }
    return {};
}

// A file at the socket path is a leftover: the daemon reaches the bind only
// after the PID check found no other daemon. lstat, not stat, so a dangling
// symbolic link is cleared as well.
orvel::Status remove_leftover(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (::unlink(path.c_str()) != 0) {
        return fail_with_cause(fmt::format("Failed to remove stale socket file {}", path.string()), errno_text(errno));
    }
    return {};
}

orvel::Status create_parent(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail_with_cause(fmt::format("Failed to create directory {}", path.parent_path().string()),
                               errno_text(error.value()));
    }
    return {};
}

Result<util::UniqueFd> listen_on(const std::filesystem::path& path) {
    std::string context = fmt::format("Failed to bind to {}", path.string());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof(address.sun_path)) {
        return fail_with_cause(context, fmt::format("the path is longer than the {} bytes a Unix socket address holds",
                                                    sizeof(address.sun_path) - 1));
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return fail_with_cause(context, errno_text(errno));
    // The file is created owner-only from the start; the chmod afterwards
    // alone would leave a moment in which other users could connect. The
    // daemon has a single thread, so the process-wide umask is not raced.
    mode_t previous_mask = ::umask(0177);
    int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int bind_errno = errno;
    ::umask(previous_mask);
    if (bound != 0) return fail_with_cause(context, errno_text(bind_errno));
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        int code = errno;
        ::unlink(native.c_str());
        return fail_with_cause(context, errno_text(code));
    }
    return listener;
}

}  // namespace

std::filesystem::path socket_path() { return util::runtime_dir() / kSocketFileName; }

// --- IpcClient --------------------------------------------------------------

IpcClient::IpcClient(util::UniqueFd stream, ConnectionLimits limits)
    : stream_(std::move(stream)), limits_(limits), request_deadline_(Clock::now() + limits.request_timeout) {}

Result<IpcClient::LineEnd> IpcClient::read_line(std::string& line) {
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        auto readable = util::wait_for_fd(stream_.get(), POLLIN, request_deadline_);
        if (!readable) return forward_error(readable, "Failed to read request");
        if (!*readable) return LineEnd::TimedOut;
        ssize_t count = ::read(stream_.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail_with_cause("Failed to read request", errno_text(errno));
        }
        if (count == 0) return LineEnd::EndOfStream;
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
        // Whatever follows the first line feed is never looked at.
        auto feed = bytes.find('\n');
        line.append(bytes.substr(0, feed == std::string_view::npos ? bytes.size() : feed + 1));
        std::size_t content = line.size() - (feed == std::string_view::npos ? 0 : 1);
        if (content > limits_.max_request_bytes) return LineEnd::TooLong;
        if (feed != std::string_view::npos) return LineEnd::Complete;
    }
}

void IpcClient::send_failure_now(const std::string& message) {
    // Best effort: the peer may be gone already, and the failure it would
    // have been told about is reported to the caller anyway.
    (void)send_response(Response::err(message));
}

Result<std::optional<Command>> IpcClient::read_command() {
    std::string line;
    auto end = read_line(line);
    if (!end) return forward_error(end);
    switch (*end) {
        case LineEnd::TimedOut: {
            std::string message = fmt::format("Timed out after {} waiting for the request",
                                              show_millis(limits_.request_timeout));
            send_failure_now(message);
            return fail(std::move(message));
        }
        case LineEnd::TooLong: {
            std::string message = fmt::format("Request longer than {} bytes", limits_.max_request_bytes);
            send_failure_now(message);
            return fail(std::move(message));
        }
        case LineEnd::EndOfStream:
            if (line.empty()) {
                kLog.debug("Client closed the connection without a request");
                return std::optional<Command>();
            }
            break;  // A last line without its line feed is still a request.
        case LineEnd::Complete: break;
    }
    auto command = decode_command(line);
    if (!command) return forward_error(command, "Failed to parse command");
    return std::optional<Command>(std::move(*command));
}

orvel::Status IpcClient::send_response(const Response& response) {
    std::string text = encode_response(response);
    text += '\n';
    return write_all(stream_.get(), text, Clock::now() + limits_.reply_timeout, limits_.reply_timeout);
}

orvel::Status IpcClient::serve(const std::function<Response(const Command&)>& handler) {
    auto command = read_command();
    if (!command) return forward_error(command);
    if (!*command) return {};
    return send_response(handler(**command));
}

// --- IpcServer --------------------------------------------------------------

IpcServer::IpcServer(util::UniqueFd listener, std::filesystem::path path, ConnectionLimits limits)
    : listener_(std::move(listener)), path_(std::move(path)), limits_(limits) {}

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
    if (this != &other) {
        remove_socket_file();
        listener_ = std::move(other.listener_);
        path_ = std::move(other.path_);
        limits_ = other.limits_;
    }
    return *this;
}

IpcServer::~IpcServer() { remove_socket_file(); }

void IpcServer::remove_socket_file() {
    // A moved-from server holds no socket and must leave the file alone.
    if (!listener_) return;
    listener_.reset();
    ::unlink(path_.c_str());
}

Result<IpcServer> IpcServer::bind(ConnectionLimits limits) {
    std::filesystem::path path = socket_path();
    if (auto removed = remove_leftover(path); !removed) return forward_error(removed);
    if (auto created = create_parent(path); !created) return forward_error(created);
    auto listener = listen_on(path);
    if (!listener) return forward_error(listener);
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return fail_with_cause(fmt::format("Failed to set permissions on {}", path.string()), errno_text(code));
    }
    return IpcServer(std::move(*listener), std::move(path), limits);
}

Result<std::optional<IpcClient>> IpcServer::accept() {
    for (;;) {
        int stream = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (stream >= 0) return std::optional<IpcClient>(IpcClient(util::UniqueFd(stream), limits_));
        int code = errno;
        if (code == EINTR) continue;
        // Nothing waiting, or the peer gave up before we got to it.
        if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) return std::optional<IpcClient>();
        return fail(errno_text(code));
    }
}

}  // namespace orvel::ipc
