#pragma once

// A display server whose client library only some runs need is built as a
// module the executable loads at run time (the Wayland display: every
// command would otherwise map libwayland-client and libffi at start). The
// module exports these two functions by their C names and nothing else the
// executable looks up; everything of ours it uses (the log, errors, media,
// this interface) it leaves undefined, to be bound to the executable's own
// copy when it is loaded, so that there is one logger and one set of
// globals in the process.
//
// Both are called on the daemon's loop thread. The module and the
// executable come from one build and are installed together; the types
// below cross between them by their C++ layout.

#include <memory>

#include "backend/display.hpp"
#include "util/error.hpp"

namespace orvel::backend {

using OpenedDisplay = Result<std::unique_ptr<Display>>;

// Whether a display server answers at `address` (for Wayland, a socket name
// under XDG_RUNTIME_DIR or an absolute path), asking nothing of it.
using ReachableEntry = bool (*)(const char* address);
inline constexpr const char* kReachableEntry = "orvel_display_reachable";

// Opens the display at `address` into `*opened`: the display, or why not.
using OpenEntry = void (*)(const char* address, OpenedDisplay* opened);
inline constexpr const char* kOpenEntry = "orvel_display_open";

}  // namespace orvel::backend
