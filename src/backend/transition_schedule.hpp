#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config/transition.hpp"

namespace orvel::backend {

// What the last step of a transition leaves on screen, whichever display
// server draws it.
enum class TransitionEnd {
    // The new picture itself, shown for good and kept under its key.
    Install,
    // A copy of a kept screen, shown as it is.
    ShowKept,
    // An animation's first frame, waiting in its player: its present shows
    // it (StepOutcome::AnimationEntered).
    PlayAnimation,
};

// When a transition's steps are due and how far each one is: from its start
// over its duration, one step every 1 / step_rate seconds. Late steps are
// not made up for, so a busy loop shows fewer steps rather than a burst of
// them. A plain value; it reads no clock.
class TransitionSchedule {
public:
    using Clock = std::chrono::steady_clock;

    // The first step is due at `now`. Instant transitions never start one,
    // so the duration is never zero.
    TransitionSchedule(const config::Transition& transition, Clock::time_point now)
        : started_(now),
          duration_(transition.duration.to_chrono()),
          step_(std::chrono::nanoseconds(1'000'000'000 / transition.step_rate)),
          next_step_(now) {}

    // How far the transition is at `now`: 0 at its start, 1 once it is over.
    double progress(Clock::time_point now) const {
        return std::min(1.0, std::chrono::duration<double>(now - started_) / duration_);
    }
    // A step was drawn at `now`: the next one is due a step later, never
    // in the past.
    void stepped(Clock::time_point now) { next_step_ = std::max(next_step_ + step_, now); }
    Clock::time_point next_step() const { return next_step_; }

private:
    Clock::time_point started_;
    std::chrono::nanoseconds duration_;
    std::chrono::nanoseconds step_;
    Clock::time_point next_step_;
};

// A transition on its way: what draws its steps (a display server's own
// renderer), what its last step leaves, the key the new picture is kept
// under, and its timing.
template <class Steps>
struct RunningTransition {
    Steps steps;
    TransitionEnd end = TransitionEnd::Install;
    std::optional<std::string> key;
    TransitionSchedule schedule;
};

}  // namespace orvel::backend
