#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "media/image.hpp"
#include "util/error.hpp"
#include "x11/owned.hpp"
#include "x11/row_upload.hpp"

namespace orvel::x11 {

// The errors this layer raises itself. Each one is an `Error` whose message
// is the text below and whose cause is the library's own wording.
struct X11Error {
    // "DISPLAY environment variable not set. Is an X11 server running?"
    static Error no_display();
    // "Failed to connect to X server at '{display}': {source}. Is the X server running?"
    static Error connection_failed(std::string_view display, std::string_view source);
    // "X11 operation failed: {source}" for a broken link, a failed write or exhausted ids.
    static Error protocol(std::string_view source);
    // "X11 reply error: {source}" for an error reply or a link lost while waiting.
    static Error reply(std::string_view source);
};

// Readable text for a code of xcb_connection_has_error().
std::string connection_error_text(int code);
// Readable text for an error reply ("BadAlloc (insufficient resources), request 53, resource 0x...").
std::string reply_error_text(const xcb_generic_error_t& error);

// The program's handle on the X server: the link named by DISPLAY, a
// graphics context and the atoms of the root-window wallpaper properties.
// It owns the link and every resource it creates on it; moving transfers
// them. It is not assigned over: a new connection replaces an old one by
// destroying it first (std::optional::emplace), which settles what it
// leaves on the server. Other X modules send their own requests over `xcb()` and reuse the
// root window, depth, GC and atoms, but must not close the link or free the
// GC. Use from one thread at a time.
class Connection {
public:
    // Opens the display named by DISPLAY, creates the GC and interns the atoms.
    static Result<Connection> create();

    Connection(Connection&& other) noexcept = default;
    Connection& operator=(Connection&& other) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Frees the current pixmap and the GC and closes the link, without waiting
    // for or flushing anything; with keep_wallpaper_on_close() the wallpaper
    // survives instead (see there).
    ~Connection();

    // Width and height of the selected screen from the setup data; no request.
    std::pair<std::uint16_t, std::uint16_t> screen_dimensions() const;

    // RandR resizes the screen when monitors come and go, after which the
    // connection's setup data no longer tells its size. Asks the server for
    // the root window's size (one round trip) and makes screen_dimensions
    // and set_wallpaper use it.
    Status refresh_screen_size();

    // True when the server still answers; blocks for one round trip.
    bool is_alive();

    // Sends a request whose reply marks the point the server has reached in
    // our requests, and flushes; returns its number for reached(). Waits for
    // nothing.
    unsigned int mark() const;
    // Whether the server has answered the mark: everything sent before it
    // has then been done. Reads nothing off the socket itself (events are
    // read by whoever drains them), so it never blocks.
    bool reached(unsigned int mark) const;

    // Makes `pixmap` the root's background and names it in ESETROOT_PMAP_ID
    // and then, last, in _XROOTPMAP_ID, without repainting or flushing. Every wallpaper
    // this program shows goes through here, so that the property changes it
    // causes itself can be told from another program's (see
    // take_own_root_pixmap_change). The pixmap stays the caller's.
    Status publish_root_pixmap(xcb_pixmap_t pixmap) const;

    // One PropertyNotify for _XROOTPMAP_ID arrives for every publish; this
    // consumes one that was caused here. False when none is outstanding,
    // that is when the change just seen came from somebody else.
    bool take_own_root_pixmap_change();

    // Whether `id` lies in this client's resource-id range, i.e. was made
    // over this connection. No request.
    bool owns_resource(std::uint32_t id) const;

    // The pixmap _XROOTPMAP_ID names now, if it names one (one round trip).
    Result<std::optional<xcb_pixmap_t>> published_root_pixmap() const;

    // Whether `pixmap` still exists on the server (one round trip).
    bool pixmap_exists(xcb_pixmap_t pixmap) const;
    // Whether a compositing manager runs on this screen: somebody owns the
    // _NET_WM_CM_S<screen> selection (one round trip, two the first time).
    bool compositing_manager_running();

    // The atom of `name`, created if it does not exist yet (one round trip).
    Result<xcb_atom_t> intern(std::string_view name) const;

