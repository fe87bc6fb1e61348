#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "wayland/geometry.hpp"
#include "wayland/protocols.hpp"

namespace orvel::wayland {

// One wl_buffer over shared memory of its own: ARGB8888 pixels, which lie
// in memory as B, G, R, A bytes, rows `stride()` bytes apart. The
// compositor reads it from the present until it sends a release; until then
// it is `busy()` and must not be written.
class ShmBuffer {
public:
    ~ShmBuffer();
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;

    PixelSize size() const { return size_; }
    std::size_t stride() const { return static_cast<std::size_t>(size_.width) * 4; }
    // The pixels, borrowed for as long as the buffer lives.
    std::span<std::uint8_t> pixels() { return {pixels_, byte_count()}; }
    std::span<const std::uint8_t> pixels() const { return {pixels_, byte_count()}; }
    bool busy() const { return busy_; }
    // Whether the buffer holds the last frame presented through its pool,
    // so that only what changes need be drawn. False for a buffer made at a
    // new size: all of it must be drawn.
    bool holds_last_frame() const { return holds_last_frame_; }
    wl_buffer* proxy() const { return proxy_; }

    // Copies the rows of `area` (clipped to the buffer) from `source`, BGRA rows `source_stride`
    // bytes apart that begin at the area's top left pixel.
    // Fails, copying nothing, when `source` is too short for the area.
    Status write(PixelRect area, std::span<const std::uint8_t> source, std::size_t source_stride);
    // Paints `area` one colour, given as B, G, R, A.
    void fill(PixelRect area, std::array<std::uint8_t, 4> bgra);

private:
    friend class ShmBuffers;
    static const wl_buffer_listener listener;

    ShmBuffer(wl_buffer* proxy, std::uint8_t* pixels, PixelSize size);
    std::size_t byte_count() const { return stride() * size_.height; }
    // Copies `area` from `other`, a buffer of the same size.
    void copy_from(const ShmBuffer& other, PixelRect area);

    wl_buffer* proxy_;
    std::uint8_t* pixels_;  // a shared mapping of byte_count() bytes, unmapped with the buffer
    PixelSize size_;
    bool busy_ = false;
    bool holds_last_frame_ = false;
    // What frames presented from the other buffer changed since this one
    // last held the frame on screen: copied over before it is drawn again.
    std::vector<PixelRect> stale_;
};

// The buffers of one surface: at most two, so the compositor can show one
// while the other is drawn. Each is reused once the compositor releases
// it; a third is never made. Every buffer handed out holds the frame last
// presented (after a size change, the first one holds nothing), so a caller
// draws only what changes and damages only that.
//
// The pool must die before the connection whose wl_shm it was given.
class ShmBuffers {
public:
    // Borrows `shm` for the pool's lifetime.
    explicit ShmBuffers(wl_shm* shm) : shm_(shm) {}

    // The buffer to draw the next frame of `size` into, owned by the pool and
    // valid until the next acquire. nullptr while the compositor holds both:
    // wait for the connection to dispatch a release and ask again.
    Result<ShmBuffer*> acquire(PixelSize size);
    // Records that `buffer` went to the compositor with `damage` as all that
    // changed from the frame before.
    void presented(ShmBuffer& buffer, std::span<const PixelRect> damage);
    // How many buffers exist now.
    std::size_t allocated() const { return buffers_.size(); }
    // The buffer that holds the frame presented last; nullptr before the
    // first present and after a size change.
    const ShmBuffer* last_presented() const { return last_presented_; }
    // Lets go of every buffer but the one presented last, as far as the
    // compositor has released them: a picture that stays needs no second
    // buffer, and the next acquire makes one again, holding that frame.
    void release_spares();

    static constexpr std::size_t kMaxBuffers = 2;

private:
    Result<std::unique_ptr<ShmBuffer>> allocate(PixelSize size);
    // Brings `buffer` up to the last presented frame.
    void catch_up(ShmBuffer& buffer);

    wl_shm* shm_;
    std::vector<std::unique_ptr<ShmBuffer>> buffers_;
    ShmBuffer* last_presented_ = nullptr;
};

}  // namespace orvel::wayland
