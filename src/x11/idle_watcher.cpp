#include "x11/idle_watcher.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <xcb/dpms.h>
#include <xcb/screensaver.h>

#include "util/log.hpp"
#include "x11/connection.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::idle"};

// Far more windows than any window manager lists; a longer list is cut
// rather than allocated whole.
constexpr std::uint32_t kMaxListedClients = 1u << 16;
// _NET_WM_STATE holds a handful of atoms; the cap only bounds a broken one.
constexpr std::uint32_t kMaxStateAtoms = 64;

// What a client window must tell us about: its _NET_WM_STATE (property
// changes) and its moves, resizes, mapping and end (structure changes).
constexpr std::uint32_t kClientEvents = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

// A reply, or the error the server sent in its place; both empty when the
// link broke while we waited.
template <class Reply>
struct Answer {
    ReplyPtr<Reply> reply;
    ErrorPtr error;
};

template <class Reply, class Cookie>
Answer<Reply> take_answer(xcb_connection_t* link, Cookie cookie,
                          Reply* (*take)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<Reply> reply(take(link, cookie, &raw_error));
    return {std::move(reply), ErrorPtr(raw_error)};
}

template <class Reply>
Result<ReplyPtr<Reply>> required(xcb_connection_t* link, Answer<Reply> answer) {
    if (answer.reply) return std::move(answer.reply);
    if (answer.error) return std::unexpected(X11Error::reply(reply_error_text(*answer.error)));
    return std::unexpected(X11Error::reply(connection_error_text(xcb_connection_has_error(link))));
}

// The 32-bit values of a property reply, when it has the expected type.
std::span<const std::uint32_t> values_of_type(const xcb_get_property_reply_t& reply, xcb_atom_t type) {
    if (reply.type != type || reply.format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(&reply));
    const int length = xcb_get_property_value_length(&reply);
    return {values, length > 0 ? static_cast<std::size_t>(length) / 4 : 0};
}

// xcb_change_window_attributes replaces this client's whole event mask on
// the window, and the desktop watcher listens on the root over the same
// connection: what is selected already has to be kept.
Status add_root_property_changes(xcb_connection_t* link, xcb_window_t root) {
    auto attributes =
        required(link, take_answer(link, xcb_get_window_attributes(link, root), xcb_get_window_attributes_reply));
    if (!attributes) return forward_error(attributes);
    const std::uint32_t mask = (*attributes)->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(link, root, XCB_CW_EVENT_MASK, &mask);
    return {};
}

// The first event code of MIT-SCREEN-SAVER once its notifications are
// selected; nothing when the server lacks the extension.
std::optional<std::uint8_t> select_screen_saver_notifications(xcb_connection_t* link, xcb_window_t root) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(link, &xcb_screensaver_id);
    if (extension == nullptr || !extension->present) {
        kLog.debug("MIT-SCREEN-SAVER not available, the screen saver is not watched");
        return std::nullopt;
    }
    xcb_screensaver_select_input(link, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
    return extension->first_event;
}

// Xorg announces the DPMS extension even when no driver can switch a
// display off; only a capable server is worth asking over and over.
bool display_power_capable(xcb_connection_t* link) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(link, &xcb_dpms_id);
    if (extension == nullptr || !extension->present) {
        kLog.debug("DPMS not available, display power is not watched");
        return false;
    }
    auto capable = required(link, take_answer(link, xcb_dpms_capable(link), xcb_dpms_capable_reply));
    if (!capable) {
        kLog.debug("DPMS capability unknown, display power is not watched: {}", capable.error().message());
        return false;
    }
    if (!(*capable)->capable) kLog.debug("DPMS present but not capable, display power is not watched");
    return (*capable)->capable != 0;
}

