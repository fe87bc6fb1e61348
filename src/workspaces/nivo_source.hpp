#pragma once

// The window manager nivo as a workspace source: one subscribed connection
// to its event socket, whose workspace and monitor events become Changes.
// When the connection is lost, read fails and the source is done with; a
// reconnection is a new source from connect.
//
// Owns its connection (see ipc::NivoIpcClient); used on the daemon's loop
// thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ipc/nivo_client.hpp"
#include "util/error.hpp"
#include "workspaces/source.hpp"

namespace orvel::workspaces {

class NivoSource final : public Source {
public:
    // The most event lines one read takes, so a window manager that floods
    // its socket still leaves the loop's other sources their turn; what is
    // left keeps the descriptor readable for the next turn.
    static constexpr std::size_t kMostEventsPerRead = 64;

    // Connects to the window manager and subscribes to its workspace and
    // monitor events, within `limits`. Fails with "nivo not running,
    // workspace integration disabled" or "Failed to subscribe to nivo
    // events" over the reason, each already logged at DEBUG, since a
    // desktop without nivo is the common case.
    static Result<std::unique_ptr<NivoSource>> connect(ipc::NivoLimits limits = {});

    std::string_view name() const override { return "nivo"; }
    int fd() const override { return client_.fd(); }
    // Takes the events that have arrived, up to kMostEventsPerRead. A
    // workspace event is a WorkspaceShown with the workspace's number and no
    // output; a monitor event with the action "added", "changed" or
    // "removed" an OutputChanged; any other event tells nothing. Errors are
    // the connection's ("Connection closed", a line that is no event, a
    // failed read); events read before one are returned first.
    Result<std::vector<Change>> read() override;

private:
    explicit NivoSource(ipc::NivoIpcClient client) : client_(std::move(client)) {}

    ipc::NivoIpcClient client_;
    // An error met after some events, for the next read.
    std::optional<Error> lost_;
};

}  // namespace orvel::workspaces
