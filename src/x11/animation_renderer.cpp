/*
 * Turns decoded pixels into X requests that fill an off-screen pixmap, then makes that pixmap the
 * root's background and repaints what changed. A caller draws into the back buffer with one of the
 * render methods and then calls present(), which swaps the buffers; after seed() there is only the
 * front, and regions are drawn straight into it. The drawing methods leave notes for present() and
 * publish_front(): which compact frame each pixmap holds, what to repaint, and what the published
 * copy lacks. Pixels travel through shared memory where the server takes it and otherwise by
 * PutImage, and once a renderer has dropped to PutImage it stays there.
 */
#include "x11/animation_renderer.hpp"

#include <algorithm>

#include <xcb/shm.h>

#include "media/bgra.hpp"
#include "util/log.hpp"
#include "x11/requests.hpp"
#include "x11/row_upload.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::animation"};

// The staging segment is sized for the largest change of a steady frame
// within these bounds; a whole frame at 4K would take 33 MB more.
constexpr std::size_t kMinStagingBytes = std::size_t{1} << 20;
// The first whole frame does not count as steady, so it asks only for the lower bound: 3840x2160
// at 4 bytes a pixel is 33,177,600 bytes and needs at least 32 rounds through a segment of 1 MiB.
constexpr std::size_t kMaxStagingBytes = std::size_t{8} << 20;

// The 16-bit setup value on purpose, as for every upload: the bands are
// sized without BIG-REQUESTS.
std::uint32_t max_request_length(xcb_connection_t* link) { return xcb_get_setup(link)->maximum_request_length; }

// The most pixel bytes one PutImage request can carry (28 bytes are its
// header); a tile always fits.
std::size_t max_put_image_bytes(xcb_connection_t* link) { return std::size_t{max_request_length(link)} * 4 - 28; }

// `rows` points at the band's own first row, not at the image's, and the rows must follow each
// other without gaps. The band is drawn at x 0 and spans `width`.
Status put_band(const Connection& connection, xcb_pixmap_t target, std::uint16_t width, media::RowBand band,
                const std::uint8_t* rows) {
    xcb_connection_t* link = connection.xcb();
    // With a request limit of 65535 units the payload is at most 65535 * 4 - 28 = 262,112 bytes.
    // At 1920 pixels a row takes 7680 bytes, so 34 rows (261,120 bytes) fit and 35 do not.
    const std::size_t length = std::size_t{band.rows} * width * media::RgbaImage::kBytesPerPixel;
    xcb_put_image(link, XCB_IMAGE_FORMAT_Z_PIXMAP, target, connection.gc(), width,
                  static_cast<std::uint16_t>(band.rows), 0, static_cast<std::int16_t>(band.y), 0,
                  connection.root_depth(), static_cast<std::uint32_t>(length), rows);
    return check_link(link);
}

// Repaints runs of tiles as few rectangles: neighbours in one row of tiles
// become one.
std::vector<media::TileGrid::Rect> merge_rows(const media::TileGrid& grid, std::span<const std::uint32_t> tiles) {
    std::vector<media::TileGrid::Rect> rects;
    std::optional<std::uint32_t> last;
    for (const std::uint32_t tile : tiles) {
        const media::TileGrid::Rect rect = grid.rect(tile);
        // The index alone is not enough, since the last tile of one row and the first of the next
        // are also consecutive. With 10 columns, tiles 8, 9 and 10 give two rectangles: 8 and 9
        // join, while 10 % 10 == 0 starts a new one. Tiles out of order are still covered, just in
        // more rectangles.
        if (last && *last + 1 == tile && tile % grid.columns() != 0)
            rects.back().width += rect.width;
        else
            rects.push_back(rect);
        last = tile;
    }
    return rects;
}

}  // namespace

