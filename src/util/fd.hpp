#pragma once

#include <chrono>
#include <utility>

#include "util/error.hpp"

namespace orvel::util {

// Sole owner of one file descriptor: closes it when destroyed or reset.
// Moving hands the descriptor over; the moved-from owner holds none.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership of `fd`; a negative value means "none".
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the caller now owns it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes;
// false on time-out. Interrupted waits resume.
Result<bool> wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace orvel::util
