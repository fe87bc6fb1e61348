#pragma once

// Who is at the other end of a Unix stream socket, as the kernel recorded
// it when the connection was made. Both ends of the control socket, and the
// daemon towards the window manager's socket, talk only to their own user:
// a socket's file mode says who may connect, not who listens, and it says
// nothing at all to root or on a file system that ignores modes.

#include <sys/types.h>

#include "util/error.hpp"

namespace orvel::ipc {

struct Peer {
    uid_t uid = 0;
    pid_t pid = 0;

    // Whether the peer runs as our effective user.
    bool is_us() const;
};

// The peer of the connected stream `fd` (SO_PEERCRED).
Result<Peer> peer_of(int fd);

// Fails unless the peer of `fd` is our own user: "{what} belongs to user {}
// (PID {}), not to user {}" (our number).
Status require_own_user(int fd, std::string_view what);

}  // namespace orvel::ipc
