/*
 * Opens and closes the link to the X server, keeps the screen, GC and atoms that go with it, and
 * answers questions about the server's state. Setup runs in a fixed order: connect, pick the
 * screen, create the GC, intern the atoms; a failure at any step returns an error and the
 * half-built connection cleans up after itself. Methods that ask the server something block on a
 * reply, except mark and reached, which split the sending from the waiting. Failures from the link
 * and from error replies are turned into text here before they become errors.
 */
#include "x11/connection.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <xcb/xcbext.h>

#include "util/text.hpp"
#include "x11/requests.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

// xcb_generate_id returns all ones in place of an id when it fails.
constexpr xcb_pixmap_t kInvalidId = 0xFFFFFFFFu;

// The position in the table is the core protocol's error code, so the order must not change: code
// 11 gives BadAlloc. Codes from 18 up, where extensions put their errors, give an empty name and
// the caller prints the number alone.
std::string_view core_error_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 18> kNames{
        "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    return code < kNames.size() ? kNames[code] : std::string_view{};
}

}  // namespace

Error X11Error::no_display() { return Error("DISPLAY environment variable not set. Is an X11 server running?"); }

Error X11Error::connection_failed(std::string_view display, std::string_view source) {
    return Error(std::string(source))
        .context(fmt::format("Failed to connect to X server at '{}': {}. Is the X server running?", display, source));
}

Error X11Error::protocol(std::string_view source) {
    return Error(std::string(source)).context(fmt::format("X11 operation failed: {}", source));
}

Error X11Error::reply(std::string_view source) {
    return Error(std::string(source)).context(fmt::format("X11 reply error: {}", source));
}

std::string connection_error_text(int code) {
    switch (code) {
        case 0: return "no error";
        case XCB_CONN_ERROR:
            return "connection error (socket, pipe or stream failure, or the server refused the connection)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "connection closed: extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "connection closed: insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "connection closed: request longer than the server accepts";
        case XCB_CONN_CLOSED_PARSE_ERR: return "invalid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "connection closed: file descriptor passing failed";
        default: return fmt::format("connection error {}", code);
    }
}

// Code 11 for request 53 reads "BadAlloc (error 11) in request 53.0, resource 0x..."; a code
// without a name starts with "error 150" instead. The minor number tells apart the requests of one
// extension, which share a major number.
std::string reply_error_text(const xcb_generic_error_t& error) {
    const std::string_view name = core_error_name(error.error_code);
    const std::string code =
        name.empty() ? fmt::format("error {}", error.error_code) : fmt::format("{} (error {})", name, error.error_code);
    return fmt::format("{} in request {}.{}, resource 0x{:x}", code, error.major_code, error.minor_code,
                       error.resource_id);
}