Result<AnimationRenderer> AnimationRenderer::create(const Connection& connection, FrameUpload preferred) {
    auto buffer = DoubleBuffer::create(connection);
    if (!buffer) return forward_error(buffer);
    AnimationRenderer renderer(std::move(*buffer));
    // upload_ starts out as PutImage, so a server without MIT-SHM is no error here, and it is not
    // even asked when the caller prefers PutImage.
    if (preferred == FrameUpload::SharedMemory && offers_shared_memory(connection))
        renderer.upload_ = FrameUpload::SharedMemory;
    kLog.debug("Animation frames are uploaded with {}",
               renderer.upload_ == FrameUpload::SharedMemory ? "MIT-SHM" : "PutImage");
    return renderer;
}

// The last argument follows upload_ as it stands now: after adopt_frame has met a refusal, later
// frames are no longer asked for in shared memory.
Result<ScreenFrame> AnimationRenderer::prepare_frame(const Connection& connection, media::RgbaImage image) {
    auto pixels = media::FramePixels::make(std::move(image), buffer_.width(), buffer_.height(),
                                           upload_ == FrameUpload::SharedMemory);
    if (!pixels) return forward_error(pixels);
    return adopt_frame(connection, std::move(*pixels));
}

Result<ScreenFrame> AnimationRenderer::adopt_frame(const Connection& connection, media::FramePixels pixels) {
    if (pixels.width() != buffer_.width() || pixels.height() != buffer_.height())
        return fail("The frame is {}x{} but the screen is {}x{}", pixels.width(), pixels.height(), buffer_.width(),
                    buffer_.height());
    if (pixels.segment_id() >= 0 && upload_ == FrameUpload::SharedMemory) {
        xcb_connection_t* link = connection.xcb();
        // The first segment is checked: a server on another machine, or one
        // that may not read our segments, refuses it and the frames take the
        // PutImage path. One that took it takes the rest, so frames that
        // arrive during playback cost no round trip.
        if (auto segment = attach_segment(link, pixels.segment_id(), segments_accepted_)) {
            segments_accepted_ = true;
            // The segment was attached by its id before the pixels are moved away. From here the
            // frame carries both the pixels and the attachment, together with the link it was made
            // on, which render_frame compares before using it.
            ScreenFrame frame(std::move(pixels));
            frame.segment_ = OwnedShmSegment(link, *segment);
            return frame;
        }
        kLog.debug("The X server did not accept a shared-memory frame; using PutImage");
        // Nothing sets this back, so the refusal also decides for later frames and for the tiles
        // of render_changes.
        upload_ = FrameUpload::PutImage;
    }
    // Reached by frames that were never shared as well as by shared ones the server refused or
    // that arrive after the switch to PutImage.
    if (auto moved = pixels.move_to_memory(); !moved) return std::unexpected(std::move(moved.error()));
    return ScreenFrame(std::move(pixels));
}

