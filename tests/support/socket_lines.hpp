#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/fd.hpp"

namespace orvel::testing {

// One connection to a Unix socket (the daemon's), read line by line: for
// subscriptions, whose connection stays open.
class SocketLines {
public:
    explicit SocketLines(const std::string& socket_path);
    bool connected() const { return connected_; }
    void send(const std::string& line);
    // The next line, or nothing once the peer closed or the time is up.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next line as JSON; null when there is none.
    nlohmann::json next_event(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    util::UniqueFd fd_;
    bool connected_ = false;
    std::string buffer_;
};

// The request line that subscribes to `kinds`.
std::string subscribe_line(const std::vector<std::string>& kinds);

}  // namespace orvel::testing
