#pragma once

#include <cstdint>
#include <utility>

#include <xcb/xcb.h>

#include "util/error.hpp"
#include "x11/connection.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

// The two screen-sized pixmaps of an animation: frames are drawn into the
// hidden `back` one and then swapped in whole, so the root never shows a
// half-uploaded frame.
//
// Owns both pixmaps (and the third, once made) and frees them when
// destroyed (or on release()), on the link of the Connection they were made
// on, so it must go before that Connection. Move-only.
class DoubleBuffer {
public:
    // Two pixmaps of the root depth and the screen's size; `front` is the
    // first. The requests are not waited for, so a server-side failure (an
    // allocation refused) is not seen here; only exhausted ids or a link that
    // cannot take the requests fail.
    static Result<DoubleBuffer> create(const Connection& connection);

    // The pixmap the last present() showed (before any: the first created).
    xcb_pixmap_t front() const { return front_.get(); }
    // The hidden pixmap the next frame is uploaded into.
    xcb_pixmap_t back() const { return back_.get(); }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }

    void swap() { std::swap(front_, back_); }
    // Frees the back pixmap for a player that draws into the front alone
    // (see AnimationRenderer::seed); swap must not be called afterwards.
    void drop_back() { back_.reset(); }

    // A third pixmap of the same size, made on first use, for copies of the
    // front that others may read while the two go on changing.
    Result<xcb_pixmap_t> published(const Connection& connection);

    // Sends FreePixmap for every pixmap without waiting for or checking
    // anything; afterwards the buffer holds nothing. Safe on a dead link.
    void release();

private:
    DoubleBuffer() = default;

    OwnedPixmap front_;
    OwnedPixmap back_;
    OwnedPixmap published_;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
};

}  // namespace orvel::x11
