#pragma once

#include "config/transition.hpp"
#include "display/rect.hpp"
#include "wayland/canvas.hpp"

namespace orvel::wayland {

// The steps of one transition drawn in this process, since a Wayland
// compositor blends nothing for its clients. A fade keeps the old picture
// and mixes each step from it and the new one at the step's own fraction,
// so that no step carries the rounding of the ones before; a wipe or a
// growing circle copies, at each step, only the pixels of the new picture
// the step uncovers. Only `area` changes; the rest shows the old picture
// until the end. Owns its three canvases (the step on show, the old
// picture for a fade, the new one). Move-only in practice.
class BlendedTransition {
public:
    // `from` is what the screen shows now and `to` the new picture, both
    // screen-sized and of one size.
    BlendedTransition(Canvas from, Canvas to, display::Rect area, config::TransitionStyle style);

    // Brings the step on show to `progress` (0: all `from`, 1: exactly
    // `to` within the area; steps only go forwards) and returns the
    // rectangle that changed, empty when none did. The first step returns
    // the whole area.
    display::Rect step(double progress);

    // The step on show, borrowed.
    CanvasView shown() const { return shown_.view(); }
    const Canvas& new_picture() const { return to_; }
    Canvas take_new_picture() { return std::move(to_); }

private:
    display::Rect fade(double progress);
    display::Rect wipe(double progress);
    display::Rect grow(double progress);

    Canvas shown_;
    Canvas from_;
    Canvas to_;
    display::Rect area_;
    config::TransitionStyle style_;
    double progress_ = 0;
    bool stepped_ = false;
};

// The part of `area` a wipe in `direction` has uncovered at `progress`.
display::Rect wiped(display::Rect area, config::WipeDirection direction, double progress);

}  // namespace orvel::wayland
