#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// One screen-sized frame's pixels in a display server's layout (B, G, R, A
// per pixel, rows from the top; see bgra.hpp), made without a connection to
// the server, so that a worker thread can prepare frames while the
// connection's thread plays: in a shared-memory segment the server can be
// asked to read, or in memory. Move-only; the mapping goes when it does.
class FramePixels {
public:
    // Converts a frame scaled to width x height; an image of another size is
    // placed at the top-left corner, cropped and padded with opaque black.
    // With `shared` the pixels go into a new shared-memory segment (into
    // memory where none can be had) and the image's buffer is freed;
    // otherwise the image's own buffer is converted in place. Fails only
    // when memory runs out.
    static Result<FramePixels> make(RgbaImage image, std::uint32_t width, std::uint32_t height, bool shared);

    FramePixels(FramePixels&& other) noexcept;
    FramePixels& operator=(FramePixels&& other) noexcept;
    FramePixels(const FramePixels&) = delete;
    FramePixels& operator=(const FramePixels&) = delete;
    ~FramePixels();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::span<const std::uint8_t> bytes() const;
    // The system's name for the segment, or -1 when the pixels are in memory.
    int segment_id() const { return segment_id_; }

    // Moves shared pixels into memory, for a server that will not read them.
    // Fails only when memory runs out.
    Status move_to_memory();

private:
    FramePixels() = default;
    void release();

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> pixels_;  // when not in shared memory
    int segment_id_ = -1;
    std::uint8_t* mapping_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvel::media
