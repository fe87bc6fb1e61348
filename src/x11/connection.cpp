#include "x11/connection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <xcb/xcbext.h>

#include "util/log.hpp"
#include "util/text.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::connection"};

// Fixed bytes of a PutImage request that the row arithmetic reserves.
constexpr std::uint64_t kPutImageOverhead = 28;
constexpr std::uint32_t kBytesPerPixel = 4;
constexpr xcb_pixmap_t kInvalidId = 0xFFFFFFFFu;

std::string_view core_error_name(std::uint8_t code) {
    static constexpr std::array<std::string_view, 18> kNames{
        "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    return code < kNames.size() ? kNames[code] : std::string_view{};
}

// Swaps the red and blue bytes of `pixels` RGBA pixels; alpha and green stay.
void swizzle_rgba_to_bgra(const std::uint8_t* source, std::uint8_t* target, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t pixel;
        std::memcpy(&pixel, source + i * kBytesPerPixel, sizeof pixel);
        if constexpr (std::endian::native == std::endian::little) {
            pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
        } else {
            pixel = (pixel & 0x00FF00FFu) | ((pixel >> 16) & 0xFF00u) | ((pixel & 0xFF00u) << 16);
        }
        std::memcpy(target + i * kBytesPerPixel, &pixel, sizeof pixel);
    }
}

void fill_opaque_black(std::uint8_t* target, std::size_t pixels) {
    static constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 0xFF};
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(target + i * kBytesPerPixel, kBlack.data(), kBlack.size());
}

Error link_error(xcb_connection_t* link) {
    return X11Error::protocol(connection_error_text(xcb_connection_has_error(link)));
}

// The error of a failed reply wait: the server's error reply if there was
// one, else whatever broke the link.
Error failed_reply(xcb_connection_t* link, const ErrorPtr& error) {
    if (error) return X11Error::reply(reply_error_text(*error));
    const int code = xcb_connection_has_error(link);
    return X11Error::reply(code != 0 ? connection_error_text(code) : "no reply from the X server");
}

Result<xcb_atom_t> intern_atom(xcb_connection_t* link, std::string_view name, bool only_if_exists) {
    const auto cookie =
        xcb_intern_atom(link, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return std::unexpected(failed_reply(link, error));
    return reply->atom;
}

// The single pixmap id a PIXMAP/32 property holds, if it holds one.
Result<std::optional<xcb_pixmap_t>> read_pixmap_property(xcb_connection_t* link, xcb_window_t window,
                                                         xcb_atom_t property) {
    const auto cookie = xcb_get_property(link, 0, window, property, XCB_ATOM_PIXMAP, 0, 1);
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return std::unexpected(failed_reply(link, error));
    if (reply->type != XCB_ATOM_PIXMAP || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) {
        return std::optional<xcb_pixmap_t>{};
    }
    xcb_pixmap_t pixmap;
    std::memcpy(&pixmap, xcb_get_property_value(reply.get()), sizeof pixmap);
    if (pixmap == XCB_NONE) return std::optional<xcb_pixmap_t>{};
    return std::optional<xcb_pixmap_t>{pixmap};
}

// Waits until the server has handled everything sent so far.
bool round_trip(xcb_connection_t* link) {
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
    return reply != nullptr;
}

}  // namespace

Error X11Error::no_display() {
    return Error("DISPLAY environment variable not set. Is an X11 server running?");
}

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
        case 0:
            return "no error";
        case XCB_CONN_ERROR:
            return "connection error (socket, pipe or stream failure, or the server refused the connection)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "connection closed: extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "connection closed: insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "connection closed: request longer than the server accepts";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "invalid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display has no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "connection closed: file descriptor passing failed";
        default:
            return fmt::format("connection error {}", code);
    }
}

std::string reply_error_text(const xcb_generic_error_t& error) {
    const std::string_view name = core_error_name(error.error_code);
    const std::string code =
        name.empty() ? fmt::format("error {}", error.error_code) : fmt::format("{} (error {})", name, error.error_code);
    return fmt::format("{} in request {}.{}, resource 0x{:x}", code, error.major_code, error.minor_code,
                       error.resource_id);
}

std::uint32_t rows_per_put_image(std::uint32_t max_request_length, std::uint32_t width) {
    const std::uint64_t request_bytes = std::uint64_t{max_request_length} * 4;
    const std::uint64_t row_bytes = std::uint64_t{width} * kBytesPerPixel;
    if (row_bytes == 0 || request_bytes <= kPutImageOverhead) return 1;
    const std::uint64_t rows = (request_bytes - kPutImageOverhead) / row_bytes;
    return rows == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, UINT32_MAX));
}

