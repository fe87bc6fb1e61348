#pragma once

#include <cstdint>
#include <span>

#include "display/output.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::x11 {

// One monitor's picture for the composite: the image is already scaled by the
// caller, normally to the monitor's size, and is placed with its top-left
// corner at the monitor's x and y.
struct MonitorWallpaper {
    display::Output monitor;
    media::RgbaImage image;
};

// Pastes one image per monitor into the single canvas that X11's one root
// window needs. Knows nothing of X: the canvas goes to
// Connection::set_wallpaper afterwards.
class Compositor {
public:
    Compositor(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

    // A compositor whose canvas is the bounding extent of `monitors` measured
    // from the root origin: the largest x + width by the largest y + height,
    // never below 0. Monitors left of or above the origin do not widen it.
    static Compositor for_monitors(std::span<const display::Output> monitors);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // A width x height canvas of opaque black with each image copied over it
    // in the order given, so a later entry wins where two overlap. Pixels are
    // copied whole, alpha included, with no blending; whatever falls outside
    // the canvas is dropped. Reads the wallpapers only. Fails only when the
    // canvas cannot be allocated.
    Result<media::RgbaImage> composite(std::span<const MonitorWallpaper> wallpapers) const;

private:
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace orvel::x11
