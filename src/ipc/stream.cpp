#include "ipc/stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace orvel::ipc {
namespace {

// Reads go through a buffer of this size.
constexpr std::size_t kReadChunk = 8192;
// How much of a line over the bound is kept for the error that names it.
constexpr std::size_t kKeptOfLongLine = 257;

}  // namespace

Result<bool> send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EAGAIN && code != EWOULDBLOCK) return fail(errno_text(code));
        auto writable = util::wait_for_fd(fd, POLLOUT, deadline);
        if (!writable) return forward_error(writable);
        if (!*writable) return false;
    }
    return true;
}

Result<util::UniqueFd> connect_unix_stream(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof(address.sun_path)) return fail(errno_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    util::UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!stream) return fail(errno_text(errno));
    for (;;) {
        if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return stream;
        if (errno != EINTR) return fail(errno_text(errno));
    }
}

// Takes bytes out of the socket up to and including the next line feed and
// leaves the rest there: peek first, then read exactly what belongs to the
// line.
Result<LineStream::End> LineStream::pull(std::string& line) {
    if (abandoned_) return End::EndOfStream;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        ssize_t peeked = ::recv(stream_.get(), chunk.data(), chunk.size(), MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0) {
            int code = errno;
            if (code == EINTR) continue;
            if (code == EAGAIN || code == EWOULDBLOCK) return End::Pending;
            return fail(errno_text(code));
        }
        if (peeked == 0) {
            line = std::exchange(partial_, std::string());
            return End::EndOfStream;
        }
        std::string_view bytes(chunk.data(), static_cast<std::size_t>(peeked));
        auto feed = bytes.find('\n');
        std::size_t content = partial_.size() + (feed == std::string_view::npos ? bytes.size() : feed);
        if (content > max_line_bytes_) {
            line = partial_.substr(0, kKeptOfLongLine);
            line.append(bytes.substr(0, kKeptOfLongLine - line.size()));
            abandon();
            return End::TooLong;
        }
        std::size_t wanted = feed == std::string_view::npos ? bytes.size() : feed + 1;
        ssize_t taken = ::recv(stream_.get(), chunk.data(), wanted, MSG_DONTWAIT);
        if (taken < 0) {
            int code = errno;
            if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK) continue;
            return fail(errno_text(code));
        }
        // We are the socket's only reader, so what was peeked is what is
        // read; a shorter read is simply looked at again on the next round.
        partial_.append(chunk.data(), static_cast<std::size_t>(taken));
        if (!partial_.empty() && partial_.back() == '\n') {
            line = std::exchange(partial_, std::string());
            return End::Complete;
        }
    }
}

void LineStream::abandon() {
    abandoned_ = true;
    std::string().swap(partial_);
    // Tell the peer at once; the descriptor itself stays ours until the
    // stream is dropped, and stays readable (end of stream) meanwhile.
    ::shutdown(stream_.get(), SHUT_RDWR);
}

}  // namespace orvel::ipc
