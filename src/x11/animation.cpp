/*
 * Converts screen-sized frames to the server's pixel layout, uploads them into a hidden pixmap and
 * swaps that pixmap onto the root window. A prepared frame passes through make(), adopt_frame(),
 * render_frame() and present() in that order, travelling either as an attached MIT-SHM segment or
 * as PutImage bands. Once the server refuses a segment, the renderer stays with PutImage. Pixmaps
 * and attachments remember the raw xcb link they were made on, so they have to be let go before it
 * closes. Drawing requests are queued without waiting, so the errors they report are those of the
 * link, not the server's refusals.
 */
#include "x11/animation.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <xcb/shm.h>

#include "util/log.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::animation"};

// xcb_generate_id() returns all ones when it has no id to give.
constexpr std::uint32_t kInvalidId = 0xFFFFFFFFu;

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not see shmdt: a segment mapped where others
// were detached would look like memory other threads still write. Every
// detach is a release of this, every new mapping an acquire, as the kernel
// orders them.
char segment_mappings;
#endif

// Reads the error state xcb keeps on this side, so it costs no round trip. The state is permanent:
// once a link has failed, every later check fails too.
Status check_link(xcb_connection_t* link) {
    if (const int code = xcb_connection_has_error(link); code != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(code)));
    return {};
}

// The link is checked first so that a dead one reports its own error; xcb would return the invalid
// id for it as well, and that would read as exhaustion.
Result<std::uint32_t> generate_id(xcb_connection_t* link) {
    if (auto healthy = check_link(link); !healthy) return std::unexpected(std::move(healthy.error()));
    const std::uint32_t id = xcb_generate_id(link);
    if (id == kInvalidId) return std::unexpected(X11Error::protocol("resource ids exhausted"));
    return id;
}

// The 16-bit setup value on purpose, as for every upload: the bands are
// sized without BIG-REQUESTS.
std::uint32_t max_request_length(xcb_connection_t* link) { return xcb_get_setup(link)->maximum_request_length; }

// `rows` points at the band's own first row, not the frame's; band.y only says where it lands in
// the target. The rows must be packed without padding and already in the server's layout.
Status put_band(const Connection& connection, xcb_pixmap_t target, std::uint16_t width, RowBand band,
                const std::uint8_t* rows) {
    xcb_connection_t* link = connection.xcb();
    const std::size_t length = std::size_t{band.rows} * width * media::RgbaImage::kBytesPerPixel;
    xcb_put_image(link, XCB_IMAGE_FORMAT_Z_PIXMAP, target, connection.gc(), width,
                  static_cast<std::uint16_t>(band.rows), 0, static_cast<std::int16_t>(band.y), 0,
                  connection.root_depth(), static_cast<std::uint32_t>(length), rows);
    return check_link(link);
}

// Replies and errors that xcb hands out come from malloc and belong to the caller, hence free()
// and not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

