#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "media/frame_pixels.hpp"
#include "media/frame_store.hpp"
#include "media/image.hpp"
#include "util/error.hpp"
#include "x11/connection.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

// The two screen-sized pixmaps of an animation: frames are drawn into the
// hidden `back` one and then swapped in whole, so the root never shows a
// half-uploaded frame.
//
// Owns both pixmaps (and the third, once made) and frees them when
// destroyed (or on release()), on the link of the Connection they were made
// on, so it must go before that Connection. Move-only.
class DoubleBuffer {
public:
    // Two pixmaps of the root depth and the screen's size; `front` is the
    // first. The requests are not waited for, so a server-side failure (an
    // allocation refused) is not seen here; only exhausted ids or a link that
    // cannot take the requests fail.
    static Result<DoubleBuffer> create(const Connection& connection);

    // The pixmap the last present() showed (before any: the first created).
    xcb_pixmap_t front() const { return front_.get(); }
    // The hidden pixmap the next frame is uploaded into.
    xcb_pixmap_t back() const { return back_.get(); }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }

    void swap() { std::swap(front_, back_); }

    // A third pixmap of the same size, made on first use, for copies of the
    // front that others may read while the two go on changing.
    Result<xcb_pixmap_t> published(const Connection& connection);

    // Sends FreePixmap for every pixmap without waiting for or checking
    // anything; afterwards the buffer holds nothing. Safe on a dead link.
    void release();

private:
    DoubleBuffer() = default;

    OwnedPixmap front_;
    OwnedPixmap back_;
    OwnedPixmap published_;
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

// Whether frames may be prepared in shared memory for this connection: the
// server offers MIT-SHM (one round trip).
bool offers_shared_memory(const Connection& connection);

// This process's mapping of a shared-memory segment, unmapped when it goes.
struct UnmapSharedMemory {
    void operator()(std::uint8_t* mapping) const;
};
using SharedMapping = std::unique_ptr<std::uint8_t, UnmapSharedMemory>;

// A shared-memory segment the server reads tiles from, attached to one
// connection; it must go before that Connection. The server lets go of it
// before it is unmapped here. Move-only.
class StagingSegment {
public:
    // A segment of `size` bytes attached to the server (one round trip to
    // check the attachment); an error when either side refuses.
    static Result<StagingSegment> create(const Connection& connection, std::size_t size);

    std::span<std::uint8_t> bytes() { return {mapping_.get(), size_}; }
    std::uint32_t segment() const { return segment_.get(); }

private:
    StagingSegment() = default;

    std::size_t size_ = 0;
    SharedMapping mapping_;
    OwnedShmSegment segment_;
};

