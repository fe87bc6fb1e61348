// The Connection's part that shows pictures as the root's background:
// uploading them into pixmaps, publishing the root properties, and keeping
// a short-lived run's wallpaper alive after it exits.
#include <algorithm>
#include <utility>
#include <vector>

#include "util/log.hpp"
#include "x11/connection.hpp"
#include "x11/requests.hpp"
#include "x11/row_upload.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::connection"};
constexpr std::size_t kBytesPerPixel = media::RgbaImage::kBytesPerPixel;

}  // namespace

Status Connection::set_wallpaper(const media::RgbaImage& image) {
    auto pixmap = upload_wallpaper(image);
    if (!pixmap) return forward_error(pixmap);
    return install_wallpaper(*pixmap);
}

Result<xcb_pixmap_t> Connection::upload_wallpaper(const media::RgbaImage& image) {
    auto pixmap = create_screen_pixmap();
    if (!pixmap) return forward_error(pixmap);
    if (auto uploaded = upload(pixmap->get(), image); !uploaded) return std::unexpected(std::move(uploaded.error()));
    return pixmap->release();
}

Status Connection::install_wallpaper(xcb_pixmap_t pixmap) { return install(pixmap); }

Result<OwnedPixmap> Connection::create_screen_pixmap() {
    auto id = allocate_id();
    if (!id) return forward_error(id);
    xcb_create_pixmap(link_.get(), root_depth_, *id, root_, screen_width_, screen_height_);
    OwnedPixmap pixmap(link_.get(), *id);
    if (auto sent = check_link(); !sent) return std::unexpected(std::move(sent.error()));
    return pixmap;
}

Status Connection::set_wallpaper_rows(const RowDrawing& draw) {
    auto pixmap = create_screen_pixmap();
    if (!pixmap) return forward_error(pixmap);
    BandUploader uploader(link_.get(), pixmap->get(), gc_.get(), root_depth_, screen_width_, screen_height_,
                          streamed_band_rows(max_request_length_, screen_width_));
    Status drawn = draw(uploader);
    if (drawn) uploader.finish();
    if (Status sent = check_link(); drawn && !sent) drawn = std::move(sent);
    if (!drawn) return drawn;
    return install(pixmap->release());
}

Result<xcb_pixmap_t> Connection::copy_screen(xcb_pixmap_t source) {
    auto pixmap = create_screen_pixmap();
    if (!pixmap) return forward_error(pixmap);
    xcb_copy_area(link_.get(), source, pixmap->get(), gc_.get(), 0, 0, 0, 0, screen_width_, screen_height_);
    if (auto sent = check_link(); !sent) return std::unexpected(std::move(sent.error()));
    return pixmap->release();
}

Status Connection::install(xcb_pixmap_t pixmap) {
    xcb_connection_t* link = link_.get();
    if (auto published = publish_root_pixmap(pixmap); !published) return published;
    xcb_clear_area(link, 0, root_, 0, 0, screen_width_, screen_height_);
    if (auto sent = check_link(); !sent) return sent;

    // Freed only now, so the screen never shows a background that is gone.
    const bool replaced = static_cast<bool>(current_pixmap_);
    current_pixmap_ = OwnedPixmap(link, pixmap);
    if (replaced) {
        if (auto sent = check_link(); !sent) return sent;
    }
    if (xcb_flush(link) <= 0) return std::unexpected(link_error(link));

    // A short-lived run that keeps its wallpaper decides what to do with an
    // earlier run's pixmap when it closes, where it may reuse it.
    if (!keep_wallpaper_on_close_) free_pixmap_left_by_earlier_run();
    return {};
}

Status Connection::upload(xcb_pixmap_t pixmap, const media::RgbaImage& image) {
    const std::vector<media::RowBand> bands = plan_row_bands(max_request_length_, screen_width_, screen_height_);
    if (bands.empty()) return {};
    // One band-sized buffer, reused: xcb has written or copied a request's
    // data by the time xcb_put_image returns.
    const std::size_t stride = std::size_t{screen_width_} * kBytesPerPixel;
    std::vector<std::uint8_t> buffer(bands.front().rows * stride);
    for (const media::RowBand& band : bands) {
        const std::size_t length = band.rows * stride;
        media::convert_band(image, screen_width_, band, std::span(buffer.data(), length));
        xcb_put_image(link_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_.get(), screen_width_,
                      static_cast<std::uint16_t>(band.rows), 0, static_cast<std::int16_t>(band.y), 0, root_depth_,
                      static_cast<std::uint32_t>(length), buffer.data());
        if (auto sent = check_link(); !sent) return sent;
    }
    return {};
}

