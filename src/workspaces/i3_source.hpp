#pragma once

// The IPC socket of i3, which sway speaks too, as a workspace source. It
// tells what EWMH cannot: each output's workspace by name and number. One
// connection asks which workspaces are visible (GET_WORKSPACES) and
// subscribes to the workspace and output events; when it is lost, read
// fails and the source is done with, and a reconnection is a new source
// from connect.
//
// Owns its connection; used on the daemon's loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "workspaces/source.hpp"

namespace orvel::workspaces {

// Bounds on the conversation; tests shrink them.
struct I3Limits {
    // For the whole handshake: both requests written and both replies read.
    std::chrono::milliseconds reply_timeout{2000};
    // For `i3 --get-socketpath`, which asks the X server.
    std::chrono::milliseconds socket_path_timeout{1000};
    // Longest message taken, header aside. A workspace event carries the
    // workspace's whole tree of windows, which stays far below this; a longer
    // one ends the connection, so a peer cannot make us buffer without end.
    std::size_t max_message_bytes = std::size_t{4} << 20;
};

class I3Source final : public Source {
public:
    // As NivoSource's: a flood still leaves the loop's other sources their
    // turn, and what is left keeps the descriptor readable.
    static constexpr std::size_t kMostEventsPerRead = 64;

    // Where the window manager listens: SWAYSOCK, else I3SOCK (empty values
    // count as unset), else, on an X display, what `i3 --get-socketpath`
    // prints (it reads the path i3 publishes on the root window). The second
    // member is who listens there, for the log: "sway" or "i3".
    struct Location {
        std::filesystem::path path;
        std::string speaker;
    };
    static Result<Location> locate(I3Limits limits = {});

    // Connects, learns the workspace each output shows and subscribes, all
    // within `limits.reply_timeout`. Fails with "i3 or sway not found,
    // their workspaces not followed" or "Failed to follow {speaker} at
    // {path}" over the reason, each already logged at DEBUG.
    static Result<std::unique_ptr<I3Source>> connect(I3Limits limits = {});

    std::string_view name() const override { return speaker_; }
    int fd() const override { return stream_.get(); }
    // First the workspaces visible when the source connected, one
    // WorkspaceShown per output, the focused one last; then what the events
    // tell, up to kMostEventsPerRead of them: a workspace event whose change
    // is "focus" is a WorkspaceShown with its number ("num", -1 for none),
    // name and output; an output event an OutputChanged without a name;
    // other events tell nothing. Errors are the connection's ("Connection
    // closed", a message that is not the protocol's, JSON that does not
    // parse, a failed read); changes read before one are returned first.
    Result<std::vector<Change>> read() override;

private:
    struct Message {
        std::uint32_t type = 0;
        std::string payload;
    };

    I3Source(util::UniqueFd stream, std::string speaker, I3Limits limits)
        : stream_(std::move(stream)), speaker_(std::move(speaker)), limits_(limits) {}

    Status handshake();
    // One whole message when one has arrived, without blocking; a part of
    // one is kept for the next call.
    Result<std::optional<Message>> take_message();
    Result<std::optional<Change>> change_of(const Message& message) const;

    util::UniqueFd stream_;
    std::string speaker_;
    I3Limits limits_;
    // The message being read: its header, then its payload.
    std::string partial_;
    std::vector<Change> initial_;
    // An error met after some changes, for the next read.
    std::optional<Error> lost_;
};

}  // namespace orvel::workspaces
