#include "ipc/client.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/connection.hpp"
#include "ipc/peer.hpp"
#include "ipc/server.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {
namespace {

// Replies are read through a buffer of this size, as on the daemon's side.
constexpr std::size_t kReadChunk = 8192;

// A blocking connection to `path`, or the errno value of the failure.
std::expected<util::UniqueFd, int> connect_to(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    util::UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!stream) return std::unexpected(errno);
    if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::unexpected(errno);
    }
    return stream;
}

// The client's one bound: from connecting until the reply is in.
class ReplyWait {
public:
    ReplyWait(const std::filesystem::path& socket, std::chrono::milliseconds budget)
        : socket_(socket), budget_(budget), deadline_(std::chrono::steady_clock::now() + budget) {}

    // Waits until `fd` is ready for `events`; fails once the time is up.
    orvel::Status until_ready(int fd, short events) const {
        auto ready = util::wait_for_fd(fd, events, deadline_);
        if (!ready) return forward_error(ready);
        if (*ready) return {};
        return fail_with_cause(fmt::format("No reply from daemon at {}", socket_.string()),
                               fmt::format("Timed out after {} waiting for the daemon's reply", show_millis(budget_)));
    }

private:
    const std::filesystem::path& socket_;
    std::chrono::milliseconds budget_;
    std::chrono::steady_clock::time_point deadline_;
};

// MSG_NOSIGNAL: a daemon that hangs up must not kill the front end with
// SIGPIPE; the failure is reported like any other.
orvel::Status write_all(int fd, std::string_view text, const ReplyWait& wait) {
    while (!text.empty()) {
        if (auto ready = wait.until_ready(fd, POLLOUT); !ready) return ready;
        ssize_t written = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(errno_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// One line up to and including its line feed, or up to the end of the
// stream; bytes after the line feed are dropped.
Result<std::string> read_line(int fd, const ReplyWait& wait) {
    std::string line;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        if (auto ready = wait.until_ready(fd, POLLIN); !ready) return forward_error(ready);
        ssize_t count = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(errno_text(errno));
        }
        if (count == 0) return line;
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
        auto feed = bytes.find('\n');
        if (feed != std::string_view::npos) {
            line.append(bytes.substr(0, feed + 1));
            return line;
        }
        line.append(bytes);
    }
}

Result<util::UniqueFd> connect_daemon(const std::filesystem::path& path) {
    auto stream = connect_to(path);
    if (!stream) {
        return fail_with_cause(fmt::format("Failed to connect to daemon at {}", path.string()),
                               errno_text(stream.error()));
    }
    // Our request carries sources and URLs with their tokens, and we would
    // take its answer for the daemon's: another user's listener gets neither.
    if (auto ours = require_own_user(stream->get(), "the socket's listener"); !ours)
        return forward_error(ours, fmt::format("Refusing the daemon socket {}", path.string()));
    return std::move(*stream);
}

}  // namespace

Result<EventStream> subscribe(const std::vector<std::string>& kinds, std::chrono::milliseconds reply_timeout) {
    auto text = encode_command(commands::Subscribe{kinds});
    if (!text) return forward_error(text);
    text->push_back('\n');
    auto found = socket_path();
    if (!found) return forward_error(found);
    auto stream = connect_daemon(*found);
    if (!stream) return forward_error(stream);
    const ReplyWait wait(*found, reply_timeout);
    if (auto sent = write_all(stream->get(), *text, wait); !sent) return forward_error(sent);
    EventStream events(std::move(*stream));
    // The reply comes first; events may follow it in the same read.
    for (;;) {
        if (auto ready = wait.until_ready(events.fd(), POLLIN); !ready) return forward_error(ready);
        auto lines = events.read_available();
        if (!lines) return forward_error(lines, "Failed to parse response from daemon");
        if (lines->empty()) continue;
        auto response = decode_response(lines->front());
        if (!response) return forward_error(response, "Failed to parse response from daemon");
        if (!response->success) return fail("Subscription refused: {}", response->error.value_or("no reason given"));
        lines->erase(lines->begin());
        events.early_ = std::move(*lines);
        return events;
    }
}

Result<std::vector<std::string>> EventStream::read_available() {
    std::vector<std::string> lines = std::exchange(early_, {});
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        const ssize_t count = ::recv(stream_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return fail(errno_text(errno));
        }
        if (count == 0) {
            if (!lines.empty()) break;  // the end is told on the next call
            return fail("The daemon closed the subscription");
        }
        pending_.append(chunk.data(), static_cast<std::size_t>(count));
    }
    for (auto feed = pending_.find('\n'); feed != std::string::npos; feed = pending_.find('\n')) {
        lines.push_back(pending_.substr(0, feed));
        pending_.erase(0, feed + 1);
    }
    return lines;
}

Result<Response> send_command(const Command& command, std::chrono::milliseconds reply_timeout) {
    auto text = encode_command(command);
    if (!text) return forward_error(text);
    text->push_back('\n');

    auto found = socket_path();
    if (!found) return forward_error(found);
    const std::filesystem::path& path = *found;
    auto stream = connect_daemon(path);
    if (!stream) return forward_error(stream);

    const ReplyWait wait(path, reply_timeout);
    auto sent = write_all(stream->get(), *text, wait);
    auto line = read_line(stream->get(), wait);
    // The daemon answers an oversized request early and hangs up, which
    // breaks our write; its answer is still waiting to be read and says more
    // than the broken pipe does.
    if (!sent && (!line || line->empty())) return forward_error(sent);
    if (!line) return forward_error(line);

    auto response = decode_response(*line);
    if (!response) return forward_error(response, "Failed to parse response from daemon");
    return response;
}

Result<Response> send_command_blocking(const Command& command, std::chrono::milliseconds reply_timeout) {
    return send_command(command, reply_timeout);
}

bool is_daemon_running() {
    auto found = socket_path();
    // The directory is unsafe to use, so no daemon of ours can be there;
    // whatever is tried next reports why.
    if (!found) return false;
    const std::filesystem::path& path = *found;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    // Connected and closed at once: the daemon reads an empty connection and
    // ignores it.
    auto stream = connect_to(path);
    if (stream) return true;
    // Only a refusal proves that nobody listens. Other failures (a signal, a
    // full backlog, a file of another user) say nothing about a daemon of
    // ours, and removing a live daemon's socket would strand it.
    if (stream.error() == ECONNREFUSED) ::unlink(path.c_str());
    return false;
}

}  // namespace orvel::ipc
