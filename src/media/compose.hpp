#pragma once

#include <cstdint>
#include <span>

#include "display/output.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// One output's picture for the canvas: the image is already scaled by the
// caller, normally to the output's size, and is placed with its top-left
// corner at the output's x and y.
struct OutputPicture {
    display::Output output;
    RgbaImage image;
};

// Pastes one image per output into a single canvas, which is what X11's one
// root window needs. Knows nothing of any display server: the canvas goes
// to one afterwards.
class Composer {
public:
    Composer(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

    // A composer whose canvas is the bounding extent of `outputs` measured
    // from the origin: the largest x + width by the largest y + height,
    // never below 0. Outputs left of or above the origin do not widen it.
    static Composer for_outputs(std::span<const display::Output> outputs);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // A width x height canvas of opaque black with each image copied over it
    // in the order given, so a later entry wins where two overlap. Pixels are
    // copied whole, alpha included, with no blending; whatever falls outside
    // the canvas is dropped. Reads the pictures only. Fails only when the
    // canvas cannot be allocated.
    Result<RgbaImage> composite(std::span<const OutputPicture> pictures) const;

private:
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace orvel::media
