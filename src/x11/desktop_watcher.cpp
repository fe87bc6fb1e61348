/*
 * Turns X events into desktop, wallpaper and monitor changes, and reads which desktop is showing.
 * Watching comes first: it selects the events on the root window and interns the atoms that
 * everything later compares against or reads. Translating an event sends no request and carries no
 * values, so after a desktop change the caller reads the current state again. Those reads fetch
 * root properties and pass them to plain functions that judge the index, split the names and
 * choose a number. Malformed properties are ignored; only failed requests become errors.
 */
#include "x11/desktop_watcher.hpp"

#include <algorithm>
#include <charconv>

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

// Owns the reply whose memory the view's values point into, so it must outlive every view taken
// from it.
struct PropertyReply {
    ReplyPtr<xcb_get_property_reply_t> reply;

    // An absent property gives a default view. One that is not made of 32-bit units keeps its type
    // and format, for the log, but has no values.
    CardinalProperty view() const {
        if (!reply || reply->type == XCB_NONE) return {};
        CardinalProperty property{reply->type, reply->format, {}};
        // A longer property than we asked for still fills all the words we
        // asked for, so it can never pass for a single value.
        if (reply->format == 32) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
            const int length = xcb_get_property_value_length(reply.get());
            // The length is in bytes, so a single CARDINAL has length 4 and gives one value.
            property.values = std::span(values, length > 0 ? static_cast<std::size_t>(length) / 4 : 0);
        }
        return property;
    }
};

// Up to `words` 32-bit units of a root property, of any type.
Result<ReplyPtr<xcb_get_property_reply_t>> fetch_property(xcb_connection_t* link, xcb_window_t window,
                                                          xcb_atom_t property, std::uint32_t words) {
    // Asking for any type makes the server return the value whatever its type is; with a fixed
    // type, a mismatch would come back without its value. The first 0 leaves the property in
    // place, the second starts reading at its beginning.
    const auto cookie = xcb_get_property(link, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) {
        if (error) return std::unexpected(X11Error::reply(reply_error_text(*error)));
        return std::unexpected(X11Error::reply(connection_error_text(xcb_connection_has_error(link))));
    }
    return reply;
}

Result<PropertyReply> read_property(xcb_connection_t* link, xcb_window_t window, xcb_atom_t property) {
    auto reply = fetch_property(link, window, property, kPropertyWords);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return PropertyReply{std::move(*reply)};
}

// Far more than the names of any real set of desktops take.
constexpr std::uint32_t kNamesWords = 16 * 1024;

// The names' bytes, when the property is text (UTF8_STRING as EWMH says, or
// STRING as some window managers write it); nothing otherwise.
Result<std::optional<std::string>> read_names(xcb_connection_t* link, xcb_window_t window, xcb_atom_t property) {
    auto reply = fetch_property(link, window, property, kNamesWords);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An absent property, or one not made of bytes, is a normal answer and not an error. The type
    // is not compared, so any 8-bit property is taken as text.
    if ((*reply)->type == XCB_NONE || (*reply)->format != 8) return std::nullopt;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply->get()));
    const int length = xcb_get_property_value_length(reply->get());
    return std::string(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The integer a name begins with, if it begins with one that fits.
std::optional<std::uint64_t> leading_number(std::string_view name) {
    std::uint64_t number = 0;
    // Text after the digits is ignored: "3: web" gives 3. "web", " 3" and "-1" give nothing
    // because parsing must start at a digit, and a number too large for 64 bits gives nothing
    // either.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc{} || end == name.data()) return std::nullopt;
    return number;
}

bool is_single_cardinal(const CardinalProperty& property) {
    return property.type == XCB_ATOM_CARDINAL && property.format == 32 && property.values.size() == 1;
}

}  // namespace

// The count can only veto an index. With 4 desktops, index 3 passes and index 4 is dropped; when
// the count is absent or malformed, the index is returned unchecked. An absent current desktop is
// not logged, since a window manager need not set it.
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
    if (index >= count.values.front()) {
        kLog.debug("Ignoring _NET_CURRENT_DESKTOP {}: only {} desktops", index, count.values.front());
        return std::nullopt;
    }
    return index;
}

