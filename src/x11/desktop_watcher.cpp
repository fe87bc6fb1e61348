/*
 * Turns root-window property changes and RandR notifications into DesktopEvent values, and reads
 * the current desktop index from two root properties. watch() selects the events and stores the
 * atoms and the RandR event base that translate() compares against; translate() itself sends
 * nothing to the server. DesktopChanged carries no index, so its receiver asks current_desktop(),
 * which fetches both properties and lets desktop_index() judge them. A lost link or an error reply
 * comes back as an error, a missing or malformed desktop property as an empty optional.
 */
#include "x11/desktop_watcher.hpp"

#include <xcb/randr.h>

#include "util/log.hpp"
#include "x11/connection.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::desktop_watcher"};

// More than a well-formed desktop property ever holds, so that a longer,
// malformed one shows its excess.
constexpr std::uint32_t kPropertyWords = 4;

// Owns the reply that view() points into: the returned span is valid only as long as this object
// keeps it.
struct PropertyReply {
    ReplyPtr<xcb_get_property_reply_t> reply;

    CardinalProperty view() const {
        if (!reply || reply->type == XCB_NONE) return {};
        // Type and format are filled in even when the values are not taken, so that desktop_index
        // can log what it rejects. Data of format 8 or 16 stays an empty span instead of being
        // misread as 32-bit words.
        CardinalProperty property{reply->type, reply->format, {}};
        // A longer property than we asked for still fills all the words we
        // asked for, so it can never pass for a single value.
        if (reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
            const int length = xcb_get_property_value_length(reply.get());
            // The length is in bytes: one CARDINAL gives 4 / 4 = 1 value, while a ten-value
            // property, cut to the four words requested, gives 16 / 4 = 4.
            property.values = std::span(values, length > 0 ? static_cast<std::size_t>(length) / 4 : 0);
        }
        return property;
    }
};

Result<PropertyReply> read_property(xcb_connection_t* link, xcb_window_t window, xcb_atom_t property) {
    // With a specific type the server would withhold the value of a mismatched property; asking
    // for any type brings its values back too.
    const auto cookie = xcb_get_property(link, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kPropertyWords);
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    // A property that does not exist still yields a reply, with type XCB_NONE. No reply and no
    // error means the link broke.
    if (!reply) {
        if (error) return std::unexpected(X11Error::reply(reply_error_text(*error)));
        return std::unexpected(X11Error::reply(connection_error_text(xcb_connection_has_error(link))));
    }
    return PropertyReply{std::move(reply)};
}

// The size check is also what makes front() valid in desktop_index.
bool is_single_cardinal(const CardinalProperty& property) {
    return property.type == XCB_ATOM_CARDINAL && property.format == 32 && property.values.size() == 1;
}

}  // namespace

std::optional<std::uint32_t> desktop_index(const CardinalProperty& current, const CardinalProperty& count) {
    if (current.type == XCB_NONE) return std::nullopt;
    if (!is_single_cardinal(current)) {
        kLog.debug("Ignoring _NET_CURRENT_DESKTOP: not a single 32-bit CARDINAL (type {}, format {}, {} values)",
                   current.type, current.format, current.values.size());
        return std::nullopt;
    }
    const std::uint32_t index = current.values.front();
    if (count.type == XCB_NONE) return index;
    if (!is_single_cardinal(count)) {
        kLog.debug("Ignoring _NET_NUMBER_OF_DESKTOPS: not a single 32-bit CARDINAL (type {}, format {}, {} values)",
                   count.type, count.format, count.values.size());
        return index;
    }
    // Indices start at 0: with a count of 4, index 3 passes and 4 is dropped, and a count of 0
    // rejects every index.
    if (index >= count.values.front()) {
        kLog.debug("Ignoring _NET_CURRENT_DESKTOP {}: only {} desktops", index, count.values.front());
        return std::nullopt;
    }
    return index;
}

Result<DesktopWatcher> DesktopWatcher::watch(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    DesktopWatcher watcher;
    watcher.root_ = connection.root();
    watcher.root_pixmap_atom_ = connection.xrootpmap_atom();

    // Property changes on the root come to every client that asks; the mask
    // is this client's own, so nobody else's selection is disturbed.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // This replaces the whole mask this connection holds on the root, so a later selection there
    // must merge its bits with these, as add_root_property_changes does.
    xcb_change_window_attributes(link, watcher.root_, XCB_CW_EVENT_MASK, &mask);

    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(link, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
        // The server assigns extension event codes at run time, so the base has to be remembered
        // for translate().
        watcher.randr_first_event_ = randr->first_event;
        xcb_randr_select_input(link, watcher.root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    } else {
        kLog.debug("RandR not available, monitor changes are not watched");
    }

    // Interning creates a missing atom, so the comparison in translate() works even if the window
    // manager starts later.
    auto current = connection.intern("_NET_CURRENT_DESKTOP");
    if (!current) return forward_error(current, "Failed to intern _NET_CURRENT_DESKTOP");
    watcher.current_desktop_atom_ = *current;
    auto count = connection.intern("_NET_NUMBER_OF_DESKTOPS");
    if (!count) return forward_error(count, "Failed to intern _NET_NUMBER_OF_DESKTOPS");
    watcher.number_of_desktops_atom_ = *count;
    return watcher;
}

std::optional<DesktopEvent> DesktopWatcher::translate(const xcb_generic_event_t& event) const {
    // The top bit marks events sent by another client with SendEvent; masking it off lets them
    // match the same codes.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (notify.window != root_) return std::nullopt;
        // The count matters too: index 4 is rejected while the count is 4 and becomes valid once
        // it is 5.
        if (notify.atom == current_desktop_atom_ || notify.atom == number_of_desktops_atom_) return DesktopChanged{};
        if (notify.atom == root_pixmap_atom_) return RootPixmapChanged{};
        return std::nullopt;
    }
    if (!randr_first_event_) return std::nullopt;
    if (type == *randr_first_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) return MonitorsChanged{};
    if (type == *randr_first_event_ + XCB_RANDR_NOTIFY) {
        // CRTC, output and other RandR changes share this one event code; the subcode tells them
        // apart.
        const auto& notify = reinterpret_cast<const xcb_randr_notify_event_t&>(event);
        if (notify.subCode == XCB_RANDR_NOTIFY_CRTC_CHANGE || notify.subCode == XCB_RANDR_NOTIFY_OUTPUT_CHANGE)
            return MonitorsChanged{};
    }
    return std::nullopt;
}

Result<std::optional<std::uint32_t>> DesktopWatcher::current_desktop(const Connection& connection) const {
    xcb_connection_t* link = connection.xcb();
    auto current = read_property(link, root_, current_desktop_atom_);
    if (!current) return forward_error(current, "Failed to read _NET_CURRENT_DESKTOP");
    auto count = read_property(link, root_, number_of_desktops_atom_);
    if (!count) return forward_error(count, "Failed to read _NET_NUMBER_OF_DESKTOPS");
    // Both replies are locals that outlive this call, which the spans from view() depend on.
    return desktop_index(current->view(), count->view());
}

}  // namespace orvel::x11