Result<Connection> Connection::create() {
    const char* display = std::getenv("DISPLAY");
    // A name that is not valid UTF-8 is reported like a missing one, since it could not be quoted
    // in an error message.
    if (display == nullptr || !util::is_valid_utf8(display)) return std::unexpected(X11Error::no_display());

    Connection connection;
    // The name is passed on as read, so the error shows exactly what was tried.
    connection.link_.reset(xcb_connect(display, &connection.screen_number_));
    xcb_connection_t* link = connection.link_.get();
    // xcb_connect returns a connection object even when it fails, so the error state has to be
    // asked before the setup data is read.
    if (const int code = xcb_connection_has_error(link); code != 0) {
        return std::unexpected(X11Error::connection_failed(display, connection_error_text(code)));
    }

    const xcb_setup_t* setup = xcb_get_setup(link);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // The roots form a list without random access. Screen 1 of 2 takes one step and leaves rem at
    // 1; a number past the end runs rem down to 0, which the next test turns into an error.
    for (int i = 0; i < connection.screen_number_ && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem <= 0 || connection.screen_number_ < 0) {
        return std::unexpected(
            X11Error::connection_failed(display, connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
    }
    const xcb_screen_t* screen = screens.data;
    connection.root_ = screen->root;
    connection.root_depth_ = screen->root_depth;
    connection.screen_width_ = screen->width_in_pixels;
    connection.screen_height_ = screen->height_in_pixels;
    // The 16-bit setup value on purpose: asking xcb for the maximum would
    // switch on BIG-REQUESTS, and the bands are sized without it.
    connection.max_request_length_ = setup->maximum_request_length;

    auto gc = connection.allocate_id();
    if (!gc) return forward_error(gc);
    xcb_create_gc(link, *gc, connection.root_, 0, nullptr);
    connection.gc_ = OwnedGc(link, *gc);
    // This sees only a broken link. The GC request is unchecked, so a server-side refusal would
    // arrive later as an error event.
    if (auto sent = connection.check_link(); !sent) return std::unexpected(std::move(sent.error()));

    auto xrootpmap = intern_atom(link, "_XROOTPMAP_ID", false);
    if (!xrootpmap) return forward_error(xrootpmap, "Failed to intern _XROOTPMAP_ID");
    connection.xrootpmap_atom_ = *xrootpmap;
    auto esetroot = intern_atom(link, "ESETROOT_PMAP_ID", false);
    if (!esetroot) return forward_error(esetroot, "Failed to intern ESETROOT_PMAP_ID");
    connection.esetroot_atom_ = *esetroot;
    return connection;
}

Connection::~Connection() { release(); }

// Runs at most once with effect: a moved-from or already released connection has no link and
// returns at once. The wallpaper is settled first because that needs both the live link and the
// current pixmap.
void Connection::release() {
    if (!link_) return;
    if (keep_wallpaper_on_close_ && current_pixmap_ && xcb_connection_has_error(link_.get()) == 0)
        close_keeping_wallpaper();
    // The server frees all of this anyway when the link closes; what is
    // still held here is only handed back a little sooner.
    current_pixmap_.reset();
    // The GC and the pixmap are freed by requests over the link, so they must go before it.
    gc_.reset();
    link_.reset();
}

std::pair<std::uint16_t, std::uint16_t> Connection::screen_dimensions() const {
    return {screen_width_, screen_height_};
}

// The stored size changes only after a good reply; on failure the previous size stays in use.
Status Connection::refresh_screen_size() {
    if (auto usable = check_link(); !usable) return usable;
    xcb_connection_t* link = link_.get();
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(link, xcb_get_geometry(link, root_), &raw_error));
    ErrorPtr error(raw_error);
    if (!geometry) {
        if (error) return std::unexpected(X11Error::reply(reply_error_text(*error)));
        // Neither a reply nor an error means the link broke while waiting, so the link's own state
        // supplies the text.
        return std::unexpected(X11Error::reply(connection_error_text(xcb_connection_has_error(link))));
    }
    screen_width_ = geometry->width;
    screen_height_ = geometry->height;
    return {};
}

unsigned int Connection::mark() const {
    xcb_connection_t* link = link_.get();
    // The server handles one client's requests in order, so the answer to this one shows that the
    // earlier ones have been processed. The focus itself is of no interest.
    const unsigned int sequence = xcb_get_input_focus(link).sequence;
    // Without the flush the request could sit in xcb's output buffer, and the mark would never be
    // reached.
    xcb_flush(link);
    return sequence;
}

bool Connection::reached(unsigned int mark) const {
    xcb_connection_t* link = link_.get();
    // A broken link will never answer; nothing is left to wait for.
    if (xcb_connection_has_error(link) != 0) return true;
    void* raw_reply = nullptr;
    xcb_generic_error_t* raw_error = nullptr;
    // Zero means no answer yet. An error reply counts as reached just like a normal one, and
    // whichever came is freed here.
    if (xcb_poll_for_reply(link, mark, &raw_reply, &raw_error) == 0) return false;
    std::free(raw_reply);
    ErrorPtr error(raw_error);
    return true;
}

bool Connection::is_alive() {
    xcb_connection_t* link = link_.get();
    if (link == nullptr) return false;
    // The first request only proves the link takes writes; the second one's
    // reply proves the server is still reading and answering.
    const auto first = xcb_get_input_focus(link);
    if (xcb_connection_has_error(link) != 0) return false;
    // Nobody will collect the first reply, so xcb is told to drop it instead of keeping it queued.
    xcb_discard_reply(link, first.sequence);
    const auto second = xcb_get_input_focus(link);
    if (xcb_connection_has_error(link) != 0) return false;
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, second, &raw_error));
    ErrorPtr error(raw_error);
    return reply != nullptr;
}

// Looks only at what xcb already knows and sends nothing, so a dead server that has not yet been
// noticed still passes; is_alive is the test that asks.
Status Connection::check_link() const {
    if (!link_) return std::unexpected(X11Error::protocol("the connection was moved away"));
    if (xcb_connection_has_error(link_.get()) != 0) return std::unexpected(link_error(link_.get()));
    return {};
}

Result<xcb_pixmap_t> Connection::allocate_id() {
    // Checked first so that a broken link is reported as such and not as exhausted ids.
    if (auto healthy = check_link(); !healthy) return std::unexpected(std::move(healthy.error()));
    const std::uint32_t id = xcb_generate_id(link_.get());
    if (id == kInvalidId) return std::unexpected(X11Error::protocol("resource ids exhausted"));
    return id;
}

bool Connection::owns_resource(std::uint32_t id) const {
    if (!link_) return false;
    const xcb_setup_t* setup = xcb_get_setup(link_.get());
    // The server gives each client a base, and the mask marks the bits the client may choose. With
    // base 0x400000 and mask 0x1fffff, 0x400003 reduces to the base and is ours, while 0x600003
    // reduces to 0x600000 and is not.
    return (id & ~setup->resource_id_mask) == setup->resource_id_base;
}

bool Connection::compositing_manager_running() {
    // The atom is looked up on first use and kept; after a failed lookup it stays XCB_NONE, so the
    // next call tries again. Failures here and below are answered as no compositing manager.
    if (compositing_manager_atom_ == XCB_NONE) {
        auto atom = intern(fmt::format("_NET_WM_CM_S{}", screen_number_));
        if (!atom) return false;
        compositing_manager_atom_ = *atom;
    }
    xcb_connection_t* link = link_.get();
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(link, xcb_get_selection_owner(link, compositing_manager_atom_), nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

bool Connection::pixmap_exists(xcb_pixmap_t pixmap) const {
    if (!link_) return false;
    xcb_generic_error_t* raw_error = nullptr;
    // Used as an existence probe; the size is ignored. Waiting for the reply also collects the
    // error for an unknown id, which is an expected answer here. A link lost while waiting gives
    // false too.
    ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(link_.get(), xcb_get_geometry(link_.get(), pixmap), &raw_error));
    ErrorPtr error(raw_error);
    return geometry != nullptr;
}

Result<xcb_atom_t> Connection::intern(std::string_view name) const {
    if (auto usable = check_link(); !usable) return std::unexpected(std::move(usable.error()));
    return intern_atom(link_.get(), name, false);
}

}  // namespace orvel::x11
