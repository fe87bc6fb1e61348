#pragma once

// Helpers for tests that talk over the real control socket: a private
// runtime directory, a thread that serves connections the way the daemon's
// loop does, and a raw peer for sending what no well-behaved client sends.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/server.hpp"
#include "support/process.hpp"
#include "util/fd.hpp"

namespace orvel::ipc_tests {

// Sets or unsets one environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        apply(value);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

// XDG_RUNTIME_DIR points two levels below a fresh temporary directory that
// does not exist yet, so binding has to create it.
class RuntimeDirTest : public ::testing::Test {
protected:
    std::filesystem::path runtime_dir() const { return std::filesystem::path(dir_.path()) / "run" / "user"; }
    std::filesystem::path socket() const { return runtime_dir() / "orvel.sock"; }

    orvel::testing::TempDir dir_;
    EnvOverride runtime_{"XDG_RUNTIME_DIR", runtime_dir().string()};
};

// Waits for the server's descriptors as the daemon's loop does (bounded,
// so a broken test fails instead of hanging) and lets it take one step.
inline std::vector<ipc::Arrival> step(ipc::IpcServer& server,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    std::vector<pollfd> fds;
    server.add_poll_fds(fds);
    auto timeout = wait;
    if (auto due = server.next_deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        timeout = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    return server.advance(std::chrono::steady_clock::now());
}

// Steps the server until a connection's reading ends.
inline std::optional<ipc::Arrival> next_arrival(ipc::IpcServer& server) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        auto arrivals = step(server);
        if (arrivals.empty()) continue;
        EXPECT_EQ(arrivals.size(), 1u) << "more connections ended than the test made";
        return std::move(arrivals.front());
    }
    ADD_FAILURE() << "no connection ended";
    return std::nullopt;
}

// Serves on a thread with `handler` the way the daemon's loop does, until
// `connections` connections have ended and every reply is out (or given
// up), and keeps each connection's outcome and the commands handled.
class ServingThread {
public:
    ServingThread(ipc::IpcServer& server, std::function<ipc::Response(const ipc::Command&)> handler,
                  int connections = 1)
        : handler_(std::move(handler)) {
        thread_ = std::thread([this, &server, connections] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                if (static_cast<int>(outcomes_.size()) >= connections && server.writing_count() == 0) return;
                for (auto& arrival : step(server)) take(std::move(arrival));
            }
            ADD_FAILURE() << "the serving thread ran out of time";
        });
    }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    ~ServingThread() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // Valid after `join`.
    const std::vector<orvel::Status>& outcomes() const { return outcomes_; }
    const std::vector<ipc::Command>& handled() const { return handled_; }

private:
    void take(ipc::Arrival arrival) {
        std::lock_guard lock(mutex_);
        if (!arrival) {
            outcomes_.push_back(std::unexpected(arrival.error()));
            return;
        }
        if (!*arrival) {
            outcomes_.push_back({});
            return;
        }
        handled_.push_back((*arrival)->command);
        outcomes_.push_back((*arrival)->client.send_response(handler_((*arrival)->command)));
    }

    std::function<ipc::Response(const ipc::Command&)> handler_;
    std::mutex mutex_;
    std::vector<orvel::Status> outcomes_;
    std::vector<ipc::Command> handled_;
    std::thread thread_;
};

inline util::UniqueFd raw_connect(const std::filesystem::path& path) {
    util::UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect to " << path << ": " << std::strerror(errno);
        return {};
    }
    return stream;
}

// False once the peer stops taking bytes (it hung up).
inline bool raw_send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Everything the peer sends until it closes. A reset after the reply (the
// daemon closed with our extra bytes unread) ends the reading like a close.
inline std::string raw_read_all(int fd) {
    std::string received;
    char chunk[4096];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof(chunk));
        if (count <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(count));
    }
}

// Everything up to and including the first line feed (or the end).
inline std::string raw_read_line(int fd) {
    std::string received;
    char byte = 0;
    while (::read(fd, &byte, 1) == 1) {
        received.push_back(byte);
        if (byte == '\n') break;
    }
    return received;
}

// A listening socket at a path, for playing a daemon that answers as the
// test says rather than as the real one does.
class RawListener {
public:
    explicit RawListener(const std::filesystem::path& path)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        std::filesystem::create_directories(path.parent_path());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            ADD_FAILURE() << "listen on " << path << ": " << std::strerror(errno);
    }

    // The next connection, waited for within a bound.
    util::UniqueFd accept() {
        pollfd entry{listener_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 10'000) <= 0) {
            ADD_FAILURE() << "no connection arrived";
            return {};
        }
        return util::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    util::UniqueFd listener_;
};

// A socket file nobody listens on: what a daemon killed outright leaves.
inline void make_stale_socket(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
}

}  // namespace orvel::ipc_tests
