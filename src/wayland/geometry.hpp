#pragma once

#include <algorithm>
#include <cstdint>

namespace orvel::wayland {

// A size in buffer pixels.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const PixelSize&) const = default;
};

// A rectangle in buffer pixels.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PixelRect&) const = default;
};

// The part of `rect` inside a buffer of `size` (empty when none is).
inline PixelRect clip(PixelRect rect, PixelSize size) {
    if (rect.x >= size.width || rect.y >= size.height) return {};
    return {rect.x, rect.y, std::min(rect.width, size.width - rect.x), std::min(rect.height, size.height - rect.y)};
}

// The smallest rectangle holding both (either may be empty).
inline PixelRect bounding(PixelRect a, PixelRect b) {
    if (a.width == 0 || a.height == 0) return b;
    if (b.width == 0 || b.height == 0) return a;
    const std::uint32_t left = std::min(a.x, b.x);
    const std::uint32_t top = std::min(a.y, b.y);
    const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
    const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

}  // namespace orvel::wayland
