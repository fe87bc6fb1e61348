#pragma once

// Helpers for tests that talk over the real control socket: a private
// runtime directory, a thread that serves connections the way the daemon's
// loop does, and a raw peer for sending what no well-behaved client sends.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// Waits (bounded, so a broken test fails instead of hanging) for a
// connection and accepts it, as the daemon's loop does when the listening
// descriptor turns readable.
inline std::optional<ipc::IpcClient> accept_one(ipc::IpcServer& server) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        pollfd entry{server.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        auto accepted = server.accept();
        if (!accepted) {
            ADD_FAILURE() << "accept failed: " << accepted.error().report();
            return std::nullopt;
        }
        if (*accepted) return std::move(**accepted);
    }
    ADD_FAILURE() << "no connection arrived";
    return std::nullopt;
}

// Serves `connections` connections on a thread with `handler`, one after the
// other, and keeps each connection's outcome and the commands handled.
class ServingThread {
public:
    ServingThread(ipc::IpcServer& server, std::function<ipc::Response(const ipc::Command&)> handler,
                  int connections = 1)
        : handler_(std::move(handler)) {
        thread_ = std::thread([this, &server, connections] {
            for (int i = 0; i < connections; ++i) {
                auto client = accept_one(server);
                if (!client) return;
                auto outcome = client->serve([this](const ipc::Command& command) {
                    std::lock_guard lock(mutex_);
                    handled_.push_back(command);
                    return handler_(command);
                });
                std::lock_guard lock(mutex_);
                outcomes_.push_back(std::move(outcome));
            }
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
