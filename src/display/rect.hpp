#pragma once

#include <cstdint>

namespace orvel::display {

// A rectangle of the screen in pixels, its top-left corner at x, y. The
// position is signed and 32-bit: outputs left of or above the origin have
// negative coordinates, and a Wayland compositor's layout is not bound to
// X11's 16 bits. Each display server's code converts, checked, to its own
// coordinate types.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace orvel::display