Status Connection::publish_root_pixmap(xcb_pixmap_t pixmap) const {
    if (auto usable = check_link(); !usable) return usable;
    xcb_connection_t* link = link_.get();
    // _XROOTPMAP_ID is what pseudo-transparent clients watch, so it changes
    // last, once the pixmap is the background and ESETROOT_PMAP_ID names it
    // too: whoever reads on its PropertyNotify finds everything in place.
    // The order matters for more than tidiness: tint2 lets the first root
    // PropertyNotify after it starts pass unheeded, and under a window
    // manager that changes no root property when the panel maps (bspwm),
    // that first one was our _XROOTPMAP_ID and the panel kept the old
    // background until the next change. Now it is ESETROOT_PMAP_ID's.
    xcb_change_window_attributes(link, root_, XCB_CW_BACK_PIXMAP, &pixmap);
    for (const xcb_atom_t property : {esetroot_atom_, xrootpmap_atom_}) {
        xcb_change_property(link, XCB_PROP_MODE_REPLACE, root_, property, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        if (auto sent = check_link(); !sent) return sent;
    }
    ++own_root_pixmap_changes_;
    return {};
}

bool Connection::take_own_root_pixmap_change() {
    if (own_root_pixmap_changes_ == 0) return false;
    --own_root_pixmap_changes_;
    return true;
}

Result<std::optional<xcb_pixmap_t>> Connection::published_root_pixmap() const {
    if (auto usable = check_link(); !usable) return std::unexpected(std::move(usable.error()));
    return read_pixmap_property(link_.get(), root_, xrootpmap_atom_);
}

Result<xcb_atom_t> Connection::retained_atom(bool create) {
    if (retained_atom_ != XCB_NONE) return retained_atom_;
    auto atom = intern_atom(link_.get(), kRetainedPixmapProperty, !create);
    if (!atom) return forward_error(atom, fmt::format("Failed to intern {}", kRetainedPixmapProperty));
    retained_atom_ = *atom;
    return *atom;
}

Result<std::optional<xcb_pixmap_t>> Connection::read_retained_pixmap() {
    auto atom = retained_atom(false);
    if (!atom) return forward_error(atom);
    // Nobody ever created the name, so nobody left a pixmap behind.
    if (*atom == XCB_NONE) return std::optional<xcb_pixmap_t>{};
    return read_pixmap_property(link_.get(), root_, *atom);
}

void Connection::free_pixmap_left_by_earlier_run() {
    auto retained = read_retained_pixmap();
    if (!retained) {
        kLog.warn("Could not look for a wallpaper pixmap left by an earlier run: {}", retained.error().message());
        return;
    }
    if (!*retained || **retained == current_pixmap_.get()) return;
    // Its owner has exited, so nobody else will ever free it. A freed id
    // that no longer exists only earns an error event nobody reads.
    xcb_free_pixmap(link_.get(), **retained);
    xcb_delete_property(link_.get(), root_, retained_atom_);
    xcb_flush(link_.get());
    kLog.debug("Freed wallpaper pixmap 0x{:x} left by an earlier run", **retained);
}

void Connection::keep_wallpaper_on_close() {
    keep_wallpaper_on_close_ = true;
    reusable_pixmap_ = {};
    if (current_pixmap_ || !check_link()) return;
    // An earlier run's pixmap may be reused only while it is still the
    // published wallpaper: once another program has replaced it, that
    // program may have killed its owner and the id may belong to someone
    // else by now.
    auto retained = read_retained_pixmap();
    if (!retained || !*retained) return;
    auto published = read_pixmap_property(link_.get(), root_, xrootpmap_atom_);
    if (published && *published == *retained) reusable_pixmap_ = BorrowedPixmap(**retained);
}

bool Connection::can_reuse_as_wallpaper(xcb_pixmap_t pixmap) {
    xcb_connection_t* link = link_.get();
    ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(link, xcb_get_geometry(link, pixmap), nullptr));
    return geometry && geometry->root == root_ && geometry->depth == root_depth_ && geometry->width == screen_width_ &&
           geometry->height == screen_height_;
}

void Connection::close_keeping_wallpaper() {
    xcb_connection_t* link = link_.get();
    const xcb_pixmap_t current = current_pixmap_.get();
    auto retained = read_retained_pixmap();
    const std::optional<xcb_pixmap_t> earlier = retained ? *retained : std::nullopt;

    if (earlier && *earlier != current && *earlier == reusable_pixmap_.get() && can_reuse_as_wallpaper(*earlier)) {
        // Every retained pixmap pins a client slot on the server until a
        // KillClient or a reset, and those slots are few (256 by default).
        // Showing this wallpaper through the pixmap an earlier run already
        // retained keeps that cost at one slot, however many runs follow.
        xcb_copy_area(link, current, *earlier, gc_.get(), 0, 0, 0, 0, screen_width_, screen_height_);
        if (publish_root_pixmap(*earlier)) {
            current_pixmap_.reset();
            gc_.reset();
            round_trip(link);
            kLog.debug("Wallpaper kept in pixmap 0x{:x} of an earlier run", *earlier);
            return;
        }
    }

    if (earlier && *earlier != current) xcb_free_pixmap(link, *earlier);
    gc_.reset();
    auto atom = retained_atom(true);
    if (!atom || *atom == XCB_NONE) {
        // Unrecorded, a retained pixmap could never be freed again.
        kLog.warn("Wallpaper not kept after exit: the pixmap could not be recorded");
        return;
    }
    xcb_change_property(link, XCB_PROP_MODE_REPLACE, root_, *atom, XCB_ATOM_PIXMAP, 32, 1, &current);
    xcb_set_close_down_mode(link, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    // From here on the pixmap belongs to whoever frees the record.
    static_cast<void>(current_pixmap_.release());
    // The mode must be in force before the link closes, or the server
    // frees the pixmap with everything else.
    if (round_trip(link)) kLog.debug("Wallpaper pixmap 0x{:x} kept after exit", current);
}

}  // namespace orvel::x11
