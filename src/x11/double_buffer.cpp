/*
 * Makes the screen-sized pixmap pair, adds a third on demand and frees them all; creation waits
 * for no server reply, so only client-side failures are returned.
 */
#include "x11/double_buffer.hpp"

#include <tuple>

#include "x11/requests.hpp"

namespace orvel::x11 {

Result<DoubleBuffer> DoubleBuffer::create(const Connection& connection) {
    DoubleBuffer buffer;
    xcb_connection_t* link = connection.xcb();
    std::tie(buffer.width_, buffer.height_) = connection.screen_dimensions();
    for (OwnedPixmap* pixmap : {&buffer.front_, &buffer.back_}) {
        auto id = generate_id(link);
        if (!id) return forward_error(id);
        // A new pixmap's contents are undefined until something is drawn into it.
        xcb_create_pixmap(link, connection.root_depth(), *id, connection.root(), buffer.width_, buffer.height_);
        *pixmap = OwnedPixmap(link, *id);
        // The buffer already owns the id here, so an early return frees whatever was created.
        if (auto sent = check_link(link); !sent) return std::unexpected(std::move(sent.error()));
    }
    return buffer;
}

void DoubleBuffer::release() {
    // On a broken link these are no-ops, and the server has freed
    // everything of ours anyway.
    front_.reset();
    back_.reset();
    published_.reset();
}

Result<xcb_pixmap_t> DoubleBuffer::published(const Connection& connection) {
    if (published_) return published_.get();
    xcb_connection_t* link = connection.xcb();
    auto id = generate_id(link);
    if (!id) return forward_error(id);
    // Uses the stored size, not the connection's current one, so the copy matches the front even
    // after a screen resize.
    xcb_create_pixmap(link, connection.root_depth(), *id, connection.root(), width_, height_);
    published_ = OwnedPixmap(link, *id);
    if (auto sent = check_link(link); !sent) return std::unexpected(std::move(sent.error()));
    return published_.get();
}

}  // namespace orvel::x11
