#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "media/frame_pixels.hpp"
#include "media/frame_store.hpp"
#include "media/image.hpp"
#include "util/error.hpp"
#include "x11/bounding_box.hpp"
#include "x11/connection.hpp"
#include "x11/double_buffer.hpp"
#include "x11/screen_frame.hpp"
#include "x11/staging_segment.hpp"

namespace orvel::x11 {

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

    // Turns the renderer into one that draws a video's frames into a
    // single pixmap: the back pixmap is freed (a screen's worth of the
    // server's memory) and the front is filled with `source` (screen-sized,
    // the caller's), or black without one, so that frames drawn over parts
    // of the screen keep the rest as it was shown. A streamed frame is new
    // every time, so a second pixmap to swap in would only cost memory: a
    // frame that fits one PutImage request (a 1920x1080 one does with
    // BIG-REQUESTS) lands whole before the root repaints it. Nothing is
    // waited for.
    Status seed(const Connection& connection, std::optional<xcb_pixmap_t> source);
    // After seed: uploads `width` x `height` pixels in the server's layout
    // (rows of width * 4 bytes, no gaps) at (x, y), in PutImage bands;
    // present() repaints only the regions drawn since the last one. Fails
    // on a broken link or a region that does not lie within the screen.
    Status render_region(const Connection& connection, std::span<const std::uint8_t> pixels, std::uint32_t width,
                         std::uint32_t height, std::int32_t x, std::int32_t y);
    // The pixmap the last frame was drawn into.
    xcb_pixmap_t drawn() const { return single_ ? buffer_.front() : buffer_.back(); }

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
    // present() after seed: repaints the regions drawn, no swap.
    Status present_single(const Connection& connection);
    Status upload_tiles(const Connection& connection, const media::CompactFrames& frames,
                        std::span<const media::TileStep> steps, bool steady);
    // A staging segment for `steady_bytes` of tiles a frame (within
    // bounds), or PutImage from now on when none can be had.
    void prepare_staging(const Connection& connection, const media::TileGrid& grid, std::size_t steady_bytes);
    // Unpacks a run of neighbouring tiles of one row of tiles into `out` as
    // one image, and tells where it goes.
    Result<media::TileGrid::Rect> unpack_run(const media::CompactFrames& frames, std::span<const media::TileStep> run,
                                             std::span<std::uint8_t> out);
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
    // Drawing into the front alone (see seed), and whether the root names
    // it yet.
    bool single_ = false;
    bool single_published_ = false;
    std::optional<StagingSegment> staging_;
    std::optional<unsigned int> staging_mark_;
    std::vector<std::uint8_t> tile_buffer_;
    std::vector<std::uint8_t> run_buffer_;
    // What changed on screen since the published copy was last renewed.
    BoundingBox unpublished_;
    bool published_once_ = false;
};

}  // namespace orvel::x11
