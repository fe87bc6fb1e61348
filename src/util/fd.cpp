#include "util/fd.hpp"

#include <unistd.h>

namespace orvel::util {

void UniqueFd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close a descriptor another part of the program just got.
    if (old >= 0) ::close(old);
}

}  // namespace orvel::util
