/*
 * Advances or clears the retry delay and the due time.
 */
#include "util/backoff.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvel::util {

// With a cap of 5 seconds, failures in a row wait 1, 2, 4, 5 and 5 seconds.
void Backoff::failed(Clock::time_point now) {
    waited_ = std::min(delay_, cap_);
    next_attempt_ = now + waited_;
    delay_ = std::min(delay_ * 2, cap_);
}

void Backoff::reset() {
    delay_ = kFirstDelay;
    waited_ = std::chrono::seconds{0};
    next_attempt_.reset();
}

std::string Backoff::describe() const { return fmt::format("{}s", waited_.count()); }

}  // namespace orvel::util