Status AnimationRenderer::render_frame(const Connection& connection, const ScreenFrame& frame) {
    // Done ahead of the size check, so even a refused frame makes the renderer forget what the
    // back held. That costs the next render_changes some work but cannot make it build on wrong
    // contents.
    mark_drawn_whole();
    if (frame.width() != buffer_.width() || frame.height() != buffer_.height())
        return fail("The frame is {}x{} but the screen is {}x{}", frame.width(), frame.height(), buffer_.width(),
                    buffer_.height());
    xcb_connection_t* link = connection.xcb();
    // A segment's id means something only on the connection that attached it. A frame from another
    // link is sent from its bytes instead.
    if (frame.upload() == FrameUpload::SharedMemory && frame.segment_.link() == link) {
        // The server reads the segment when it gets to this request, not during the call, so the
        // frame's pixels must not be rewritten in between.
        xcb_shm_put_image(link, buffer_.back(), connection.gc(), buffer_.width(), buffer_.height(), 0, 0,
                          buffer_.width(), buffer_.height(), 0, 0, connection.root_depth(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                          0, frame.segment_.get(), 0);
        return check_link(link);
    }
    const std::size_t stride = std::size_t{buffer_.width()} * media::RgbaImage::kBytesPerPixel;
    const std::uint8_t* pixels = frame.bytes().data();
    for (const media::RowBand& band : plan_row_bands(max_request_length(link), buffer_.width(), buffer_.height())) {
        if (auto sent = put_band(connection, buffer_.back(), buffer_.width(), band, pixels + band.y * stride); !sent)
            return sent;
    }
    return {};
}

Status AnimationRenderer::render_frame(const Connection& connection, const media::RgbaImage& frame) {
    mark_drawn_whole();
    xcb_connection_t* link = connection.xcb();
    const std::uint16_t width = buffer_.width();
    const std::vector<media::RowBand> bands = plan_row_bands(max_request_length(link), width, buffer_.height());
    // Without bands there is nothing to send, and bands.front() below needs at least one.
    if (bands.empty()) return {};
    const std::size_t stride = std::size_t{width} * media::RgbaImage::kBytesPerPixel;
    // One band-sized buffer, reused: xcb has sent or copied a request's data
    // by the time xcb_put_image returns.
    std::vector<std::uint8_t> converted(bands.front().rows * stride);
    for (const media::RowBand& band : bands) {
        // The buffer has the size of the first band, so no later band may have more rows. A
        // shorter last band uses only the beginning of it.
        const std::span<std::uint8_t> out(converted.data(), band.rows * stride);
        media::convert_band(frame, width, band, out);
        if (auto sent = put_band(connection, buffer_.back(), width, band, out.data()); !sent) return sent;
    }
    return {};
}

// From here on drawn() and present() work on the front alone, and nothing in the renderer leads
// back to two pixmaps. Clearing single_published_ makes the next present() name the pixmap and
// repaint the whole root.
Status AnimationRenderer::seed(const Connection& connection, std::optional<xcb_pixmap_t> source) {
    mark_drawn_whole();
    buffer_.drop_back();
    single_ = true;
    single_published_ = false;
    xcb_connection_t* link = connection.xcb();
    const xcb_rectangle_t whole{0, 0, buffer_.width(), buffer_.height()};
    if (source) {
        // The requests of one connection are carried out in order, so the copy is made before the
        // server handles a later request to free `source`.
        xcb_copy_area(link, *source, buffer_.front(), connection.gc(), 0, 0, 0, 0, whole.width, whole.height);
    } else {
        const std::uint32_t black = 0;
        // The foreground stays black in the shared GC. That does not disturb the other drawing
        // here, as CopyArea and Z-format PutImage do not use it.
        xcb_change_gc(link, connection.gc(), XCB_GC_FOREGROUND, &black);
        xcb_poly_fill_rectangle(link, buffer_.front(), connection.gc(), 1, &whole);
    }
    return check_link(link);
}

Status AnimationRenderer::render_region(const Connection& connection, std::span<const std::uint8_t> pixels,
                                        std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
    if (!single_) return fail("A region is drawn only after seed");
    // The sums are made in 64 bits so that a huge width cannot wrap around and pass. On a 1920
    // wide screen, x 1900 with width 100 gives 2000 and is refused, while width 20 ends exactly at
    // the edge and is accepted. The narrowing casts below rely on this check.
    if (x < 0 || y < 0 || x + std::int64_t{width} > buffer_.width() || y + std::int64_t{height} > buffer_.height())
        return fail("The region {}x{}+{}+{} lies outside the {}x{} screen", width, height, x, y, buffer_.width(),
                    buffer_.height());
    const std::size_t stride = std::size_t{width} * media::RgbaImage::kBytesPerPixel;
    if (pixels.size() < stride * height) return fail("The region's pixels are short");
    xcb_connection_t* link = connection.xcb();
    for (const media::RowBand& band : plan_row_bands(max_request_length(link), width, height)) {
        xcb_put_image(link, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer_.front(), connection.gc(),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(band.rows),
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + band.y), 0, connection.root_depth(),
                      static_cast<std::uint32_t>(std::size_t{band.rows} * stride), pixels.data() + band.y * stride);
    }
    const media::TileGrid::Rect rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                                     static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    // A video drawn to the same place several times before present() is repainted there once. Only
    // an identical rectangle is dropped; overlapping ones are all kept.
    if (std::ranges::find(damage_, rect) == damage_.end()) damage_.push_back(rect);
    return check_link(link);
}

