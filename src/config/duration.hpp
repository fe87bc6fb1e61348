#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace orvel::config {

// A span of time as whole seconds plus nanoseconds (0 to 999,999,999). Wider
// than std::chrono::nanoseconds on purpose: "500y" is valid text, and only
// the conversion to a timer value needs to clamp.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static constexpr Duration from_secs(std::uint64_t secs) { return Duration{secs, 0}; }

    // Clamps to nanoseconds::max() (about 292 years) instead of wrapping.
    std::chrono::nanoseconds to_chrono() const;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Reads human-written durations such as "5m", "1h 30m", "1.5h" or "250ms".
// Groups of a number and a unit add up; "0" alone is zero. The error message
// says why the text was refused.
Result<Duration> parse_duration(std::string_view text);

// "300s", "1.5s", then "500ms", "1.5ms", "20µs", "7ns" below a second;
// a zero duration is "0s".
std::string format_duration(Duration duration);

}  // namespace orvel::config

template <>
struct fmt::formatter<orvel::config::Duration> : fmt::formatter<std::string_view> {
    auto format(orvel::config::Duration duration, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvel::config::format_duration(duration), ctx);
    }
};
