#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/duration.hpp"
#include "util/error.hpp"

namespace orvel::config {

// How one picture gives way to the next on screen.
enum class TransitionKind {
    // Today's instant change.
    None,
    // A cross-fade from what is on screen to the new picture.
    Fade,
    // The new picture slides in over the old one from one edge.
    Wipe,
    // The new picture shows through a circle growing from a point.
    Grow,
};

// The edge a wipe moves towards: "left" uncovers from the right edge
// leftwards.
enum class WipeDirection { Left, Right, Up, Down };

// A point in monitor coordinates.
struct TransitionPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const TransitionPoint&, const TransitionPoint&) = default;
};

// The kind with its own parameter, written as one word: "none", "fade",
// "wipe" (leftwards), "wipe:left", "wipe:right", "wipe:up", "wipe:down",
// "grow" (from the monitor's centre) or "grow:X,Y" (from that point of the
// monitor). The same text in the configuration, on the command line and on
// the wire.
struct TransitionStyle {
    TransitionKind kind = TransitionKind::None;
    WipeDirection direction = WipeDirection::Left;
    std::optional<TransitionPoint> origin;
    friend bool operator==(const TransitionStyle&, const TransitionStyle&) = default;
};

// Reads a style; the error says what is accepted.
Result<TransitionStyle> parse_transition_style(std::string_view text);
// The style's text, as parse_transition_style reads it back.
std::string to_string(const TransitionStyle& style);

// The longest transition and the fastest step rate accepted: beyond these a
// transition is a screensaver, not a change of picture, and steps faster
// than any monitor refreshes are work nobody sees.
inline constexpr Duration kMaxTransitionDuration = Duration::from_secs(10);
inline constexpr std::uint32_t kMaxTransitionStepRate = 240;

// Steps per second of a transition, as a request carries it: a type of its
// own, so that reading one checks its bounds.
struct StepRate {
    std::uint32_t per_second = 60;
    friend bool operator==(const StepRate&, const StepRate&) = default;
};

// A whole transition: style, length and steps per second.
struct Transition {
    TransitionStyle style;
    Duration duration{0, 300'000'000};
    std::uint32_t step_rate = 60;
    friend bool operator==(const Transition&, const Transition&) = default;
};

// Whether the change is shown at once: kind none, or no time for steps.
inline bool is_instant(const Transition& transition) {
    return transition.style.kind == TransitionKind::None || transition.duration == Duration{0, 0};
}

// Checks the bounds: a duration up to kMaxTransitionDuration and a step
// rate from 1 to kMaxTransitionStepRate. The error names the value and the
// bound.
Status check_transition(const Transition& transition);

}  // namespace orvel::config