Status AnimationRenderer::present_single(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    const xcb_pixmap_t front = buffer_.front();
    // Named once; again with every frame only for a compositor, which
    // repaints the background when the name is set.
    if (!single_published_ || publish_every_frame_) {
        if (auto published = connection.publish_root_pixmap(front); !published) return published;
    }
    // The first time the root still shows what was there before seed, so clearing only the drawn
    // regions would leave the rest of the screen old.
    if (!single_published_) {
        xcb_clear_area(link, 0, connection.root(), 0, 0, buffer_.width(), buffer_.height());
        single_published_ = true;
    } else {
        for (const media::TileGrid::Rect& rect : damage_)
            xcb_clear_area(link, 0, connection.root(), static_cast<std::int16_t>(rect.x),
                           static_cast<std::int16_t>(rect.y), rect.width, rect.height);
    }
    damage_.clear();
    damage_whole_ = false;
    if (auto sent = check_link(link); !sent) return sent;
    // A failed flush must not pass for success: when the link itself reports no error, one is made
    // up here.
    if (xcb_flush(link) <= 0) {
        if (auto broken = check_link(link); !broken) return broken;
        return std::unexpected(X11Error::protocol("the connection could not be flushed"));
    }
    return {};
}

// Clearing back_frame_ keeps plan_update from reusing tiles that have been painted over. The
// published copy falls behind by the whole screen, too.
void AnimationRenderer::mark_drawn_whole() {
    back_frame_.reset();
    damage_whole_ = true;
    damage_.clear();
    unpublished_.add({0, 0, buffer_.width(), buffer_.height()});
}

Status AnimationRenderer::render_changes(const Connection& connection, const media::CompactFrames& frames,
                                         std::size_t target) {
    const media::TileGrid& grid = frames.grid();
    if (grid.width() != buffer_.width() || grid.height() != buffer_.height())
        return fail("The frames are {}x{} but the screen is {}x{}", grid.width(), grid.height(), buffer_.width(),
                    buffer_.height());
    if (target >= frames.size()) return fail("No frame {} among {}", target, frames.size());
    // The back is usually two frames old. After frames 0 and 1 were shown, the front holds 1 and
    // the back 0, so drawing 2 has to bring in the changes of both: a tile that changed in 1 but
    // not in 2 can be copied from the front, and one that changed in 2 comes from the store.
    const media::UpdatePlan plan = media::plan_update(frames, back_frame_, front_frame_, target);
    std::vector<std::uint32_t> from_front;
    for (const media::TileStep& step : plan.steps)
        if (step.from == media::TileStep::From::Front) from_front.push_back(step.tile);

    xcb_connection_t* link = connection.xcb();
    for (const media::TileGrid::Rect& rect : merge_rows(grid, from_front)) {
        xcb_copy_area(link, buffer_.front(), buffer_.back(), connection.gc(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y), rect.width, rect.height);
    }
    // The copies from the front are only queued by now. They need no wait before the uploads,
    // because the server handles both in the order they were sent.
    if (auto sent = check_link(link); !sent) return sent;
    // Once a buffer holds a known frame, the updates are the steady ones
    // whose size the staging segment is made for; the first ones are whole.
    const bool steady = back_frame_.has_value();
    // Whatever happens next, the buffer no longer holds what it did.
    back_frame_.reset();
    if (auto uploaded = upload_tiles(connection, frames, plan.steps, steady); !uploaded) return uploaded;
    // Set only once every tile was sent. After a failure the back counts as unknown, and the next
    // plan does not build on a half-drawn frame.
    back_frame_ = target;
    // The root shows the front; only tiles the front does not have change
    // on screen.
    damage_whole_ = !front_frame_.has_value();
    damage_ = merge_rows(grid, plan.repaint);
    // These gather over many frames until publish_front takes them, whereas damage_ describes just
    // this one.
    for (const media::TileGrid::Rect& rect : damage_) unpublished_.add(rect);
    return {};
}

