#pragma once

// The desktop the display server keeps (EWMH's current desktop and its name
// on X) as a workspace source. It has no descriptor of its own: the display
// reports that the desktop may have changed (backend::News), and read asks
// which workspace it shows. Window managers write those properties again on
// many occasions, so only a workspace other than the one reported last is a
// Change.
//
// Borrows the display, which must outlive the source; when the display is
// replaced (the server was lost and found), a new source is made for the new
// one, carrying over last_reported so the same workspace is not switched to
// twice. Used on the daemon's loop thread only.

#include <optional>
#include <string_view>
#include <vector>

#include "backend/display.hpp"
#include "display/workspace.hpp"
#include "util/error.hpp"
#include "workspaces/source.hpp"

namespace orvel::workspaces {

class DesktopSource final : public Source {
public:
    explicit DesktopSource(backend::Display& server, std::optional<display::Workspace> last_reported = std::nullopt)
        : server_(server), last_reported_(std::move(last_reported)) {}

    std::string_view name() const override { return "desktop"; }
    int fd() const override { return -1; }
    // A WorkspaceShown (without an output) when the desktop shows a workspace
    // other than the one reported last; nothing otherwise. A desktop that
    // cannot be read is logged at DEBUG and tells nothing: the link itself
    // is the display's to watch, so this never fails.
    Result<std::vector<Change>> read() override;

    const std::optional<display::Workspace>& last_reported() const { return last_reported_; }

private:
    backend::Display& server_;
    std::optional<display::Workspace> last_reported_;
};

}  // namespace orvel::workspaces
