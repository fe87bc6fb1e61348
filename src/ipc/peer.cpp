/*
 * Gates a connected socket on the kernel's record of its peer: the credentials come from one
 * getsockopt call, are wrapped in a Peer and compared with this process's effective user ID.
 */
#include "ipc/peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace orvel::ipc {

bool Peer::is_us() const { return uid == ::geteuid(); }

Result<Peer> peer_of(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return fail_with_cause("Failed to ask who is at the other end of the socket", errno_text(errno));
    return Peer{credentials.uid, credentials.pid};
}

Status require_own_user(int fd, std::string_view what) {
    auto peer = peer_of(fd);
    // Credentials that cannot be read are a failure, not a match.
    if (!peer) return forward_error(peer);
    if (peer->is_us()) return {};
    return fail("{} belongs to user {} (PID {}), not to user {}", what, peer->uid, peer->pid, ::geteuid());
}

}  // namespace orvel::ipc
