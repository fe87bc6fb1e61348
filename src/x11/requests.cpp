#include "x11/requests.hpp"

#include <cstring>

#include "x11/connection.hpp"

namespace orvel::x11 {

Error link_error(xcb_connection_t* link) {
    return X11Error::protocol(connection_error_text(xcb_connection_has_error(link)));
}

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

bool round_trip(xcb_connection_t* link) {
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
    return reply != nullptr;
}

}  // namespace orvel::x11
