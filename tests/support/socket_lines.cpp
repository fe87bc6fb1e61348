/*
 * Talks to a Unix stream socket in lines. Received bytes collect in buffer_, from which next_line
 * cuts one line at a time and next_event parses it as JSON. A failed connect does not throw, so
 * callers ask connected() first.
 */
#include "support/socket_lines.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace orvel::testing {

SocketLines::SocketLines(const std::string& socket_path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// MSG_NOSIGNAL keeps a closed peer from killing the test with SIGPIPE.
void SocketLines::send(const std::string& line) { (void)!::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL); }

std::optional<std::string> SocketLines::next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is tried before the clock, so lines already received come out even with a
        // zero timeout. After a chunk "a\nb\nc", two calls return a and b, and c waits for its
        // newline.
        if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
            std::string line = buffer_.substr(0, feed);
            buffer_.erase(0, feed + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
        pollfd entry{fd_.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t count = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (count <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

nlohmann::json SocketLines::next_event(std::chrono::milliseconds timeout) {
    auto line = next_line(timeout);
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

std::string subscribe_line(const std::vector<std::string>& kinds) {
    return nlohmann::json{{"command", "subscribe"}, {"events", kinds}}.dump() + "\n";
}

}  // namespace orvel::testing