std::vector<RowBand> plan_row_bands(std::uint32_t max_request_length, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t rows = rows_per_put_image(max_request_length, width);
    std::vector<RowBand> bands;
    bands.reserve(height / rows + 1);
    for (std::uint32_t y = 0; y < height; y += std::min(rows, height - y)) {
        bands.push_back({y, std::min(rows, height - y)});
    }
    return bands;
}

void convert_band(const media::RgbaImage& image, std::uint32_t screen_width, RowBand band,
                  std::span<std::uint8_t> out) {
    const std::size_t out_stride = std::size_t{screen_width} * kBytesPerPixel;
    if (out_stride == 0) return;
    const std::size_t image_stride = std::size_t{image.width} * kBytesPerPixel;
    // Trust the pixel buffer's real length over the dimensions it claims.
    const std::size_t present_rows =
        image_stride == 0 ? 0 : std::min<std::size_t>(image.height, image.pixels.size() / image_stride);
    const std::size_t copied_width = std::min(image.width, screen_width);
    const std::size_t rows = std::min<std::size_t>(band.rows, out.size() / out_stride);
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* target = out.data() + r * out_stride;
        const std::size_t y = std::size_t{band.y} + r;
        std::size_t converted = 0;
        if (y < present_rows) {
            swizzle_rgba_to_bgra(image.pixels.data() + y * image_stride, target, copied_width);
            converted = copied_width;
        }
        fill_opaque_black(target + converted * kBytesPerPixel, screen_width - converted);
    }
}

namespace {

// Rows streamed to the server go in bands this small, so its copying
// overlaps their making and the band stays in the cache.
constexpr std::size_t kStreamedBandBytes = 256 * 1024;

// Converts the rows it is handed into PutImage's layout, one band at a
// time, and sends each band once it is full.
class BandUploader final : public media::RowSink {
public:
    BandUploader(xcb_connection_t* link, xcb_drawable_t pixmap, xcb_gcontext_t gc, std::uint8_t depth,
                 std::uint32_t width, std::uint32_t height, std::uint32_t band_rows)
        : link_(link),
          pixmap_(pixmap),
          gc_(gc),
          depth_(depth),
          width_(width),
          height_(height),
          band_rows_(band_rows),
          stride_(std::size_t{width} * kBytesPerPixel),
          buffer_(band_rows * stride_) {}

    void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
        if (y != next_ || y >= height_) return;  // rows come in order, once
        swizzle_rgba_to_bgra(rgba, buffer_.data() + (y - band_y_) * stride_, width_);
        advance();
    }

    void finish() {
        while (next_ < height_) {
            fill_opaque_black(buffer_.data() + (next_ - band_y_) * stride_, width_);
            advance();
        }
    }

private:
    void advance() {
        ++next_;
        if (next_ - band_y_ == band_rows_ || next_ == height_) send();
    }

    void send() {
        const std::uint32_t rows = next_ - band_y_;
        xcb_put_image(link_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(width_),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(band_y_), 0, depth_,
                      static_cast<std::uint32_t>(rows * stride_), buffer_.data());
        band_y_ = next_;
    }

    xcb_connection_t* link_;
    xcb_drawable_t pixmap_;
    xcb_gcontext_t gc_;
    std::uint8_t depth_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t band_rows_;
    std::size_t stride_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t band_y_ = 0;
    std::uint32_t next_ = 0;
};

}  // namespace

Result<Connection> Connection::create() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || !util::is_valid_utf8(display)) return std::unexpected(X11Error::no_display());

    Connection connection;
    // The name is passed on as read, so the error shows exactly what was tried.
    connection.link_.reset(xcb_connect(display, &connection.screen_number_));
    xcb_connection_t* link = connection.link_.get();
    if (const int code = xcb_connection_has_error(link); code != 0) {
        return std::unexpected(X11Error::connection_failed(display, connection_error_text(code)));
    }

    const xcb_setup_t* setup = xcb_get_setup(link);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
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
    if (auto sent = connection.check_link(); !sent) return std::unexpected(std::move(sent.error()));

    auto xrootpmap = intern_atom(link, "_XROOTPMAP_ID", false);
    if (!xrootpmap) return forward_error(xrootpmap, "Failed to intern _XROOTPMAP_ID");
    connection.xrootpmap_atom_ = *xrootpmap;
    auto esetroot = intern_atom(link, "ESETROOT_PMAP_ID", false);
    if (!esetroot) return forward_error(esetroot, "Failed to intern ESETROOT_PMAP_ID");
    connection.esetroot_atom_ = *esetroot;
    return connection;
}

