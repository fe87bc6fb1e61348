#pragma once

#include <cstdint>
#include <optional>

#include <xcb/render.h>
#include <xcb/xcb.h>

#include "config/transition.hpp"
#include "util/error.hpp"
#include "x11/animation.hpp"
#include "x11/connection.hpp"

namespace orvel::x11 {

// A rectangle of the screen.
struct ScreenArea {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// Draws the steps of one transition, from the picture on screen to the new
// one, into a double buffer of its own and shows them as the root's
// background. Blending is the X server's (RENDER): measured against a
// vectorised blend in this process uploaded through MIT-SHM, it costs the
// same in all and leaves this process's loop free (bench/blend_bench.cpp).
// Wipes and circles are plain copies.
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
    static Result<TransitionRenderer> create(const Connection& connection, std::optional<xcb_pixmap_t> from,
                                             xcb_pixmap_t to,
                                             ScreenArea area, config::TransitionStyle style);

    TransitionRenderer(TransitionRenderer&& other) noexcept;
    TransitionRenderer& operator=(TransitionRenderer&& other) noexcept;
    TransitionRenderer(const TransitionRenderer&) = delete;
    TransitionRenderer& operator=(const TransitionRenderer&) = delete;
    ~TransitionRenderer();

    // Draws the step at `progress` (0: all `from`, 1: exactly `to` within
    // the area) into the hidden pixmap, swaps, names it in _XROOTPMAP_ID
    // (a compositor sees every step), makes it the background and repaints
    // the area. Nothing is waited for.
    Status show_step(const Connection& connection, double progress);

    // The pixmap on screen after the last step.
    xcb_pixmap_t front() const { return buffer_.front(); }

    // Hands the new picture's pixmap over (to be installed as the
    // wallpaper); until then it is freed with the renderer.
    xcb_pixmap_t take_new_picture() {
        owns_to_ = false;
        return to_;
    }

private:
    TransitionRenderer(DoubleBuffer buffer) : buffer_(std::move(buffer)) {}
    void draw_fade(const Connection& connection, double progress);
    void draw_wipe(const Connection& connection, double progress);
    void draw_grow(const Connection& connection, double progress);
    void release();

    DoubleBuffer buffer_;
    xcb_connection_t* link_ = nullptr;
    // The area as it was when the transition began, at (0, 0).
    xcb_pixmap_t from_ = XCB_NONE;
    xcb_pixmap_t to_ = XCB_NONE;
    ScreenArea area_;
    config::TransitionStyle style_;
    xcb_render_pictformat_t format_ = XCB_NONE;
    xcb_render_picture_t to_picture_ = XCB_NONE;
    xcb_gcontext_t clip_gc_ = XCB_NONE;
    bool owns_to_ = true;
};

}  // namespace orvel::x11
