#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <xcb/xcb.h>

#include "util/error.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {

// Small requests the X module's files share, each on a bare link.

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

// The link's error, if it broke.
Status check_link(xcb_connection_t* link);
// A new resource id; an error on a broken link or when the ids run out.
Result<std::uint32_t> generate_id(xcb_connection_t* link);
// Attaches segment `id` to the server under a new name, checked (one round
// trip) unless `trusted`; nothing when the server refuses it.
std::optional<std::uint32_t> attach_segment(xcb_connection_t* link, int id, bool trusted);

}  // namespace orvel::x11
