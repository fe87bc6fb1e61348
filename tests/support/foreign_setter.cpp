/*
 * Paints the root window of an X display in one colour over a connection of its own and leaves the
 * picture behind when it disconnects. A filled pixmap becomes the root's background, and its id is
 * published in two root properties, where other programs look for the wallpaper. On request, the
 * client behind the previously published pixmap is killed first.
 */
#include "support/foreign_setter.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace orvel::testing {
namespace {

// A connection from xcb_connect needs xcb_disconnect even when connecting failed, and this runs on
// each return.
struct Disconnect {
    void operator()(xcb_connection_t* link) const { xcb_disconnect(link); }
};
template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* link, const char* name) {
    Owned<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(link, xcb_intern_atom(link, 0, std::strlen(name), name), nullptr), &std::free);
    return reply ? reply->atom : XCB_NONE;
}

std::optional<xcb_pixmap_t> pixmap_property(xcb_connection_t* link, xcb_window_t root, xcb_atom_t property) {
    Owned<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(link, xcb_get_property(link, 0, root, property, XCB_ATOM_PIXMAP, 0, 1), nullptr),
        &std::free);
    if (!reply || reply->type != XCB_ATOM_PIXMAP || xcb_get_property_value_length(reply.get()) != 4)
        return std::nullopt;
    xcb_pixmap_t pixmap;
    std::memcpy(&pixmap, xcb_get_property_value(reply.get()), sizeof pixmap);
    return pixmap;
}

}  // namespace

Status set_background_like_an_old_setter(const std::string& display, Rgba colour, bool kill_previous_owner) {
    std::unique_ptr<xcb_connection_t, Disconnect> link(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(link.get()) != 0) return fail("Cannot connect to {}", display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(link.get())).data;
    const xcb_window_t root = screen->root;
    const xcb_atom_t xrootpmap = atom(link.get(), "_XROOTPMAP_ID");
    const xcb_atom_t esetroot = atom(link.get(), "ESETROOT_PMAP_ID");

    // Must come before the properties are replaced, as the old id is read from one of them.
    // Killing by resource id closes the client that made it, or frees what a departed client left
    // retained.
    if (kill_previous_owner) {
        if (auto previous = pixmap_property(link.get(), root, esetroot)) xcb_kill_client(link.get(), *previous);
    }

    const xcb_pixmap_t pixmap = xcb_generate_id(link.get());
    xcb_create_pixmap(link.get(), screen->root_depth, pixmap, root, screen->width_in_pixels, screen->height_in_pixels);
    const xcb_gcontext_t gc = xcb_generate_id(link.get());
    // Packs the colour as 0xRRGGBB: {255, 128, 0} gives 0xFF8000.
    const std::uint32_t pixel = (std::uint32_t{colour[0]} << 16) | (std::uint32_t{colour[1]} << 8) | colour[2];
    xcb_create_gc(link.get(), gc, pixmap, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t everything{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(link.get(), pixmap, gc, 1, &everything);
    xcb_free_gc(link.get(), gc);

    for (const xcb_atom_t property : {xrootpmap, esetroot})
        xcb_change_property(link.get(), XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    xcb_change_window_attributes(link.get(), root, XCB_CW_BACK_PIXMAP, &pixmap);
    // A width and height of 0 reach to the window's edges. Without this clear the old picture
    // would stay on screen.
    xcb_clear_area(link.get(), 0, root, 0, 0, 0, 0);
    // Without this the server would free the pixmap at disconnect, and the published id would name
    // nothing.
    xcb_set_close_down_mode(link.get(), XCB_CLOSE_DOWN_RETAIN_PERMANENT);
    // Requests may still sit in the connection's buffer; waiting for a reply sends them and shows
    // that the server has processed the earlier ones.
    Owned<xcb_get_input_focus_reply_t> synced(
        xcb_get_input_focus_reply(link.get(), xcb_get_input_focus(link.get()), nullptr), &std::free);
    if (!synced) return fail("The X server at {} did not answer", display);
    return {};
}

}  // namespace orvel::testing
