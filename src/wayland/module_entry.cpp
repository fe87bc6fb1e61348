// The entry of the Wayland display module (see backend/display_module.hpp).

#include <type_traits>

#include "backend/display_module.hpp"
#include "wayland/connection.hpp"
#include "wayland/display.hpp"

#define ORVEL_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

ORVEL_MODULE_ENTRY bool orvel_display_reachable(const char* address) {
    return orvel::wayland::Connection::reachable(address);
}

ORVEL_MODULE_ENTRY void orvel_display_open(const char* address, orvel::backend::OpenedDisplay* opened) {
    auto display = orvel::wayland::WaylandDisplay::open(address);
    if (!display) {
        *opened = std::unexpected(std::move(display.error()));
        return;
    }
    *opened = std::unique_ptr<orvel::backend::Display>(std::move(*display));
}

// The names the executable looks the entries up by.
static_assert(std::is_same_v<decltype(&orvel_display_reachable), orvel::backend::ReachableEntry>);
static_assert(std::is_same_v<decltype(&orvel_display_open), orvel::backend::OpenEntry>);
