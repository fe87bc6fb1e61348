#include "util/fd.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace orvel::util {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close a descriptor another part of the program just got.
    if (old >= 0) ::close(old);
}

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never wakes
// just short of it; zero once it has passed.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

}  // namespace

Result<bool> wait_for_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int timeout = millis_until(deadline);
        if (timeout == 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return fail(errno_text(errno));
    }
}

}  // namespace orvel::util
