#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel::util {

// A moment in UTC at nanosecond resolution. The representable span is about
// the years 1678 to 2262; readers reject anything outside it rather than wrap.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time of the system clock.
Timestamp now();

// A moment as whole seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0 to 999,999,999), the shape in which the cache index stores times.
struct EpochTime {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend bool operator==(const EpochTime&, const EpochTime&) = default;
};

// Nothing for a moment before the epoch: it has no unsigned form.
std::optional<EpochTime> to_epoch_time(Timestamp time);
// Nothing when `nanos` is not below one second or the moment is not representable.
std::optional<Timestamp> from_epoch_time(EpochTime epoch);

// "2024-05-01T12:30:00Z": the fraction of a second appears only when it is not
// zero, with 3, 6 or 9 digits (the fewest that hold it exactly).
std::string format_rfc3339(Timestamp time);

// Reads an RFC 3339 date-time ("2024-05-01T12:30:00.5+02:00") and converts it to
// UTC. "T" and "Z" may be lower case and the separator a space; fractions
// longer than nine digits are cut to nanoseconds; a leap second counts as the
// first second of the next minute.
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace orvel::util
