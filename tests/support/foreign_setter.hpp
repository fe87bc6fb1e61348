#pragma once

#include <string>

#include "support/image_fixtures.hpp"
#include "util/error.hpp"

namespace orvel::testing {

// Sets the root background the way the old setter scripts still found on
// many desktops do: a pixmap of its own filled with `colour`, published in
// _XROOTPMAP_ID and ESETROOT_PMAP_ID and made the root's background, kept
// alive after this connection closes (RetainPermanent). With
// `kill_previous_owner` it first kills the client that owns the pixmap
// ESETROOT_PMAP_ID names, as such setters do to free the old picture.
Status set_background_like_an_old_setter(const std::string& display, Rgba colour, bool kill_previous_owner);

}  // namespace orvel::testing
