/*
 * Sends single X requests on a bare connection and turns their outcome into return values. Where a
 * reply is read, the reply and the server's error go to owning pointers first, and failed_reply
 * then picks the message. check_link reads the error state that xcb keeps once a connection has
 * failed; generate_id runs it before asking for an id, and attach_segment builds on generate_id.
 */
#include "x11/requests.hpp"

#include <cstring>
#include <utility>

#include <xcb/shm.h>

#include "x11/connection.hpp"

namespace orvel::x11 {
namespace {

constexpr std::uint32_t kInvalidId = 0xFFFFFFFFu;

}  // namespace

Error link_error(xcb_connection_t* link) {
    return X11Error::protocol(connection_error_text(xcb_connection_has_error(link)));
}

Error failed_reply(xcb_connection_t* link, const ErrorPtr& error) {
    // A server error can arrive on a link that still works, so it is looked at before the link's
    // state.
    if (error) return X11Error::reply(reply_error_text(*error));
    const int code = xcb_connection_has_error(link);
    return X11Error::reply(code != 0 ? connection_error_text(code) : "no reply from the X server");
}

Result<xcb_atom_t> intern_atom(xcb_connection_t* link, std::string_view name, bool only_if_exists) {
    const auto cookie =
        xcb_intern_atom(link, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(link, cookie, &raw_error));
    // Takes over the error xcb allocated before either return below.
    ErrorPtr error(raw_error);
    if (!reply) return std::unexpected(failed_reply(link, error));
    return reply->atom;
}

Result<std::optional<xcb_pixmap_t>> read_pixmap_property(xcb_connection_t* link, xcb_window_t window,
                                                         xcb_atom_t property) {
    // The length counts 4-byte units, so 1 asks for a single id; the 0 after the link leaves the
    // property in place.
    const auto cookie = xcb_get_property(link, 0, window, property, XCB_ATOM_PIXMAP, 0, 1);
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return std::unexpected(failed_reply(link, error));
    // A missing property still gets a reply, with type None and no data, so it ends here as an
    // empty result rather than an error.
    if (reply->type != XCB_ATOM_PIXMAP || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4) {
        return std::optional<xcb_pixmap_t>{};
    }
    xcb_pixmap_t pixmap;
    std::memcpy(&pixmap, xcb_get_property_value(reply.get()), sizeof pixmap);
    if (pixmap == XCB_NONE) return std::optional<xcb_pixmap_t>{};
    return std::optional<xcb_pixmap_t>{pixmap};
}

bool round_trip(xcb_connection_t* link) {
    // The focus itself is of no interest: the server handles a connection's requests in order, so
    // this answer comes after everything sent earlier.
    ReplyPtr<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
    return reply != nullptr;
}

Status check_link(xcb_connection_t* link) {
    if (const int code = xcb_connection_has_error(link); code != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(code)));
    return {};
}

Result<std::uint32_t> generate_id(xcb_connection_t* link) {
    // xcb_generate_id gives the same all-ones value on a broken link, so checking first keeps that
    // case apart from exhausted ids.
    if (auto healthy = check_link(link); !healthy) return std::unexpected(std::move(healthy.error()));
    const std::uint32_t id = xcb_generate_id(link);
    if (id == kInvalidId) return std::unexpected(X11Error::protocol("resource ids exhausted"));
    return id;
}

std::optional<std::uint32_t> attach_segment(xcb_connection_t* link, int id, bool trusted) {
    auto segment = generate_id(link);
    if (!segment) return std::nullopt;
    const auto shm_id = static_cast<std::uint32_t>(id);
    ErrorPtr error;
    // A trusted attach is only queued, and a refusal would not show in the result here. The
    // checked one waits for the server's answer. The last argument, 1, makes the attachment
    // read-only.
    if (trusted)
        xcb_shm_attach(link, *segment, shm_id, 1);
    else
        error.reset(xcb_request_check(link, xcb_shm_attach_checked(link, *segment, shm_id, 1)));
    // xcb_request_check also returns null when the link breaks, so a null error alone does not
    // prove success.
    if (error || xcb_connection_has_error(link) != 0) return std::nullopt;
    return *segment;
}

}  // namespace orvel::x11
