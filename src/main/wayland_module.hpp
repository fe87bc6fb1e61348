#pragma once

// The Wayland display lives in a module of its own (orvel-wayland.so, see
// backend/display_module.hpp), loaded the first time the daemon asks for
// Wayland, so that no other command maps libwayland-client. It is looked
// for next to the executable (the build tree), then in the installed
// module directory relative to it.

#include <memory>
#include <string>

#include "backend/display.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// Whether a Wayland compositor answers at `socket` (empty: none does). An
// error when the module is needed and cannot be loaded.
Result<bool> wayland_reachable(const std::string& socket);

// Connects to the compositor at `socket` and makes the daemon's display
// there.
Result<std::unique_ptr<backend::Display>> open_wayland_display(const std::string& socket);

}  // namespace orvel::cli