Status AnimationRenderer::upload_tiles(const Connection& connection, const media::CompactFrames& frames,
                                       std::span<const media::TileStep> steps, bool steady) {
    const media::TileGrid& grid = frames.grid();
    std::size_t needed = 0;
    for (const media::TileStep& step : steps)
        if (step.from == media::TileStep::From::Store) needed += grid.tile_bytes(step.tile);
    // Every tile came from the front or was already in place. The frame still counts as drawn,
    // without touching the staging segment.
    if (needed == 0) return {};
    if (upload_ == FrameUpload::SharedMemory) prepare_staging(connection, grid, steady ? needed : 0);
    // Asked only after prepare_staging, which may just have switched upload_ to PutImage.
    const bool shared = upload_ == FrameUpload::SharedMemory && staging_;
    // One request per run of neighbouring tiles in a row of tiles: a
    // full-screen change is a few dozen requests rather than hundreds.
    const std::size_t limit = shared ? staging_->bytes().size() : max_put_image_bytes(connection.xcb());
    std::size_t offset = 0;
    // Writing starts again at offset 0, over the tiles of the previous frame, so the server must
    // be done with those first.
    if (shared) wait_for_staging(connection);
    std::vector<media::TileStep> run;
    std::size_t run_bytes = 0;
    // The run is handed over as a span of the vector, so it is cleared only after it was sent.
    const auto flush = [&]() -> Status {
        if (run.empty()) return {};
        Status sent =
            shared ? upload_run_shared(connection, frames, run, offset) : upload_run_put_image(connection, frames, run);
        run.clear();
        run_bytes = 0;
        return sent;
    };
    for (const media::TileStep& step : steps) {
        if (step.from != media::TileStep::From::Store) continue;
        const std::size_t bytes = grid.tile_bytes(step.tile);
        // A tile joins only if it directly follows the last one, in the same row of tiles, and
        // still fits the limit. A tile taken from the front leaves a gap: with 5 and 7 from the
        // store and 6 from the front, 7 is not 5 + 1 and begins a new run.
        const bool joins = !run.empty() && run.back().tile + 1 == step.tile && step.tile % grid.columns() != 0 &&
                           run_bytes + bytes <= limit;
        if (!joins) {
            if (auto sent = flush(); !sent) return sent;
        }
        run.push_back(step);
        run_bytes += bytes;
    }
    // The loop sends a run only when the next tile does not join it, so the last run is still
    // waiting here.
    if (auto sent = flush(); !sent) return sent;
    // Only the shared path moves `offset`, so PutImage leaves no mark. The mark follows all the
    // uploads, and once it is reached the server has read them.
    if (offset > 0) staging_mark_ = connection.mark();
    return {};
}

void AnimationRenderer::prepare_staging(const Connection& connection, const media::TileGrid& grid,
                                        std::size_t steady_bytes) {
    // Large enough for the steady frames' changes, within bounds; a whole
    // frame goes through it in rounds.
    const std::size_t wanted =
        std::clamp(steady_bytes, kMinStagingBytes, std::min(kMaxStagingBytes, grid.frame_bytes()));
    // The segment grows but does not shrink, so a quiet frame after a busy one does not cause a
    // new one to be made.
    if (staging_ && staging_->bytes().size() >= wanted) return;
    // The mark belongs to the old segment: it is waited for and cleared before that segment goes.
    // The old one is dropped before the new one is made, so the two do not take up memory
    // together.
    wait_for_staging(connection);
    staging_.reset();
    if (auto made = StagingSegment::create(connection, wanted)) {
        staging_ = std::move(*made);
    } else {
        kLog.debug("No staging segment for animation tiles ({}); using PutImage", made.error().message());
        // Not an error for the caller: staging_ is empty, and upload_tiles sends the same tiles by
        // PutImage.
        upload_ = FrameUpload::PutImage;
    }
}

