#pragma once

// Hyprland's event socket as a workspace source: one line per event,
// "NAME>>DATA". The compositor tells the workspace shown on the focused
// monitor, and which monitor has the focus, so the source keeps the focused
// monitor's name to say where each workspace shows. What each monitor shows
// when the source connects comes from the compositor's request socket
// beside it ("j/monitors"), since no event tells it until the user
// switches. When the connection is lost, read fails and the source is done
// with; a reconnection is a new source from connect.
//
// Owns its connection; used on the daemon's loop thread only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/stream.hpp"
#include "util/error.hpp"
#include "workspaces/source.hpp"

namespace orvel::workspaces {

class HyprlandSource final : public Source {
public:
    // As NivoSource's: a flood still leaves the loop's other sources their
    // turn, and what is left keeps the descriptor readable.
    static constexpr std::size_t kMostEventsPerRead = 64;
    // Longest event line taken, line feed not counted; a longer one ends
    // the connection.
    static constexpr std::size_t kMostLineBytes = std::size_t{1} << 16;
    // The request socket's answer about the monitors: at most this long,
    // and this many bytes.
    static constexpr std::chrono::milliseconds kRequestTimeout{1000};
    static constexpr std::size_t kMostReplyBytes = std::size_t{1} << 20;

    // Where the compositor of HYPRLAND_INSTANCE_SIGNATURE may listen, in
    // the order tried: under the runtime directory, then under /tmp where
    // older versions put it. None when the variable is unset, empty or no
    // plain file name.
    static std::vector<std::filesystem::path> socket_paths();

    // Connects to the first of socket_paths() whose listener is our own
    // user, and asks the request socket beside it which workspace each
    // monitor shows: the first read tells those (the focused monitor's
    // last), and a compositor that does not answer leaves only the events.
    // Fails with "Hyprland not running, its workspaces not followed" over
    // the reason, already logged at DEBUG.
    static Result<std::unique_ptr<HyprlandSource>> connect();

    std::string_view name() const override { return "hyprland"; }
    int fd() const override { return stream_.fd(); }
    // Takes the event lines that have arrived, up to kMostEventsPerRead:
    // "workspacev2>>ID,NAME" is a WorkspaceShown on the focused monitor
    // (without an output until one has been named), "focusedmon>>MONITOR,
    // WORKSPACE" one on that monitor, which has the focus from then on;
    // "monitoradded>>NAME" and "monitorremoved>>NAME" are OutputChanged.
    // Other events tell nothing. Errors are the connection's ("Connection
    // closed", a line that is no event, a failed read); changes read before
    // one are returned first.
    Result<std::vector<Change>> read() override;

private:
    explicit HyprlandSource(ipc::LineStream stream) : stream_(std::move(stream)) {}

    Result<std::optional<Change>> change_of(std::string_view line);
    // Asks the request socket `path` what every monitor shows, into
    // initial_ and focused_monitor_.
    Status ask_monitors(const std::filesystem::path& path);

    ipc::LineStream stream_;
    std::optional<std::string> focused_monitor_;
    // What the monitors showed on connecting, for the first read.
    std::vector<Change> initial_;
    // An error met after some changes, for the next read.
    std::optional<Error> lost_;
};

}  // namespace orvel::workspaces