// The window manager's _NET_CLIENT_LIST, sorted; empty when there is no
// window manager or its list is malformed.
Result<std::vector<xcb_window_t>> read_client_list(xcb_connection_t* link, xcb_window_t root, xcb_atom_t atom) {
    auto reply =
        required(link, take_answer(link, xcb_get_property(link, 0, root, atom, XCB_ATOM_WINDOW, 0, kMaxListedClients),
                                   xcb_get_property_reply));
    if (!reply) return forward_error(reply);
    const xcb_get_property_reply_t& list = **reply;
    if (list.type != XCB_NONE && (list.type != XCB_ATOM_WINDOW || list.format != 32))
        kLog.debug("Ignoring _NET_CLIENT_LIST: not a list of 32-bit WINDOWs (type {}, format {})", list.type,
                   list.format);
    const auto windows = values_of_type(list, XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> sorted(windows.begin(), windows.end());
    std::ranges::sort(sorted);
    const auto duplicates = std::ranges::unique(sorted);
    sorted.erase(duplicates.begin(), duplicates.end());
    return sorted;
}

std::vector<xcb_window_t> missing_from(const std::vector<xcb_window_t>& windows,
                                       const std::vector<xcb_window_t>& others) {
    std::vector<xcb_window_t> missing;
    std::ranges::set_difference(windows, others, std::back_inserter(missing));
    return missing;
}

// Where `window` lies on the root, found through the window manager's frame;
// nothing when it went away meanwhile.
std::optional<WindowArea> root_area(xcb_connection_t* link, xcb_window_t window, xcb_window_t root) {
    const auto geometry_cookie = xcb_get_geometry(link, window);
    const auto origin_cookie = xcb_translate_coordinates(link, window, root, 0, 0);
    const auto geometry = take_answer(link, geometry_cookie, xcb_get_geometry_reply);
    const auto origin = take_answer(link, origin_cookie, xcb_translate_coordinates_reply);
    if (!geometry.reply || !origin.reply) return std::nullopt;
    return WindowArea{origin.reply->dst_x, origin.reply->dst_y, geometry.reply->width, geometry.reply->height};
}

bool contains(const WindowArea& window, const display::Output& monitor) {
    const std::int64_t window_right = std::int64_t{window.x} + window.width;
    const std::int64_t window_bottom = std::int64_t{window.y} + window.height;
    return window.x <= monitor.x && window.y <= monitor.y && window_right >= std::int64_t{monitor.x} + monitor.width &&
           window_bottom >= std::int64_t{monitor.y} + monitor.height;
}

}  // namespace

bool covers_every_monitor(std::span<const WindowArea> windows, std::span<const display::Output> monitors) {
    return !monitors.empty() && std::ranges::all_of(monitors, [&](const display::Output& monitor) {
        return std::ranges::any_of(windows, [&](const WindowArea& window) { return contains(window, monitor); });
    });
}

Result<IdleWatcher> IdleWatcher::watch(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    IdleWatcher watcher;
    watcher.root_ = connection.root();
    if (auto selected = add_root_property_changes(link, watcher.root_); !selected)
        return forward_error(selected, "Failed to listen for property changes on the root window");
    watcher.screen_saver_first_event_ = select_screen_saver_notifications(link, watcher.root_);
    watcher.display_power_capable_ = display_power_capable(link);

    const std::pair<std::string_view, xcb_atom_t IdleWatcher::*> atoms[] = {
        {"_NET_CLIENT_LIST", &IdleWatcher::client_list_atom_},
        {"_NET_CURRENT_DESKTOP", &IdleWatcher::current_desktop_atom_},
        {"_NET_WM_STATE", &IdleWatcher::wm_state_atom_},
        {"_NET_WM_STATE_FULLSCREEN", &IdleWatcher::fullscreen_atom_},
        {"_NET_WM_STATE_HIDDEN", &IdleWatcher::hidden_atom_},
    };
    for (const auto& [name, member] : atoms) {
        auto atom = connection.intern(name);
        if (!atom) return forward_error(atom, fmt::format("Failed to intern {}", name));
        watcher.*member = *atom;
    }
    return watcher;
}

bool IdleWatcher::affected_by(const xcb_generic_event_t& event) const {
    const std::uint8_t type = event.response_type & 0x7f;
    if (screen_saver_first_event_ && type == *screen_saver_first_event_ + XCB_SCREENSAVER_NOTIFY) return true;
    switch (type) {
        case XCB_PROPERTY_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            // Window managers that unmap only their frames on a desktop
            // switch tell the client nothing; the switch itself shows.
            if (notify.window == root_) return notify.atom == client_list_atom_ || notify.atom == current_desktop_atom_;
            return notify.atom == wm_state_atom_ && is_watched_client(notify.window);
        }
        // A window manager that moves a frame sends the client a synthetic
        // ConfigureNotify with its new place on the root, which arrives here
        // as well.
        case XCB_CONFIGURE_NOTIFY:
            return is_watched_client(reinterpret_cast<const xcb_configure_notify_event_t&>(event).window);
        case XCB_MAP_NOTIFY: return is_watched_client(reinterpret_cast<const xcb_map_notify_event_t&>(event).window);
        case XCB_UNMAP_NOTIFY:
            return is_watched_client(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window);
        case XCB_REPARENT_NOTIFY:
            return is_watched_client(reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window);
        case XCB_DESTROY_NOTIFY:
            return is_watched_client(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
        default: return false;
    }
}