Result<media::TileGrid::Rect> AnimationRenderer::unpack_run(const media::CompactFrames& frames,
                                                            std::span<const media::TileStep> run,
                                                            std::span<std::uint8_t> out) {
    const media::TileGrid& grid = frames.grid();
    media::TileGrid::Rect area = grid.rect(run.front().tile);
    // The run must not be empty and must lie in one row of tiles, since only the width grows.
    // Tiles 64, 64 and 32 pixels wide, say, make an area 160 wide with a stride of 640 bytes, and
    // their columns begin at bytes 0, 256 and 512.
    for (std::size_t i = 1; i < run.size(); ++i) area.width += grid.rect(run[i].tile).width;
    const std::size_t stride = std::size_t{area.width} * 4;
    // Each tile's rows sit beside its neighbours' in the run's image.
    std::size_t column = 0;
    for (const media::TileStep& step : run) {
        const media::FrameDelta& changes = frames.changes(step.frame, step.whole);
        if (auto unpacked = changes.unpack_rows(grid, step.position, out.subspan(column), stride, tile_buffer_);
            !unpacked)
            return std::unexpected(std::move(unpacked.error()));
        column += std::size_t{grid.rect(step.tile).width} * 4;
    }
    return area;
}

Status AnimationRenderer::upload_run_shared(const Connection& connection, const media::CompactFrames& frames,
                                            std::span<const media::TileStep> run, std::size_t& offset) {
    std::size_t size = 0;
    for (const media::TileStep& step : run) size += frames.grid().tile_bytes(step.tile);
    std::span<std::uint8_t> staging = staging_->bytes();
    // With a segment of 1,048,576 bytes, an offset of 1,000,000 and a run of 60,000, the end would
    // be 1,060,000, so the run waits and goes to offset 0. It fits there because upload_tiles
    // limits a run to the segment's size.
    if (offset + size > staging.size()) {
        // The segment is full: the server must have read it before it is
        // written again.
        staging_mark_ = connection.mark();
        wait_for_staging(connection);
        offset = 0;
    }
    auto area = unpack_run(frames, run, staging.subspan(offset, size));
    if (!area) return std::unexpected(std::move(area.error()));
    // The run is described as an image of its own, exactly as wide as its area, that begins at
    // `offset`; its bytes must be in place before the request goes out.
    xcb_shm_put_image(connection.xcb(), buffer_.back(), connection.gc(), area->width, area->height, 0, 0, area->width,
                      area->height, static_cast<std::int16_t>(area->x), static_cast<std::int16_t>(area->y),
                      connection.root_depth(), XCB_IMAGE_FORMAT_Z_PIXMAP, 0, staging_->segment(),
                      static_cast<std::uint32_t>(offset));
    offset += size;
    return check_link(connection.xcb());
}

Status AnimationRenderer::upload_run_put_image(const Connection& connection, const media::CompactFrames& frames,
                                               std::span<const media::TileStep> run) {
    std::size_t size = 0;
    for (const media::TileStep& step : run) size += frames.grid().tile_bytes(step.tile);
    // The buffer is kept between runs to save allocations, and can be refilled at once because
    // xcb_put_image does not hold on to it after returning.
    run_buffer_.resize(size);
    auto area = unpack_run(frames, run, run_buffer_);
    if (!area) return std::unexpected(std::move(area.error()));
    xcb_put_image(connection.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, buffer_.back(), connection.gc(), area->width,
                  area->height, static_cast<std::int16_t>(area->x), static_cast<std::int16_t>(area->y), 0,
                  connection.root_depth(), static_cast<std::uint32_t>(size), run_buffer_.data());
    return check_link(connection.xcb());
}

