#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <xcb/xcb.h>

#include "media/image.hpp"
#include "util/error.hpp"
#include "x11/connection.hpp"

namespace orvel::x11 {

// The two screen-sized pixmaps of an animation: frames are drawn into the
// hidden `back` one and then swapped in whole, so the root never shows a
// half-uploaded frame.
//
// Owns both pixmaps and frees them when destroyed (or on release()). It
// keeps the connection's link to do so and must therefore be destroyed or
// released before the Connection it was made on. Move-only.
class DoubleBuffer {
public:
    // Two pixmaps of the root depth and the screen's size; `front` is the
    // first. The requests are not waited for, so a server-side failure (an
    // allocation refused) is not seen here; only exhausted ids or a link that
    // cannot take the requests fail.
    static Result<DoubleBuffer> create(const Connection& connection);

    DoubleBuffer(DoubleBuffer&& other) noexcept;
    DoubleBuffer& operator=(DoubleBuffer&& other) noexcept;
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;
    ~DoubleBuffer();

    // The pixmap the last present() showed (before any: the first created).
    xcb_pixmap_t front() const { return front_; }
    // The hidden pixmap the next frame is uploaded into.
    xcb_pixmap_t back() const { return back_; }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }

    void swap() { std::swap(front_, back_); }

    // Sends FreePixmap for both without waiting for or checking anything;
    // afterwards the buffer holds nothing. Safe on a dead link.
    void release();

private:
    DoubleBuffer() = default;

    xcb_connection_t* link_ = nullptr;
    xcb_pixmap_t front_ = XCB_NONE;
    xcb_pixmap_t back_ = XCB_NONE;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
};

// How frames travel to the server.
enum class FrameUpload {
    // Core PutImage requests in bands that fit the request size limit: every
    // frame's bytes cross the connection each time it is shown.
    PutImage,
    // MIT-SHM: each frame lives in a shared-memory segment the server reads
    // directly, so showing it is one small request.
    SharedMemory,
};

// One screen-sized frame's pixels in the server's layout (B, G, R, A per
// pixel, rows from the top), made without the connection, so that a worker
// thread can prepare frames while the connection's thread plays: in a
// shared-memory segment the server can be asked to read, or in memory.
// Move-only; the mapping goes when it does.
class FramePixels {
public:
    // Converts a frame scaled to width x height; an image of another size is
    // placed at the top-left corner, cropped and padded with opaque black.
    // With `shared` the pixels go into a new shared-memory segment (into
    // memory where none can be had) and the image's buffer is freed;
    // otherwise the image's own buffer is converted in place. Fails only
    // when memory runs out.
    static Result<FramePixels> make(media::RgbaImage image, std::uint16_t width, std::uint16_t height, bool shared);

    FramePixels(FramePixels&& other) noexcept;
    FramePixels& operator=(FramePixels&& other) noexcept;
    FramePixels(const FramePixels&) = delete;
    FramePixels& operator=(const FramePixels&) = delete;
    ~FramePixels();

    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    std::span<const std::uint8_t> bytes() const;
    // The system's name for the segment, or -1 when the pixels are in memory.
    int segment_id() const { return segment_id_; }

private:
    friend class AnimationRenderer;
    FramePixels() = default;
    // Moves shared pixels into memory, for a server that will not read them.
    Status move_to_memory();
    void release();

    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::vector<std::uint8_t> pixels_;  // when not in shared memory
    int segment_id_ = -1;
    std::uint8_t* mapping_ = nullptr;
    std::size_t size_ = 0;
};

// One screen-sized frame ready to be shown on one connection: its pixels,
// and, when they are in shared memory, the server's attachment of them,
// which is let go when the frame is destroyed; so it too must go before
// that Connection. Made by AnimationRenderer. Move-only.
class ScreenFrame {
public:
    ScreenFrame(ScreenFrame&& other) noexcept;
    ScreenFrame& operator=(ScreenFrame&& other) noexcept;
    ScreenFrame(const ScreenFrame&) = delete;
    ScreenFrame& operator=(const ScreenFrame&) = delete;
    ~ScreenFrame();

    std::uint16_t width() const { return pixels_.width(); }
    std::uint16_t height() const { return pixels_.height(); }
    std::span<const std::uint8_t> bytes() const { return pixels_.bytes(); }
    FrameUpload upload() const { return segment_ != 0 ? FrameUpload::SharedMemory : FrameUpload::PutImage; }

private:
    friend class AnimationRenderer;
    explicit ScreenFrame(FramePixels pixels) : pixels_(std::move(pixels)) {}
    void release();

    FramePixels pixels_;
    xcb_connection_t* link_ = nullptr;  // when attached
    std::uint32_t segment_ = 0;         // the server's name for the attachment
};

// Whether frames may be prepared in shared memory for this connection: the
// server offers MIT-SHM (one round trip).
bool offers_shared_memory(const Connection& connection);

// Uploads animation frames into a DoubleBuffer and shows them. Knows nothing
// of timing or frame order. Used on the thread that owns the Connection;
// holds no reference to it beyond the buffer's and the frames' own (see
// there).
class AnimationRenderer {
public:
    // Creates the buffer. With `preferred` SharedMemory the frames prepared
    // later go into shared memory when the server offers MIT-SHM (asked here,
    // one round trip) and accepts the segments; any frame it does not accept
    // falls back to PutImage, as do all frames from then on.
    static Result<AnimationRenderer> create(const Connection& connection,
                                            FrameUpload preferred = FrameUpload::SharedMemory);

    const DoubleBuffer& buffer() const { return buffer_; }
    // How the next prepared frame will travel.
    FrameUpload upload() const { return upload_; }

    // Takes a frame the caller has scaled to the screen and keeps it in the
    // server's layout (see FramePixels::make and adopt_frame). Fails only
    // when memory runs out.
    Result<ScreenFrame> prepare_frame(const Connection& connection, media::RgbaImage image);
    // Takes pixels prepared elsewhere: shared ones are attached to the
    // server (the first checked, one round trip); when it refuses, they are
    // moved into memory and every later frame takes PutImage. Fails when the
    // pixels do not have the buffer's size or memory runs out.
    Result<ScreenFrame> adopt_frame(const Connection& connection, FramePixels pixels);

    // Uploads a prepared frame into the back pixmap: one MIT-SHM request, or
    // PutImage bands straight from the frame's bytes. Nothing is waited for;
    // the connection's error when a request cannot be sent, or an error when
    // the frame does not have the buffer's size.
    Status render_frame(const Connection& connection, const ScreenFrame& frame) const;
    // The same for a plain RGBA frame of the buffer's size, converted band by
    // band as it is sent (see convert_band for other sizes).
    Status render_frame(const Connection& connection, const media::RgbaImage& frame) const;

    // Swaps the pixmaps, names the new front in _XROOTPMAP_ID and
    // ESETROOT_PMAP_ID, makes it the root background, repaints the root and
    // flushes. Nothing is waited for; the first request that cannot be sent,
    // or a failed flush, gives the connection's error (the swap has happened).
    Status present(const Connection& connection);

    // Frees both pixmaps now (see DoubleBuffer::release).
    void release() { buffer_.release(); }

private:
    explicit AnimationRenderer(DoubleBuffer buffer) : buffer_(std::move(buffer)) {}

    DoubleBuffer buffer_;
    FrameUpload upload_ = FrameUpload::PutImage;
    bool segments_accepted_ = false;
};

// Rewrites RGBA pixels as the server's B, G, R, A, in place.
void rgba_to_server_layout(std::span<std::uint8_t> pixels);

}  // namespace orvel::x11
