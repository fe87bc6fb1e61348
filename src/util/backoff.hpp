#pragma once

// How long to wait before trying again to reach a server that went away (the
// display server, the window manager): a second after the first failure,
// twice as long after each failure that follows, never longer than a cap, so
// a server that is gone for good costs one attempt per cap and one that
// comes back is found soon. A plain value: it reads no clock and is used on
// one thread at a time.

#include <chrono>
#include <optional>
#include <string>

namespace orvel::util {

class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kFirstDelay{1};

    explicit Backoff(std::chrono::seconds cap) : cap_(cap) {}

    // An attempt failed at `now` (or the link was lost then): the next is due
    // after the current delay, and the delay after that doubles.
    void failed(Clock::time_point now);
    // The link is up: nothing is due, and the next failure waits the first
    // delay again.
    void reset();

    // When to try again; nothing while the link is up.
    std::optional<Clock::time_point> next_attempt() const { return next_attempt_; }
    // The wait before the attempt now due, as the log writes it ("2s");
    // "0s" while none is due.
    std::string describe() const;

private:
    std::chrono::seconds cap_;
    std::chrono::seconds delay_ = kFirstDelay;
    std::chrono::seconds waited_{0};
    std::optional<Clock::time_point> next_attempt_;
};

}  // namespace orvel::util
