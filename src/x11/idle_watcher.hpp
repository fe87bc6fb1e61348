#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <xcb/xcb.h>

#include "display/output.hpp"
#include "display/unseen.hpp"
#include "util/error.hpp"

namespace orvel::x11 {

class Connection;

using Unseen = display::Unseen;

// A window's rectangle in root coordinates, borders left out.
using WindowArea = display::Rect;

// Whether every one of `monitors` lies wholly inside one of `windows`; false
// when there is no monitor. A window may cover several monitors at once.
bool covers_every_monitor(std::span<const WindowArea> windows, std::span<const display::Output> monitors);

// Tells whether the wallpaper is out of sight: a screen saver runs, DPMS has
// blanked the display, or fullscreen windows cover every monitor. It knows
// nothing of what is shown; the caller decides what to stop. Selecting the
// events is per connection, so a new watcher is made for every connection.
// Holds no X resource: the selections end with the connection.
class IdleWatcher {
public:
    // DPMS sends no events, so a blanked display is only noticed by asking;
    // how often to ask when polls_display_power() says so.
    static constexpr std::chrono::seconds kDisplayPowerPollInterval{2};

    // Selects screen-saver notifications and property changes on the root,
    // keeping whatever this connection already selected there, and interns
    // the EWMH atoms. A server without the screen-saver or DPMS extension is
    // fine: that reason is then never reported. A few round trips.
    static Result<IdleWatcher> watch(const Connection& connection);

    // Whether `event` may change what check() answers: a screen-saver
    // notification, a change of the window manager's client list or current
    // desktop, or a change of state, place or mapping of a listed client.
    // Sends no request. Error events are never of interest.
    bool affected_by(const xcb_generic_event_t& event) const;

    // Why the wallpaper cannot be seen now, or nothing when it can. With no
    // monitors the whole screen counts as one. Also starts listening to the
    // clients that joined the window manager's list since the last call (and
    // stops for those that left it), so call it once at the start and again
    // whenever affected_by() accepts an event. Several round trips; a client
    // window that vanishes meanwhile only costs an error event, which the
    // caller drains with the rest.
    Result<std::optional<Unseen>> check(const Connection& connection, std::span<const display::Output> monitors);

    // Whether the server can blank the display by DPMS, in which case check()
    // must be asked again every kDisplayPowerPollInterval while it matters.
    bool polls_display_power() const { return display_power_capable_; }

private:
    IdleWatcher() = default;

    Status follow_clients(xcb_connection_t* link);
    Result<bool> screen_saver_active(xcb_connection_t* link) const;
    Result<bool> display_off(xcb_connection_t* link) const;
    Result<std::vector<WindowArea>> fullscreen_areas(xcb_connection_t* link) const;
    bool is_watched_client(xcb_window_t window) const;

    xcb_window_t root_ = XCB_NONE;
    std::optional<std::uint8_t> screen_saver_first_event_;
    bool display_power_capable_ = false;
    xcb_atom_t client_list_atom_ = XCB_NONE;
    xcb_atom_t current_desktop_atom_ = XCB_NONE;
    xcb_atom_t wm_state_atom_ = XCB_NONE;
    xcb_atom_t fullscreen_atom_ = XCB_NONE;
    xcb_atom_t hidden_atom_ = XCB_NONE;
    // The client windows we listen to, sorted: the window manager's list as
    // of the last check().
    std::vector<xcb_window_t> clients_;
};

}  // namespace orvel::x11
