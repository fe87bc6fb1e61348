/*
 * Converts between Timestamp, the seconds-and-nanoseconds pair of EpochTime, and RFC 3339 text.
 * Both ways into a Timestamp, from_epoch_time and parse_rfc3339, end in checked_timestamp, which
 * refuses a moment that int64 nanoseconds cannot hold. Parsing walks the text once from left to
 * right, through the fixed-width part, the optional fraction and the offset, and demands that
 * nothing is left over.
 */
#include "util/time.hpp"

#include <limits>

namespace orvel::util {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds plus nanoseconds to a Timestamp, refusing what int64
// nanoseconds cannot hold instead of wrapping.
std::optional<Timestamp> checked_timestamp(std::int64_t secs, std::int64_t nanos) {
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(secs, kNanosPerSecond, &scaled)) return std::nullopt;
    // The product can fit while the sum does not, so the addition needs its own check.
    if (__builtin_add_overflow(scaled, nanos, &total)) return std::nullopt;
    return Timestamp(nanoseconds(total));
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t width) {
    // Checked before any character is read, so callers may pass positions past the end of a short
    // text.
    if (pos + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool char_at_is(std::string_view text, std::size_t pos, std::string_view allowed) {
    return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
}

}  // namespace

Timestamp now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::optional<EpochTime> to_epoch_time(Timestamp time) {
    std::int64_t count = time.time_since_epoch().count();
    // From here on the count is not negative, so quotient and remainder are both valid unsigned
    // parts: 1,500,000,000 becomes 1 second and 500,000,000 nanoseconds.
    if (count < 0) return std::nullopt;
    return EpochTime{static_cast<std::uint64_t>(count / kNanosPerSecond),
                     static_cast<std::uint32_t>(count % kNanosPerSecond)};
}

std::optional<Timestamp> from_epoch_time(EpochTime epoch) {
    if (epoch.nanos >= kNanosPerSecond) return std::nullopt;
    // Without this test the cast below would turn a huge second count into a negative one, a
    // moment before 1970.
    if (epoch.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return checked_timestamp(static_cast<std::int64_t>(epoch.secs), epoch.nanos);
}

std::string format_rfc3339(Timestamp time) {
    // floor, unlike a truncating cast, rounds moments before 1970 down to their own day, which
    // keeps the time of day from being negative.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss<nanoseconds> clock(time - day);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const std::int64_t nanos = clock.subseconds().count();
    // The coarsest unit that divides the nanoseconds evenly wins: 500,000,000 gives ".500",
    // 1,500,000 gives ".001500" and 1,500 gives ".000001500".
    if (nanos == 0) {
        // No fraction at all.
    } else if (nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    text += 'Z';
    return text;
}

Result<Timestamp> parse_rfc3339(std::string_view text) {
    auto invalid = [&](std::string_view why) { return fail("Invalid RFC 3339 date-time \"{}\": {}", text, why); };

    // Fixed-width part: "YYYY-MM-DDTHH:MM:SS".
    auto year = digits_at(text, 0, 4);
    auto month = digits_at(text, 5, 2);
    auto day = digits_at(text, 8, 2);
    auto hour = digits_at(text, 11, 2);
    auto minute = digits_at(text, 14, 2);
    auto second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_at_is(text, 4, "-") ||
        !char_at_is(text, 7, "-") || !char_at_is(text, 10, "Tt ") || !char_at_is(text, 13, ":") ||
        !char_at_is(text, 16, ":"))
        return invalid("expected YYYY-MM-DDTHH:MM:SS");

    // The digits may still name a month 13 or a 30 February; ok() checks the combination, leap
    // years included.
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return invalid("no such date");
    // Second 60 is let through and simply added in the sum below, so 23:59:60 lands on 00:00:00 of
    // the next day.
    if (*hour > 23 || *minute > 59 || *second > 60) return invalid("time of day out of range");

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (char_at_is(text, pos, ".")) {
        ++pos;
        std::size_t start = pos;
        // The scale is divided by ten before each digit is added: ".05" adds 0 times 100,000,000
        // and then 5 times 10,000,000, which is 50,000,000 nanoseconds.
        std::int64_t scale = kNanosPerSecond;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are below our resolution and dropped.
            if (scale > 1) {
                scale /= 10;
                nanos += (text[pos] - '0') * scale;
            }
            ++pos;
        }
        if (pos == start) return invalid("empty fraction of a second");
    }

    std::int64_t offset_secs = 0;
    if (char_at_is(text, pos, "Zz")) {
        ++pos;
    } else if (char_at_is(text, pos, "+-")) {
        const bool behind = text[pos] == '-';
        // Counted from the sign, the hours are at 1, the colon at 3 and the minutes at 4, six
        // characters in all.
        auto offset_hours = digits_at(text, pos + 1, 2);
        auto offset_minutes = digits_at(text, pos + 4, 2);
        if (!offset_hours || !offset_minutes || !char_at_is(text, pos + 3, ":"))
            return invalid("expected a UTC offset such as +02:00");
        if (*offset_hours > 23 || *offset_minutes > 59) return invalid("UTC offset out of range");
        // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:30 at
        // +02:00 is 7,200 seconds ahead and becomes 10:30 UTC.
        offset_secs = (*offset_hours * 3600 + *offset_minutes * 60) * (behind ? -1 : 1);
        pos += 6;
    } else {
        return invalid("expected \"Z\" or a UTC offset");
    }
    if (pos != text.size()) return invalid("unexpected text after the date-time");

    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // Years 0000-9999 keep this far inside int64 seconds; only the conversion
    // to nanoseconds can overflow.
    const std::int64_t secs = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_secs;
    // The fraction counts forward in time even before 1970, where the seconds are negative, so it
    // is added in either case.
    auto time = checked_timestamp(secs, nanos);
    if (!time) return invalid("outside the representable years 1678 to 2262");
    return *time;
}

}  // namespace orvel::util