void AnimationRenderer::wait_for_staging(const Connection& connection) {
    if (!staging_mark_) return;
    if (!connection.reached(*staging_mark_)) {
        // The mark is the sequence number of a GetInputFocus request, from which the cookie is
        // rebuilt. The server answers requests in order, so this reply shows that the uploads
        // before it were processed. A missing reply is not reported here; the check_link after the
        // next upload tells of a broken link.
        ReplyPtr<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection.xcb(), xcb_get_input_focus_cookie_t{*staging_mark_}, nullptr));
    }
    staging_mark_.reset();
}

// Needs a freshly drawn back each time: called twice in a row, it would swap the older frame in
// again.
Status AnimationRenderer::present(const Connection& connection) {
    if (single_) return present_single(connection);
    xcb_connection_t* link = connection.xcb();
    buffer_.swap();
    // The frame numbers must change places with the pixmaps, or the next plan would copy tiles
    // from the wrong one.
    std::swap(front_frame_, back_frame_);
    const xcb_pixmap_t front = buffer_.front();
    if (publish_every_frame_) {
        if (auto published = connection.publish_root_pixmap(front); !published) return published;
    } else {
        xcb_change_window_attributes(link, connection.root(), XCB_CW_BACK_PIXMAP, &front);
    }
    // Setting a new background does not alter what is on screen; clearing an area paints it from
    // the new front. Tiles outside the damage look the same in both pixmaps and are left alone.
    if (damage_whole_) {
        unpublished_.add({0, 0, buffer_.width(), buffer_.height()});
        xcb_clear_area(link, 0, connection.root(), 0, 0, buffer_.width(), buffer_.height());
    } else {
        for (const media::TileGrid::Rect& rect : damage_)
            xcb_clear_area(link, 0, connection.root(), static_cast<std::int16_t>(rect.x),
                           static_cast<std::int16_t>(rect.y), rect.width, rect.height);
    }
    if (auto sent = check_link(link); !sent) return sent;
    if (xcb_flush(link) <= 0) {
        if (auto broken = check_link(link); !broken) return broken;
        return std::unexpected(X11Error::protocol("the connection could not be flushed"));
    }
    return {};
}

Status AnimationRenderer::publish_front(const Connection& connection) {
    // A single pixmap is named itself: there is no copy to renew.
    if (single_) return {};
    xcb_connection_t* link = connection.xcb();
    auto copy = buffer_.published(connection);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // Only what changed since the last copy, yet in one request, so that a
    // client reading the copy never finds half of it renewed.
    if (!published_once_) unpublished_.add({0, 0, buffer_.width(), buffer_.height()});
    // Changes at both ends of the screen give one large box, which copies more than needed but
    // keeps it to a single request. When nothing changed the copy is skipped, yet the pixmap is
    // still named below.
    if (const auto area = unpublished_.take()) {
        xcb_copy_area(link, buffer_.front(), *copy, connection.gc(), static_cast<std::int16_t>(area->x),
                      static_cast<std::int16_t>(area->y), static_cast<std::int16_t>(area->x),
                      static_cast<std::int16_t>(area->y), area->width, area->height);
        if (auto sent = check_link(link); !sent) return sent;
    }
    // Set only after the copy was sent, so that a failure before this point makes the next call
    // copy the whole screen.
    published_once_ = true;
    // Naming it makes the root's background the copy too, until the next
    // frame; both look the same.
    if (auto published = connection.publish_root_pixmap(*copy); !published) return published;
    if (xcb_flush(link) <= 0) return check_link(link);
    return {};
}

void AnimationRenderer::release() {
    buffer_.release();
    staging_.reset();
    staging_mark_.reset();
    // The frame numbers describe the contents of the pixmaps just freed, so they are forgotten
    // with them.
    front_frame_.reset();
    back_frame_.reset();
}

}  // namespace orvel::x11
