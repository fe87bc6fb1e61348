#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "media/image.hpp"
#include "wayland/background_surface.hpp"
#include "wayland/connection.hpp"

namespace orvel::testing {

// Drives `connection` as the daemon's loop would (flush, poll, dispatch)
// until `condition` holds or `timeout` passes; false on time-out or when the
// connection fails.
template <class Condition>
bool dispatch_until(wayland::Connection& connection, Condition condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!connection.flush()) return false;
        pollfd readable{.fd = connection.fd(), .events = POLLIN, .revents = 0};
        ::poll(&readable, 1, 20);
        if (!connection.dispatch()) return false;
    }
    return true;
}

// Takes the surface's events into `seen` until one of type Event comes.
template <class Event>
bool dispatch_until_event(wayland::Connection& connection, wayland::BackgroundSurface& surface,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    bool arrived = false;
    return dispatch_until(
        connection,
        [&] {
            for (const auto& event : surface.take_events()) arrived = arrived || std::holds_alternative<Event>(event);
            return arrived;
        },
        timeout);
}

// The number of pixels of `image` inside `area` (all of it when empty) that
// are not the colour `rgb`.
std::size_t pixels_not(const media::RgbaImage& image, std::array<std::uint8_t, 3> rgb, wayland::PixelRect area = {});

}  // namespace orvel::testing
