#pragma once

// What tells the daemon which workspace the user is looking at: the window
// manager's own socket, the desktop properties the display server keeps, a
// compositor's protocol. Each is one Source; the daemon polls the
// descriptors of those that have one, reads the others when the display
// reports that the desktop changed, and handles every Change the same way
// whichever source reported it.
//
// Ownership and threading: the daemon owns its sources and drops one whose
// link is lost (and makes a new one to reconnect); a source owns its
// descriptor. Every call comes from the daemon's loop thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "display/workspace.hpp"
#include "util/error.hpp"

namespace orvel::workspaces {

// A workspace is on screen now: on `output` when the source tells which,
// otherwise wherever the desktop shows it.
struct WorkspaceShown {
    display::Workspace workspace;
    std::optional<std::string> output;

    friend bool operator==(const WorkspaceShown&, const WorkspaceShown&) = default;
};

// The source saw an output come, change or go, by its name.
struct OutputChanged {
    enum class Action { Added, Changed, Removed };

    std::string name;
    Action action = Action::Changed;

    friend bool operator==(const OutputChanged&, const OutputChanged&) = default;
};

using Change = std::variant<WorkspaceShown, OutputChanged>;

class Source {
public:
    virtual ~Source();

    // Who tells, for the log: "nivo", "desktop".
    virtual std::string_view name() const = 0;
    // What the loop waits on for news (still the source's), or -1: the
    // source has none and is read when the display reports the desktop
    // changed.
    virtual int fd() const = 0;
    // What the source told since the last call, oldest first, without
    // blocking; nothing when it told nothing new. An error means the link
    // is lost and the source is done with.
    virtual Result<std::vector<Change>> read() = 0;
};

}  // namespace orvel::workspaces
