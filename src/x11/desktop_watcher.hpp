#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <xcb/xcb.h>

#include "display/workspace.hpp"
#include "util/error.hpp"

namespace orvel::x11 {

class Connection;

// The outputs or the screen changed: RandR's screen, CRTC or output
// notification. A plug usually sends several in a row.
struct MonitorsChanged {
    friend bool operator==(const MonitorsChanged&, const MonitorsChanged&) = default;
};
// _NET_CURRENT_DESKTOP, _NET_NUMBER_OF_DESKTOPS or _NET_DESKTOP_NAMES was
// written; read the workspace with DesktopWatcher::current_workspace.
struct DesktopChanged {
    friend bool operator==(const DesktopChanged&, const DesktopChanged&) = default;
};
// Somebody wrote _XROOTPMAP_ID, this program included.
struct RootPixmapChanged {
    friend bool operator==(const RootPixmapChanged&, const RootPixmapChanged&) = default;
};
using DesktopEvent = std::variant<MonitorsChanged, DesktopChanged, RootPixmapChanged>;

// One CARDINAL property as the server returned it, for the checks that a
// window manager's value must pass before it is believed.
struct CardinalProperty {
    xcb_atom_t type = XCB_NONE;  // XCB_NONE when the property does not exist
    std::uint8_t format = 0;
    std::span<const std::uint32_t> values;
};

// The desktop index EWMH's _NET_CURRENT_DESKTOP names, when both it and
// _NET_NUMBER_OF_DESKTOPS are a single 32-bit CARDINAL and the index lies
// below the count; nothing otherwise (a missing count is tolerated, as some
// window managers set it late). Logs the reason at DEBUG.
std::optional<std::uint32_t> desktop_index(const CardinalProperty& current, const CardinalProperty& count);

// The neutral workspace, as EWMH's desktops tell it here.
using Workspace = display::Workspace;

// _NET_DESKTOP_NAMES' value split into names: each is ended by a NUL, the
// last one's terminator may be missing.
std::vector<std::string> split_desktop_names(std::string_view value);

// The workspace at desktop `index`, given every desktop's name in order
// (none when the window manager publishes no names).
Workspace workspace_at(std::uint32_t index, std::span<const std::string> names);

// Turns what the X server tells about the desktop into plain values: outputs
// plugged, moved or resized through RandR, the window manager's current
// desktop, and the root's wallpaper property. Selecting the events is
// per connection, so a new watcher is made for every connection. Holds no
// X resource: the selection ends with the connection.
class DesktopWatcher {
public:
    // Selects RandR screen, CRTC and output notifications (when the server
    // has RandR) and property changes on the root, and interns the EWMH
    // atoms. A few round trips.
    static Result<DesktopWatcher> watch(const Connection& connection);

    // What `event` means to us, or nothing for any other event.
    std::optional<DesktopEvent> translate(const xcb_generic_event_t& event) const;

    // The current desktop index, read from the root (two round trips);
    // nothing when the window manager publishes none or a malformed one.
    Result<std::optional<std::uint32_t>> current_desktop(const Connection& connection) const;
    // The current desktop as a workspace, its name included (three round
    // trips); nothing as for current_desktop.
    Result<std::optional<Workspace>> current_workspace(const Connection& connection) const;

private:
    DesktopWatcher() = default;

    std::optional<std::uint8_t> randr_first_event_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t current_desktop_atom_ = XCB_NONE;
    xcb_atom_t number_of_desktops_atom_ = XCB_NONE;
    xcb_atom_t desktop_names_atom_ = XCB_NONE;
    xcb_atom_t root_pixmap_atom_ = XCB_NONE;
};

}  // namespace orvel::x11