Connection::~Connection() {
    release();
}

void Connection::release() {
    if (!link_) return;
    if (keep_wallpaper_on_close_ && current_pixmap_ && xcb_connection_has_error(link_.get()) == 0)
        close_keeping_wallpaper();
    // The server frees all of this anyway when the link closes; what is
    // still held here is only handed back a little sooner.
    current_pixmap_.reset();
    gc_.reset();
    link_.reset();
}

std::pair<std::uint16_t, std::uint16_t> Connection::screen_dimensions() const {
    return {screen_width_, screen_height_};
}

Status Connection::refresh_screen_size() {
    if (auto usable = check_link(); !usable) return usable;
    xcb_connection_t* link = link_.get();
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(link, xcb_get_geometry(link, root_), &raw_error));
    ErrorPtr error(raw_error);
    if (!geometry) {
        if (error) return std::unexpected(X11Error::reply(reply_error_text(*error)));
        return std::unexpected(X11Error::reply(connection_error_text(xcb_connection_has_error(link))));
    }
    screen_width_ = geometry->width;
    screen_height_ = geometry->height;
    return {};
}

unsigned int Connection::mark() const {
    xcb_connection_t* link = link_.get();
    const unsigned int sequence = xcb_get_input_focus(link).sequence;
    xcb_flush(link);
    return sequence;
}

bool Connection::reached(unsigned int mark) const {
    xcb_connection_t* link = link_.get();
    // A broken link will never answer; nothing is left to wait for.
    if (xcb_connection_has_error(link) != 0) return true;
    void* raw_reply = nullptr;
    xcb_generic_error_t* raw_error = nullptr;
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
    xcb_discard_reply(link, first.sequence);
    const auto second = xcb_get_input_focus(link);
    if (xcb_connection_has_error(link) != 0) return false;
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, second, &raw_error));
    ErrorPtr error(raw_error);
    return reply != nullptr;
}

Status Connection::check_link() const {
    if (!link_) return std::unexpected(X11Error::protocol("the connection was moved away"));
    if (xcb_connection_has_error(link_.get()) != 0) return std::unexpected(link_error(link_.get()));
    return {};
}

Result<xcb_pixmap_t> Connection::allocate_id() {
    if (auto healthy = check_link(); !healthy) return std::unexpected(std::move(healthy.error()));
    const std::uint32_t id = xcb_generate_id(link_.get());
    if (id == kInvalidId) return std::unexpected(X11Error::protocol("resource ids exhausted"));
    return id;
}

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
    const std::size_t stride = std::size_t{screen_width_} * kBytesPerPixel;
    const auto band_rows = static_cast<std::uint32_t>(std::clamp<std::size_t>(
        kStreamedBandBytes / std::max<std::size_t>(stride, 1), 1, rows_per_put_image(max_request_length_, screen_width_)));
    BandUploader uploader(link_.get(), pixmap->get(), gc_.get(), root_depth_, screen_width_, screen_height_, band_rows);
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
    const std::vector<RowBand> bands = plan_row_bands(max_request_length_, screen_width_, screen_height_);
    if (bands.empty()) return {};
    // One band-sized buffer, reused: xcb has written or copied a request's
    // data by the time xcb_put_image returns.
    const std::size_t stride = std::size_t{screen_width_} * kBytesPerPixel;
    std::vector<std::uint8_t> buffer(bands.front().rows * stride);
    for (const RowBand& band : bands) {
        const std::size_t length = band.rows * stride;
        convert_band(image, screen_width_, band, std::span(buffer.data(), length));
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

bool Connection::owns_resource(std::uint32_t id) const {
    if (!link_) return false;
    const xcb_setup_t* setup = xcb_get_setup(link_.get());
    return (id & ~setup->resource_id_mask) == setup->resource_id_base;
}

Result<std::optional<xcb_pixmap_t>> Connection::published_root_pixmap() const {
    if (auto usable = check_link(); !usable) return std::unexpected(std::move(usable.error()));
    return read_pixmap_property(link_.get(), root_, xrootpmap_atom_);
}

bool Connection::compositing_manager_running() {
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
    ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(link_.get(), xcb_get_geometry(link_.get(), pixmap), &raw_error));
    ErrorPtr error(raw_error);
    return geometry != nullptr;
}

Result<xcb_atom_t> Connection::intern(std::string_view name) const {
    if (auto usable = check_link(); !usable) return std::unexpected(std::move(usable.error()));
    return intern_atom(link_.get(), name, false);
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