// The smallest rectangle around everything added since it was last taken.
class BoundingBox {
public:
    void add(const media::TileGrid::Rect& rect);
    std::optional<media::TileGrid::Rect> take() { return std::exchange(box_, std::nullopt); }

private:
    std::optional<media::TileGrid::Rect> box_;
};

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
    // server's layout (see media::FramePixels::make and adopt_frame). Fails
    // only when memory runs out.
    Result<ScreenFrame> prepare_frame(const Connection& connection, media::RgbaImage image);
    // Takes pixels prepared elsewhere: shared ones are attached to the
    // server (the first checked, one round trip); when it refuses, they are
    // moved into memory and every later frame takes PutImage. Fails when the
    // pixels do not have the buffer's size or memory runs out.
    Result<ScreenFrame> adopt_frame(const Connection& connection, media::FramePixels pixels);

    // Uploads a prepared frame into the back pixmap: one MIT-SHM request, or
    // PutImage bands straight from the frame's bytes. Nothing is waited for;
    // the connection's error when a request cannot be sent, or an error when
    // the frame does not have the buffer's size.
    Status render_frame(const Connection& connection, const ScreenFrame& frame);
    // The same for a plain RGBA frame of the buffer's size, converted band by
    // band as it is sent (see media::convert_band for other sizes).
    Status render_frame(const Connection& connection, const media::RgbaImage& frame);

    // Brings the back pixmap to frame `target` of `frames`, changing only
    // the tiles in which it differs from what it holds (see
    // media::plan_update): those the front pixmap has are copied on the
    // server, the rest are unpacked into a shared-memory staging segment
    // (PutImage per tile where that cannot be had) and uploaded. Only those
    // the front does not have are repainted by present(). Nothing is waited
    // for but the server's reading of the staging segment before it is
    // written again, which at any frame rate is long done; a frame larger
    // than the segment is uploaded in rounds. Fails on a broken link, a frame
    // of another size, or a damaged store.
    Status render_changes(const Connection& connection, const media::CompactFrames& frames, std::size_t target);

    // Swaps the pixmaps, makes the new front the root background and
    // repaints what changed on the root, then flushes. When frames are
    // published (the default) the front is also named in _XROOTPMAP_ID and
    // ESETROOT_PMAP_ID, which is what a compositor paints the background
    // from. Nothing is waited for; the first request that cannot be sent, or
    // a failed flush, gives the connection's error (the swap has happened).
    Status present(const Connection& connection);

    // Without a compositor nothing paints from _XROOTPMAP_ID but clients
    // that draw the background behind themselves, and each of them repaints
    // in full whenever it changes; then present() leaves the property alone
    // and publish_front() names a copy now and then.
    void set_publish_every_frame(bool every_frame) { publish_every_frame_ = every_frame; }
    bool publishes_every_frame() const { return publish_every_frame_; }
    // Copies the front frame into a pixmap kept for the purpose (made on
    // first use), as far as it changed since the last copy, and names it in
    // _XROOTPMAP_ID and ESETROOT_PMAP_ID: one request copies it, so a client
    // never reads half a frame. Nothing is waited for.
    Status publish_front(const Connection& connection);

    // Frees both pixmaps now (see DoubleBuffer::release).
    void release();

private:
    explicit AnimationRenderer(DoubleBuffer buffer) : buffer_(std::move(buffer)) {}

    // A whole frame was drawn: nothing is known of what the back holds.
    void mark_drawn_whole();
    Status upload_tiles(const Connection& connection, const media::CompactFrames& frames,
                        std::span<const media::TileStep> steps, bool steady);
    // A staging segment for `steady_bytes` of tiles a frame (within
    // bounds), or PutImage from now on when none can be had.
    void prepare_staging(const Connection& connection, const media::TileGrid& grid, std::size_t steady_bytes);
    // Unpacks a run of neighbouring tiles of one row of tiles into `out` as
    // one image, and tells where it goes.
    Result<media::TileGrid::Rect> unpack_run(const media::CompactFrames& frames,
                                             std::span<const media::TileStep> run, std::span<std::uint8_t> out);
    Status upload_run_shared(const Connection& connection, const media::CompactFrames& frames,
                             std::span<const media::TileStep> run, std::size_t& offset);
    Status upload_run_put_image(const Connection& connection, const media::CompactFrames& frames,
                                std::span<const media::TileStep> run);
    // Makes sure the server has read everything sent from the staging
    // segment, waiting for it when it has not.
    void wait_for_staging(const Connection& connection);

    DoubleBuffer buffer_;
    FrameUpload upload_ = FrameUpload::PutImage;
    bool segments_accepted_ = false;
    bool publish_every_frame_ = true;
    // The compact frames each pixmap holds; nothing when unknown (fresh, or
    // drawn whole).
    std::optional<std::size_t> front_frame_;
    std::optional<std::size_t> back_frame_;
    // What present() repaints: the whole root, or these rectangles.
    bool damage_whole_ = true;
    std::vector<media::TileGrid::Rect> damage_;
    std::optional<StagingSegment> staging_;
    std::optional<unsigned int> staging_mark_;
    std::vector<std::uint8_t> tile_buffer_;
    std::vector<std::uint8_t> run_buffer_;
    // What changed on screen since the published copy was last renewed.
    BoundingBox unpublished_;
    bool published_once_ = false;
};

}  // namespace orvel::x11