Result<std::optional<Unseen>> IdleWatcher::check(const Connection& connection,
                                                 std::span<const display::Output> monitors) {
    xcb_connection_t* link = connection.xcb();
    // Listening comes before reading, so that a change landing after the
    // reads below still sends an event.
    if (auto followed = follow_clients(link); !followed)
        return forward_error(followed, "Failed to follow the window manager's clients");

    auto saver = screen_saver_active(link);
    if (!saver) return forward_error(saver, "Failed to query the screen saver");
    if (*saver) return Unseen::ScreenSaver;

    auto off = display_off(link);
    if (!off) return forward_error(off, "Failed to query the display power level");
    if (*off) return Unseen::DisplayOff;

    auto areas = fullscreen_areas(link);
    if (!areas) return forward_error(areas, "Failed to look for fullscreen windows");
    if (areas->empty()) return std::nullopt;
    if (monitors.empty()) {
        const auto [width, height] = connection.screen_dimensions();
        const display::Output screen{.width = width, .height = height};
        return covers_every_monitor(*areas, std::span(&screen, 1)) ? std::optional(Unseen::Fullscreen) : std::nullopt;
    }
    return covers_every_monitor(*areas, monitors) ? std::optional(Unseen::Fullscreen) : std::nullopt;
}

// Selecting on a window that has been destroyed since the list was read
// earns a BadWindow error event and nothing else, so no check comes first.
// Nothing else in this program listens on other programs' windows, so
// replacing our mask there disturbs nobody.
Status IdleWatcher::follow_clients(xcb_connection_t* link) {
    auto listed = read_client_list(link, root_, client_list_atom_);
    if (!listed) return forward_error(listed);
    for (const xcb_window_t window : missing_from(*listed, clients_))
        xcb_change_window_attributes(link, window, XCB_CW_EVENT_MASK, &kClientEvents);
    // A window that left the list but lives on (withdrawn, or no longer
    // managed) would otherwise go on waking the caller.
    const std::uint32_t no_events = XCB_EVENT_MASK_NO_EVENT;
    for (const xcb_window_t window : missing_from(clients_, *listed))
        xcb_change_window_attributes(link, window, XCB_CW_EVENT_MASK, &no_events);
    clients_ = std::move(*listed);
    return {};
}

Result<bool> IdleWatcher::screen_saver_active(xcb_connection_t* link) const {
    if (!screen_saver_first_event_) return false;
    auto info =
        required(link, take_answer(link, xcb_screensaver_query_info(link, root_), xcb_screensaver_query_info_reply));
    if (!info) return forward_error(info);
    return (*info)->state == XCB_SCREENSAVER_STATE_ON;
}

Result<bool> IdleWatcher::display_off(xcb_connection_t* link) const {
    if (!display_power_capable_) return false;
    auto info = required(link, take_answer(link, xcb_dpms_info(link), xcb_dpms_info_reply));
    if (!info) return forward_error(info);
    // The level keeps its last value while DPMS is disabled.
    return (*info)->state != 0 && (*info)->power_level != XCB_DPMS_DPMS_MODE_ON;
}

// The areas of the listed clients that are fullscreen, not hidden and
// viewable. Window managers unmap the windows of other desktops, and a
// window inside an unmapped frame is not viewable either.
Result<std::vector<WindowArea>> IdleWatcher::fullscreen_areas(xcb_connection_t* link) const {
    struct ClientQuery {
        xcb_window_t window;
        xcb_get_property_cookie_t state;
        xcb_get_window_attributes_cookie_t attributes;
    };
    // All questions go out before the first answer is awaited: one round
    // trip however many clients there are.
    std::vector<ClientQuery> queries;
    queries.reserve(clients_.size());
    for (const xcb_window_t window : clients_) {
        queries.push_back({window, xcb_get_property(link, 0, window, wm_state_atom_, XCB_ATOM_ATOM, 0, kMaxStateAtoms),
                           xcb_get_window_attributes(link, window)});
    }
    std::vector<WindowArea> areas;
    for (const ClientQuery& query : queries) {
        const auto state = take_answer(link, query.state, xcb_get_property_reply);
        const auto attributes = take_answer(link, query.attributes, xcb_get_window_attributes_reply);
        // Without answers the window is gone, or the link is (checked below).
        if (!state.reply || !attributes.reply) continue;
        if (attributes.reply->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        const auto atoms = values_of_type(*state.reply, XCB_ATOM_ATOM);
        if (std::ranges::find(atoms, fullscreen_atom_) == atoms.end()) continue;
        if (std::ranges::find(atoms, hidden_atom_) != atoms.end()) continue;
        if (auto area = root_area(link, query.window, root_)) areas.push_back(*area);
    }
    if (const int code = xcb_connection_has_error(link); code != 0)
        return std::unexpected(X11Error::reply(connection_error_text(code)));
    return areas;
}

bool IdleWatcher::is_watched_client(xcb_window_t window) const { return std::ranges::binary_search(clients_, window); }

}  // namespace orvel::x11
