#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <xcb/render.h>
#include <xcb/xcb.h>

#include "config/transition.hpp"
#include "display/rect.hpp"
#include "util/error.hpp"
#include "x11/connection.hpp"
#include "x11/double_buffer.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

// Draws the steps of one transition, from the picture on screen to the new
// one, into a double buffer of its own and shows them as the root's
// background. Blending is the X server's (RENDER): measured against a
// vectorised blend in this process uploaded through MIT-SHM, it costs less
// than half the CPU in all and leaves this process's loop free
// (bench/blend_bench.cpp). A fade keeps a copy of the old picture's area,
// and each step is blended from it and the new one at the step's own
// fraction, so that no step carries the rounding of the ones before.
// Wipes and circles are plain copies. Each of their steps changes its
// buffer only where it differs from the step that buffer holds, and
// repaints the root only where it differs from the step on screen: a wipe
// or a circle moves each pixel about twice in all, however many steps it
// takes.
//
// `from` is what the screen shows now (a screen-sized pixmap, or nothing
// known: black); its pixels are copied at once, so the caller may free or
// change it right after create(). `to` is the new picture's, owned here.
// Only `area` changes (a monitor, or the whole screen); the rest shows
// `from`. Owns its pixmaps and pictures, which go before the Connection.
// Move-only.
class TransitionRenderer {
public:
    // Takes `to` over: it is freed with the renderer unless taken back.
    // Draws into `buffer` when one of the screen's size is given (one kept
    // from an earlier transition: new pixmaps cost the server fresh pages,
    // far more than the steps themselves), else into a new one. Fails when
    // `area` lies beyond X11's 16-bit coordinates.
    static Result<TransitionRenderer> create(const Connection& connection, std::optional<xcb_pixmap_t> from,
                                             xcb_pixmap_t to, display::Rect area, config::TransitionStyle style,
                                             std::optional<DoubleBuffer> buffer = std::nullopt);

    // Draws the step at `progress` (0: all `from`, 1: exactly `to` within
    // the area) into the hidden pixmap, swaps, names it in _XROOTPMAP_ID
    // (a compositor sees every step), makes it the background and repaints
    // the area. Nothing is waited for.
    Status show_step(const Connection& connection, double progress);

    // The pixmap on screen after the last step.
    xcb_pixmap_t front() const { return buffer_.front(); }

    // Hands the buffer over, for the next transition, once the new picture
    // is shown and the root no longer names its pixmaps; the renderer is
    // done.
    DoubleBuffer take_buffer() { return std::move(buffer_); }

    // Hands the new picture's pixmap over (to be installed as the
    // wallpaper); until then it is freed with the renderer.
    xcb_pixmap_t take_new_picture() { return to_.release(); }

private:
    TransitionRenderer(DoubleBuffer buffer) : buffer_(std::move(buffer)) {}
    // Each brings the back pixmap from the step it holds to `progress` and
    // adds the rectangles in which that differs from the front to `damage`.
    void draw_fade(const Connection& connection, double progress, std::vector<xcb_rectangle_t>& damage);
    void draw_wipe(const Connection& connection, double progress, std::vector<xcb_rectangle_t>& damage);
    void draw_grow(const Connection& connection, double progress, std::vector<xcb_rectangle_t>& damage);
    void copy_new_picture(const Connection& connection, xcb_rectangle_t rectangle);
    // Copies the area of the old picture aside for a fade's steps.
    Status keep_old_picture(const Connection& connection);

    DoubleBuffer buffer_;
    OwnedPixmap to_;
    // A fade's copy of the old picture (the buffer's third pixmap).
    BorrowedPixmap old_copy_;
    xcb_rectangle_t area_{};
    config::TransitionStyle style_;
    xcb_render_pictformat_t format_ = XCB_NONE;
    OwnedPicture to_picture_;
    OwnedGc clip_gc_;
    // The step each pixmap of the buffer holds.
    double front_progress_ = 0;
    double back_progress_ = 0;
    bool shown_ = false;
};

}  // namespace orvel::x11