// Asks for the version because a reply proves that the extension answers. It does not prove that
// the server can reach our segments; adopt_frame() finds that out with the first one.
bool server_offers_shared_memory(xcb_connection_t* link) {
    // This reply is cached and owned by xcb, so unlike the version reply it must not be freed.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(link, &xcb_shm_id);
    if (extension == nullptr || !extension->present) return false;
    std::unique_ptr<xcb_shm_query_version_reply_t, FreeReply> version(
        xcb_shm_query_version_reply(link, xcb_shm_query_version(link), nullptr));
    return version != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<DoubleBuffer> DoubleBuffer::create(const Connection& connection) {
    DoubleBuffer buffer;
    // Set before any pixmap exists: release() does nothing without a link, so an early return
    // below could not free the first pixmap if the second failed.
    buffer.link_ = connection.xcb();
    std::tie(buffer.width_, buffer.height_) = connection.screen_dimensions();
    for (xcb_pixmap_t* pixmap : {&buffer.front_, &buffer.back_}) {
        auto id = generate_id(buffer.link_);
        if (!id) return forward_error(id);
        xcb_create_pixmap(buffer.link_, connection.root_depth(), *id, connection.root(), buffer.width_,
                          buffer.height_);
        if (auto sent = check_link(buffer.link_); !sent) return std::unexpected(std::move(sent.error()));
        *pixmap = *id;
    }
    return buffer;
}

// Clearing the other's link and ids keeps its destructor from freeing pixmaps that now belong
// here.
DoubleBuffer::DoubleBuffer(DoubleBuffer&& other) noexcept
    : link_(std::exchange(other.link_, nullptr)),
      front_(std::exchange(other.front_, XCB_NONE)),
      back_(std::exchange(other.back_, XCB_NONE)),
      width_(other.width_),
      height_(other.height_) {}

DoubleBuffer& DoubleBuffer::operator=(DoubleBuffer&& other) noexcept {
    // Without this test, self-assignment would free the very pixmaps it is meant to keep.
    if (this != &other) {
        release();
        link_ = std::exchange(other.link_, nullptr);
        front_ = std::exchange(other.front_, XCB_NONE);
        back_ = std::exchange(other.back_, XCB_NONE);
        width_ = other.width_;
        height_ = other.height_;
    }
    return *this;
}

DoubleBuffer::~DoubleBuffer() { release(); }

void DoubleBuffer::release() {
    // A null link marks a buffer that was moved from or already released, so calling this twice is
    // harmless.
    if (link_ == nullptr) return;
    // On a broken link these are no-ops, and the server has freed
    // everything of ours anyway.
    for (xcb_pixmap_t pixmap : {front_, back_})
        if (pixmap != XCB_NONE) xcb_free_pixmap(link_, pixmap);
    // Nothing else may be sent on this link for a while, and until a flush the free requests could
    // sit in xcb's output buffer.
    xcb_flush(link_);
    front_ = back_ = XCB_NONE;
    link_ = nullptr;
}

// ---------------------------------------------------------------------------

Result<FramePixels> FramePixels::make(media::RgbaImage image, std::uint16_t width, std::uint16_t height,
                                      bool shared) {
    // `shared` is a wish, not a demand: when no segment can be created or mapped, the frame is
    // built in ordinary memory instead. Callers tell the outcome from segment_id().
    FramePixels frame;
    frame.width_ = width;
    frame.height_ = height;
    // Widened before multiplying, since two 16-bit sides can overflow int: 65535 x 65535 is
    // 4,294,836,225.
    const std::size_t size = std::size_t{width} * height * media::RgbaImage::kBytesPerPixel;
    if (shared) {
        const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        // shmat() signals failure with -1 rather than null; giving a failed shmget() the same
        // value lets one test below cover both.
        void* mapping = id < 0 ? reinterpret_cast<void*>(-1) : ::shmat(id, nullptr, 0);
        // Marked for removal at once, so that nothing is left behind should
        // this process die; Linux lets the server attach a marked segment,
        // and the attachments keep it alive meanwhile.
        if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
        if (mapping != reinterpret_cast<void*>(-1)) {
#if defined(__SANITIZE_THREAD__)
            __tsan_acquire(&segment_mappings);
#endif
            frame.segment_id_ = id;
            frame.mapping_ = static_cast<std::uint8_t*>(mapping);
            frame.size_ = size;
            // Converts straight into the segment, so no second screen-sized buffer is needed on
            // this path.
            convert_band(image, width, RowBand{0, height}, {frame.mapping_, size});
            return frame;
        }
        kLog.debug("No shared memory for an animation frame: {}", errno_text(errno));
    }
    try {
        // The byte count is checked as well as the sides, because bytes() later hands out this
        // buffer whole and the upload reads a full screen from it.
        if (image.width == width && image.height == height && image.pixels.size() == size) {
            // The frame's own buffer becomes the held frame: no second copy.
            rgba_to_server_layout(image.pixels);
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

// The mapping must leave the other object, or both destructors would detach it.
FramePixels::FramePixels(FramePixels&& other) noexcept
    : width_(other.width_),
      height_(other.height_),
      pixels_(std::move(other.pixels_)),
      segment_id_(std::exchange(other.segment_id_, -1)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FramePixels& FramePixels::operator=(FramePixels&& other) noexcept {
    if (this != &other) {
        // Unmaps our own segment first; overwriting mapping_ would otherwise lose the only pointer
        // to it.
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

// Only this process's mapping ends here. The segment was marked for removal when made, so the
// kernel drops it once the server has detached too. pixels_ is deliberately left alone:
// move_to_memory() has just filled it when it calls this.
void FramePixels::release() {
#if defined(__SANITIZE_THREAD__)
    if (mapping_ != nullptr) __tsan_release(&segment_mappings);
#endif
    if (mapping_ != nullptr) ::shmdt(mapping_);
    mapping_ = nullptr;
    size_ = 0;
    segment_id_ = -1;
}

// A mapping takes precedence over pixels_. The view into it ends with release(), so it must not be
// kept across move_to_memory().
std::span<const std::uint8_t> FramePixels::bytes() const {
    if (mapping_ != nullptr) return {mapping_, size_};
    return pixels_;
}

// Copies first and unmaps afterwards, so that when memory runs out the frame still has its pixels.
// Frames already in ordinary memory pass through untouched.
Status FramePixels::move_to_memory() {
    if (mapping_ == nullptr) return {};
    try {
        pixels_.assign(mapping_, mapping_ + size_);
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory for a {}x{} animation frame", width_, height_);
    }
    release();
    return {};
}

// A zero segment_ in the moved-from frame is what stops it from detaching the segment a second
// time.
ScreenFrame::ScreenFrame(ScreenFrame&& other) noexcept
    : pixels_(std::move(other.pixels_)),
      link_(std::exchange(other.link_, nullptr)),
      segment_(std::exchange(other.segment_, 0)) {}

ScreenFrame& ScreenFrame::operator=(ScreenFrame&& other) noexcept {
    if (this != &other) {
        // Lets the server go of the old segment before the next line unmaps it here.
        release();
        pixels_ = std::move(other.pixels_);
        link_ = std::exchange(other.link_, nullptr);
        segment_ = std::exchange(other.segment_, 0);
    }
    return *this;
}

ScreenFrame::~ScreenFrame() { release(); }

void ScreenFrame::release() {
    // Zero is never a valid X resource id, so it stands for "not attached".
    if (segment_ != 0) {
        // The segment is marked for removal, so it goes away once both sides
        // have let go of it.
        xcb_shm_detach(link_, segment_);
        xcb_flush(link_);
        segment_ = 0;
        link_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

void rgba_to_server_layout(std::span<std::uint8_t> pixels) {
    // Exchanges the first and third byte of each pixel and keeps the other two. A second pass
    // would undo the first, so a buffer must be converted exactly once. Fewer than four bytes left
    // at the end stay as they are.
    std::uint8_t* p = pixels.data();
    for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        std::uint32_t pixel;
        // memcpy because the byte buffer promises no alignment for a 32-bit read.
        std::memcpy(&pixel, p + i, sizeof pixel);
        if constexpr (std::endian::native == std::endian::little) {
            // Bytes 11 22 33 44 (hex) load as 0x44332211. The mask keeps 0x44002200, 0x33 moves
            // down and 0x11 moves up, giving 0x44112233, which is stored as 33 22 11 44.
            pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
        } else {
            // The same bytes load here as 0x11223344 and become 0x33221144, so memory again holds
            // 33 22 11 44.
            pixel = (pixel & 0x00FF00FFu) | ((pixel >> 16) & 0xFF00u) | ((pixel & 0xFF00u) << 16);
        }
        std::memcpy(p + i, &pixel, sizeof pixel);
    }
}

bool offers_shared_memory(const Connection& connection) { return server_offers_shared_memory(connection.xcb()); }

Result<AnimationRenderer> AnimationRenderer::create(const Connection& connection, FrameUpload preferred) {
    auto buffer = DoubleBuffer::create(connection);
    if (!buffer) return forward_error(buffer);
    AnimationRenderer renderer(std::move(*buffer));
    // The preference is tested first, so a caller who wants PutImage does not pay for the version
    // round trip.
    if (preferred == FrameUpload::SharedMemory && server_offers_shared_memory(connection.xcb()))
        renderer.upload_ = FrameUpload::SharedMemory;
    kLog.debug("Animation frames are uploaded with {}",
               renderer.upload_ == FrameUpload::SharedMemory ? "MIT-SHM" : "PutImage");
    return renderer;
}

Result<ScreenFrame> AnimationRenderer::prepare_frame(const Connection& connection, media::RgbaImage image) {
    // Follows the current upload_, so after a refusal later frames no longer create segments at
    // all.
    auto pixels = FramePixels::make(std::move(image), buffer_.width(), buffer_.height(),
                                    upload_ == FrameUpload::SharedMemory);
    if (!pixels) return forward_error(pixels);
    return adopt_frame(connection, std::move(*pixels));
}

Result<ScreenFrame> AnimationRenderer::adopt_frame(const Connection& connection, FramePixels pixels) {
    // Both upload paths read a full buffer's worth of pixels; a smaller frame would be read past
    // its end.
    if (pixels.width() != buffer_.width() || pixels.height() != buffer_.height())
        return fail("The frame is {}x{} but the screen is {}x{}", pixels.width(), pixels.height(), buffer_.width(),
                    buffer_.height());
    // Shared pixels prepared before a refusal can still arrive after it; they skip this block and
    // are copied to ordinary memory below.
    if (pixels.segment_id() >= 0 && upload_ == FrameUpload::SharedMemory) {
        xcb_connection_t* link = connection.xcb();
        if (auto segment = generate_id(link)) {
            // The first segment is checked: a server on another machine, or
            // one that may not read our segments, refuses it and the frames
            // take the PutImage path. One that took it takes the rest, so
            // frames that arrive during playback cost no round trip.
            const auto id = static_cast<std::uint32_t>(pixels.segment_id());
            std::unique_ptr<xcb_generic_error_t, FreeReply> error;
            // The last argument attaches the segment read-only, as the server only copies out of
            // it.
            if (segments_accepted_) xcb_shm_attach(link, *segment, id, 1);
            else error.reset(xcb_request_check(link, xcb_shm_attach_checked(link, *segment, id, 1)));
            // A broken link can also leave `error` empty, so the connection is asked separately
            // before the segment counts as accepted.
            if (!error && xcb_connection_has_error(link) == 0) {
                segments_accepted_ = true;
                ScreenFrame frame(std::move(pixels));
                frame.link_ = link;
                frame.segment_ = *segment;
                return frame;
            }
        }
        kLog.debug("The X server did not accept a shared-memory frame; using PutImage");
        // Affects only frames still to come; those already attached keep their segments, since
        // render_frame() goes by each frame's own state.
        upload_ = FrameUpload::PutImage;
    }
    if (auto moved = pixels.move_to_memory(); !moved) return std::unexpected(std::move(moved.error()));
    return ScreenFrame(std::move(pixels));
}

// Touches only the back pixmap; the screen stays unchanged until present().
Status AnimationRenderer::render_frame(const Connection& connection, const ScreenFrame& frame) const {
    if (frame.width() != buffer_.width() || frame.height() != buffer_.height())
        return fail("The frame is {}x{} but the screen is {}x{}", frame.width(), frame.height(), buffer_.width(),
                    buffer_.height());
    xcb_connection_t* link = connection.xcb();
    // A segment id means something only on the link it was attached to. On another link the frame
    // is sent with PutImage, read from its own mapping.
    if (frame.upload() == FrameUpload::SharedMemory && frame.link_ == link) {
        // Asks for no completion event, so the frame's pixels must not be rewritten after this:
        // the server reads them whenever it gets to the request.
        xcb_shm_put_image(link, buffer_.back(), connection.gc(), buffer_.width(), buffer_.height(), 0, 0,
                          buffer_.width(), buffer_.height(), 0, 0, connection.root_depth(), XCB_IMAGE_FORMAT_Z_PIXMAP,
                          0, frame.segment_, 0);
        return check_link(link);
    }
    const std::size_t stride = std::size_t{buffer_.width()} * media::RgbaImage::kBytesPerPixel;
    const std::uint8_t* pixels = frame.bytes().data();
    for (const RowBand& band : plan_row_bands(max_request_length(link), buffer_.width(), buffer_.height())) {
        // At a width of 1920 the stride is 7680 bytes, so a band starting at row 100 begins
        // 768,000 bytes in.
        if (auto sent = put_band(connection, buffer_.back(), buffer_.width(), band, pixels + band.y * stride); !sent)
            return sent;
    }
    return {};
}

Status AnimationRenderer::render_frame(const Connection& connection, const media::RgbaImage& frame) const {
    xcb_connection_t* link = connection.xcb();
    const std::uint16_t width = buffer_.width();
    const std::vector<RowBand> bands = plan_row_bands(max_request_length(link), width, buffer_.height());
    // Also guards bands.front() below, which needs at least one band.
    if (bands.empty()) return {};
    const std::size_t stride = std::size_t{width} * media::RgbaImage::kBytesPerPixel;
    // One band-sized buffer, reused: xcb has sent or copied a request's data
    // by the time xcb_put_image returns.
    std::vector<std::uint8_t> converted(bands.front().rows * stride);
    for (const RowBand& band : bands) {
        // The first band sized the buffer, so none after it may have more rows.
        const std::span<std::uint8_t> out(converted.data(), band.rows * stride);
        convert_band(frame, width, band, out);
        if (auto sent = put_band(connection, buffer_.back(), width, band, out.data()); !sent) return sent;
    }
    return {};
}

Status AnimationRenderer::present(const Connection& connection) {
    // Swapped before anything can fail, so after an error front() already names the new frame.
    buffer_.swap();
    xcb_connection_t* link = connection.xcb();
    const xcb_pixmap_t front = buffer_.front();
    if (auto published = connection.publish_root_pixmap(front); !published) return published;
    // Clearing repaints the root from its current background, so the new pixmap must be published
    // before this. The 0 after the link asks for no Expose events.
    xcb_clear_area(link, 0, connection.root(), 0, 0, buffer_.width(), buffer_.height());
    if (auto sent = check_link(link); !sent) return sent;
    if (xcb_flush(link) <= 0) {
        // Prefers the link's own error; the general message below makes sure a failed flush is
        // never reported as success.
        if (auto broken = check_link(link); !broken) return broken;
        return std::unexpected(X11Error::protocol("the connection could not be flushed"));
    }
    return {};
}

}  // namespace orvel::x11
