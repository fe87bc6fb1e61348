#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "media/frame_pixels.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

// How frames travel to the server.
enum class FrameUpload {
    // Core PutImage requests in bands that fit the request size limit: every
    // frame's bytes cross the connection each time it is shown.
    PutImage,
    // MIT-SHM: each frame lives in a shared-memory segment the server reads
    // directly, so showing it is one small request.
    SharedMemory,
};

// One screen-sized frame ready to be shown on one connection: its pixels,
// and, when they are in shared memory, the server's attachment of them,
// which is let go when the frame is destroyed (before the pixels are
// unmapped); so it too must go before that Connection. Made by
// AnimationRenderer. Move-only.
class ScreenFrame {
public:
    // Made only at its buffer's size, which fits X11's 16 bits.
    std::uint16_t width() const { return static_cast<std::uint16_t>(pixels_.width()); }
    std::uint16_t height() const { return static_cast<std::uint16_t>(pixels_.height()); }
    std::span<const std::uint8_t> bytes() const { return pixels_.bytes(); }
    FrameUpload upload() const { return segment_ ? FrameUpload::SharedMemory : FrameUpload::PutImage; }

private:
    friend class AnimationRenderer;
    explicit ScreenFrame(media::FramePixels pixels) : pixels_(std::move(pixels)) {}

    media::FramePixels pixels_;
    OwnedShmSegment segment_;  // when attached
};

}  // namespace orvel::x11