// A NUL ends a name, so "web\0mail\0" gives two names and no empty third, and a last name without
// its NUL still counts. Empty names in between are kept, because a name's position is its desktop
// index.
std::vector<std::string> split_desktop_names(std::string_view value) {
    std::vector<std::string> names;
    while (!value.empty()) {
        const std::size_t end = value.find('\0');
        names.emplace_back(value.substr(0, end));
        // Has to stop here: npos + 1 wraps to 0, so nothing would be removed and the loop would
        // not end.
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return names;
}

// The number a name begins with wins over the position. For the names "web" and "mail", index 1
// gives number 2. For "1: web" and "mail", index 1 gives no number, because once one name carries
// a number a position could be mistaken for one. An index past the names gives the position and no
// name.
Workspace workspace_at(std::uint32_t index, std::span<const std::string> names) {
    // Widened before adding, so that the largest 32-bit index does not wrap to 0.
    const std::uint64_t position = std::uint64_t{index} + 1;
    if (index >= names.size()) return Workspace{position, std::nullopt};
    Workspace workspace{leading_number(names[index]), names[index]};
    const bool numbered_by_name =
        std::ranges::any_of(names, [](const std::string& name) { return leading_number(name).has_value(); });
    if (!workspace.number && !numbered_by_name) workspace.number = position;
    return workspace;
}

// Events are selected before the caller can read any state, so a change that falls between this
// call and the first read still produces an event.
Result<DesktopWatcher> DesktopWatcher::watch(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    DesktopWatcher watcher;
    watcher.root_ = connection.root();
    watcher.root_pixmap_atom_ = connection.xrootpmap_atom();

    // Property changes on the root come to every client that asks; the mask
    // is this client's own, so nobody else's selection is disturbed.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(link, watcher.root_, XCB_CW_EVENT_MASK, &mask);

    // The reply belongs to xcb's extension cache and must not be freed. The first event number is
    // assigned by the server at run time, so it is stored for translate.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(link, &xcb_randr_id);
    if (randr != nullptr && randr->present) {
        watcher.randr_first_event_ = randr->first_event;
        xcb_randr_select_input(link, watcher.root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    } else {
        kLog.debug("RandR not available, monitor changes are not watched");
    }

    // Interning creates a missing atom, so the comparison in translate works even if a window
    // manager sets the property only later.
    auto current = connection.intern("_NET_CURRENT_DESKTOP");
    if (!current) return forward_error(current, "Failed to intern _NET_CURRENT_DESKTOP");
    watcher.current_desktop_atom_ = *current;
    auto count = connection.intern("_NET_NUMBER_OF_DESKTOPS");
    if (!count) return forward_error(count, "Failed to intern _NET_NUMBER_OF_DESKTOPS");
    watcher.number_of_desktops_atom_ = *count;
    auto names = connection.intern("_NET_DESKTOP_NAMES");
    if (!names) return forward_error(names, "Failed to intern _NET_DESKTOP_NAMES");
    watcher.desktop_names_atom_ = *names;
    return watcher;
}

std::optional<DesktopEvent> DesktopWatcher::translate(const xcb_generic_event_t& event) const {
    // The top bit marks an event sent by another client with SendEvent; masking it gives both
    // kinds the same type number.
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (notify.window != root_) return std::nullopt;
        // The current workspace is worked out from all three properties, so a change to any one of
        // them calls for the same fresh read.
        if (notify.atom == current_desktop_atom_ || notify.atom == number_of_desktops_atom_ ||
            notify.atom == desktop_names_atom_)
            return DesktopChanged{};
        if (notify.atom == root_pixmap_atom_) return RootPixmapChanged{};
        return std::nullopt;
    }
    // Without RandR there is no event base to compare with, and no monitor event was selected.
    if (!randr_first_event_) return std::nullopt;
    if (type == *randr_first_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) return MonitorsChanged{};
    // One event type carries several kinds of RandR news, told apart by the subcode. With a base
    // of 89, screen changes arrive as 89 and these as 90. Other subcodes give nothing.
    if (type == *randr_first_event_ + XCB_RANDR_NOTIFY) {
        const auto& notify = reinterpret_cast<const xcb_randr_notify_event_t&>(event);
        if (notify.subCode == XCB_RANDR_NOTIFY_CRTC_CHANGE || notify.subCode == XCB_RANDR_NOTIFY_OUTPUT_CHANGE)
            return MonitorsChanged{};
    }
    return std::nullopt;
}

// Takes two round trips, one per property. Both replies stay in local variables until
// desktop_index returns, since its arguments point into them.
Result<std::optional<std::uint32_t>> DesktopWatcher::current_desktop(const Connection& connection) const {
    xcb_connection_t* link = connection.xcb();
    auto current = read_property(link, root_, current_desktop_atom_);
    if (!current) return forward_error(current, "Failed to read _NET_CURRENT_DESKTOP");
    auto count = read_property(link, root_, number_of_desktops_atom_);
    if (!count) return forward_error(count, "Failed to read _NET_NUMBER_OF_DESKTOPS");
    return desktop_index(current->view(), count->view());
}

Result<std::optional<Workspace>> DesktopWatcher::current_workspace(const Connection& connection) const {
    auto index = current_desktop(connection);
    if (!index) return forward_error(index);
    // With no usable index there is nothing to name, so the round trip for the names is saved.
    if (!*index) return std::nullopt;
    auto names = read_names(connection.xcb(), root_, desktop_names_atom_);
    if (!names) return forward_error(names, "Failed to read _NET_DESKTOP_NAMES");
    // Missing or unusable names become an empty list, so the workspace still gets its position as
    // number, just without a name.
    const auto split = *names ? split_desktop_names(**names) : std::vector<std::string>{};
    return workspace_at(**index, split);
}

}  // namespace orvel::x11