    // Makes `image` the root window's background: a new pixmap, published in
    // _XROOTPMAP_ID and ESETROOT_PMAP_ID, set as background and painted, then
    // the previous pixmap of this connection freed. Server-side errors are
    // not noticed; only a broken link, a failed write or exhausted ids fail.
    // An image whose size differs from the screen is placed at the top-left,
    // cropped to the screen and padded with black. Afterwards a pixmap that
    // an earlier short-lived run left alive is freed and its record deleted
    // (unless it is the pixmap just installed, or this connection keeps its
    // wallpaper on close).
    Status set_wallpaper(const media::RgbaImage& image);
    // The two halves of set_wallpaper, for a change shown through a
    // transition: the image in a new screen-sized pixmap, not shown, which
    // the caller owns until it hands it to install_wallpaper (or frees it);
    // then shown as set_wallpaper shows it, and owned here from then on.
    Result<xcb_pixmap_t> upload_wallpaper(const media::RgbaImage& image);
    Status install_wallpaper(xcb_pixmap_t pixmap);
    // set_wallpaper for a picture made row by row: `draw` hands the rows
    // (the screen's width, top to bottom) to the sink it is given, and each
    // small band goes to the server as soon as it is full, so the server
    // stores it while the rest are made, and no screen-sized copy is held
    // here. Rows `draw` does not hand on are black. When `draw` fails, the
    // pixmap is freed and nothing is shown.
    using RowDrawing = std::function<Status(media::RowSink&)>;
    Status set_wallpaper_rows(const RowDrawing& draw);
    // A new screen-sized pixmap holding a copy of the screen-sized `source`
    // (a kept screen, an animation's frame), owned by the caller as one from
    // upload_wallpaper is. One server-side copy; nothing is waited for.
    Result<xcb_pixmap_t> copy_screen(xcb_pixmap_t source);

    // For short-lived processes: on destruction, leave the wallpaper alive so
    // that compositors, which paint the root from _XROOTPMAP_ID, keep showing
    // it after the process exits. The surviving pixmap is recorded in
    // kRetainedPixmapProperty. Every pixmap left alive this way pins a client
    // slot on the server that only a KillClient or a server reset gives back,
    // so when an earlier run's pixmap is still the published wallpaper and
    // still fits the screen, the image is copied into it and it is published
    // again, and this connection's own pixmap dies with it as usual. Call it
    // before set_wallpaper: it looks that pixmap up at once (a few round
    // trips), and set_wallpaper then leaves it for the destruction to settle.
    void keep_wallpaper_on_close();

    xcb_connection_t* xcb() const { return link_.get(); }
    int screen_number() const { return screen_number_; }
    xcb_window_t root() const { return root_; }
    std::uint8_t root_depth() const { return root_depth_; }
    xcb_gcontext_t gc() const { return gc_.get(); }
    xcb_atom_t xrootpmap_atom() const { return xrootpmap_atom_; }
    xcb_atom_t esetroot_atom() const { return esetroot_atom_; }
    // The last pixmap set_wallpaper created and installed, if any.
    std::optional<xcb_pixmap_t> current_pixmap() const {
        return current_pixmap_ ? std::optional(current_pixmap_.get()) : std::nullopt;
    }

    // The root-window property naming the pixmap a short-lived run left alive
    // on exit. Wire constant: other runs of this program look for this name.
    static constexpr std::string_view kRetainedPixmapProperty = "_ORVEL_RETAINED_PMAP";

private:
    struct Disconnect {
        void operator()(xcb_connection_t* link) const { xcb_disconnect(link); }
    };
    using Link = std::unique_ptr<xcb_connection_t, Disconnect>;

    Connection() = default;

    Status check_link() const;
    Result<xcb_pixmap_t> allocate_id();
    // A new pixmap of the screen's size and depth, its creation sent.
    Result<OwnedPixmap> create_screen_pixmap();
    Status upload(xcb_pixmap_t pixmap, const media::RgbaImage& image);
    // Publishes and paints `pixmap` as the wallpaper, frees the previous one
    // and takes ownership of `pixmap`.
    Status install(xcb_pixmap_t pixmap);
    Result<xcb_atom_t> retained_atom(bool create);
    Result<std::optional<xcb_pixmap_t>> read_retained_pixmap();
    void free_pixmap_left_by_earlier_run();
    bool can_reuse_as_wallpaper(xcb_pixmap_t pixmap);
    void close_keeping_wallpaper();
    void release();

    Link link_;
    int screen_number_ = 0;
    xcb_window_t root_ = XCB_NONE;
    std::uint8_t root_depth_ = 0;
    std::uint16_t screen_width_ = 0;
    std::uint16_t screen_height_ = 0;
    std::uint32_t max_request_length_ = 0;
    OwnedGc gc_;
    xcb_atom_t xrootpmap_atom_ = XCB_NONE;
    xcb_atom_t esetroot_atom_ = XCB_NONE;
    xcb_atom_t retained_atom_ = XCB_NONE;
    xcb_atom_t compositing_manager_atom_ = XCB_NONE;
    OwnedPixmap current_pixmap_;
    // An earlier run's retained pixmap that was still the published
    // wallpaper when keep_wallpaper_on_close() was called; that run's, so
    // never freed as ours.
    BorrowedPixmap reusable_pixmap_;
    bool keep_wallpaper_on_close_ = false;
    // _XROOTPMAP_ID changes sent whose PropertyNotify has not come back yet.
    mutable std::uint64_t own_root_pixmap_changes_ = 0;
};

}  // namespace orvel::x11
