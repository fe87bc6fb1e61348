/*
 * Converts a scaled image to the display server's pixel layout and keeps the result either in a
 * shared-memory mapping or in an ordinary vector. A non-null mapping_ marks the shared case, and
 * bytes and move_to_memory go by it. Moving an object hands the mapping over, so one object at a
 * time is responsible for unmapping it.
 */
#include "media/frame_pixels.hpp"

#include <new>
#include <utility>

#include "media/bgra.hpp"
#include "media/shared_memory.hpp"

namespace orvel::media {

Result<FramePixels> FramePixels::make(RgbaImage image, std::uint32_t width, std::uint32_t height, bool shared) {
    FramePixels frame;
    frame.width_ = width;
    frame.height_ = height;
    // The first factor is widened so that the product is computed in size_t: 65536 x 65536 pixels
    // would already wrap to 0 in 32 bits.
    const std::size_t size = std::size_t{width} * height * RgbaImage::kBytesPerPixel;
    if (shared) {
        if (auto shm = map_shared_memory(size)) {
            frame.segment_id_ = shm->id;
            frame.mapping_ = shm->mapping;
            frame.size_ = size;
            convert_band(image, width, RowBand{0, height}, {frame.mapping_, size});
            return frame;
        }
    }
    try {
        if (image.width == width && image.height == height && image.pixels.size() == size) {
            // The frame's own buffer becomes the held frame: no second copy.
            rgba_to_bgra(image.pixels);
            frame.pixels_ = std::move(image.pixels);
        } else {
            frame.pixels_.resize(size);
            convert_band(image, width, RowBand{0, height}, frame.pixels_);
        }
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory for a {}x{} animation frame", width, height);
    }
    return frame;
}

FramePixels::FramePixels(FramePixels&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      pixels_(std::move(other.pixels_)),
      segment_id_(std::exchange(other.segment_id_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FramePixels& FramePixels::operator=(FramePixels&& other) noexcept {
    // Without this test, assigning an object to itself would unmap the pixels it is about to take.
    if (this != &other) {
        release();
        width_ = other.width_;
        height_ = other.height_;
        pixels_ = std::move(other.pixels_);
        segment_id_ = std::exchange(other.segment_id_, -1);
        mapping_ = std::exchange(other.mapping_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FramePixels::~FramePixels() { release(); }

// Leaves pixels_ alone, which move_to_memory relies on: it fills the vector first and releases the
// mapping afterwards.
void FramePixels::release() {
    unmap_shared_memory(mapping_);
    mapping_ = nullptr;
    size_ = 0;
    segment_id_ = -1;
}

std::span<const std::uint8_t> FramePixels::bytes() const {
    if (mapping_ != nullptr) return {mapping_, size_};
    return pixels_;
}

Status FramePixels::move_to_memory() {
    if (mapping_ == nullptr) return {};
    try {
        // Copied before the mapping is released, so a failed allocation leaves the shared pixels
        // in place.
        pixels_.assign(mapping_, mapping_ + size_);
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory for a {}x{} animation frame", width_, height_);
    }
    release();
    return {};
}

}  // namespace orvel::media
