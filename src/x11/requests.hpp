#pragma once

#include <optional>
#include <string_view>

#include <xcb/xcb.h>

#include "util/error.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {

// Small requests the connection's files share, each on a bare link.

// The error of a link that broke (xcb_connection_has_error).
Error link_error(xcb_connection_t* link);
// The error of a failed reply wait: the server's error reply if there was
// one, else whatever broke the link.
Error failed_reply(xcb_connection_t* link, const ErrorPtr& error);
// The atom of `name`; with `only_if_exists`, XCB_NONE when nobody made it.
Result<xcb_atom_t> intern_atom(xcb_connection_t* link, std::string_view name, bool only_if_exists);
// The single pixmap id a PIXMAP/32 property holds, if it holds one.
Result<std::optional<xcb_pixmap_t>> read_pixmap_property(xcb_connection_t* link, xcb_window_t window,
                                                         xcb_atom_t property);
// Waits until the server has handled everything sent so far.
bool round_trip(xcb_connection_t* link);

}  // namespace orvel::x11
