#pragma once

// Helpers for tests that talk over the real control socket: a private
// runtime directory, a thread that serves connections the way the daemon's
// loop does, and a raw peer for sending what no well-behaved client sends.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <stdexcept>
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
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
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

    // Creates the runtime directory and lets every user reach and write it,
    // as a shared /tmp does.
    void share_runtime_dir() const {
        std::filesystem::create_directories(runtime_dir());
        using std::filesystem::perms;
        for (auto dir = runtime_dir(); dir != std::filesystem::path(dir_.path()).parent_path(); dir = dir.parent_path())
            std::filesystem::permissions(dir, perms::all);
    }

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

// The unprivileged user tests act as when they need another user than the
// one running them (root: switching users needs it).
inline constexpr uid_t kNobody = 65534;

// In a forked child: becomes `kNobody` for good, or ends the child.
inline void become_nobody_or_exit() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(111);
}

inline sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// A listener of another user at `path` (whose directory that user may write
// to): a child process that became `kNobody` binds it and accepts, holding
// every connection open, until the object is destroyed.
class ForeignListener {
public:
    explicit ForeignListener(const std::filesystem::path& path) {
        int ready[2] = {-1, -1};
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            become_nobody_or_exit();
            const sockaddr_un address = unix_address(path);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(listener, 8) != 0)
                ::_exit(112);
            (void)!::write(ready[1], "r", 1);
            for (;;) (void)::accept(listener, nullptr, nullptr);
        }
        ::close(ready[1]);
        char byte = 0;
        pollfd entry{ready[0], POLLIN, 0};
        const bool listening = ::poll(&entry, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!listening) ADD_FAILURE() << "the other user's listener did not start at " << path;
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    ~ForeignListener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Connects to `path` as `kNobody` from a child process, sends `request` and
// returns everything that came back before the other end closed. Blocks
// (within a bound) until the child is done, so something else must serve.
inline std::string exchange_as_nobody(const std::filesystem::path& path, const std::string& request) {
    int result[2] = {-1, -1};
    if (::pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        become_nobody_or_exit();
        const sockaddr_un address = unix_address(path);
        const int stream = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(stream, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(113);
        (void)!::send(stream, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        pollfd entry{stream, POLLIN, 0};
        while (::poll(&entry, 1, 10'000) == 1) {
            const ssize_t count = ::read(stream, chunk, sizeof chunk);
            if (count <= 0) break;
            (void)!::write(result[1], chunk, static_cast<std::size_t>(count));
        }
        ::_exit(0);
    }
    ::close(result[1]);
    std::string received = raw_read_all(result[0]);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client failed: " << status;
    return received;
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
