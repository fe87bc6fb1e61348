/*
 * Checks durations written as text in both directions, and their comparison and conversion to
 * std::chrono. Most tests walk a table of cases and put the text in the failure message, so a
 * failing row can be told from its neighbours. Parsing and formatting are tested apart and then
 * against each other, since what is formatted must parse back to the same value. The limits get
 * rows of their own: the largest 64-bit count of seconds, fractions below a nanosecond and sums
 * that carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "config/duration.hpp"

namespace orvel::config {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(ParseDuration, AcceptsTheDocumentedSyntax) {
    struct Case {
        std::string_view text;
        Duration expected;
    };
    // Only a bare "0" may go without a unit. Parts add up, even with the same unit repeated, and
    // fractions below a nanosecond are cut off, so 0.1 ns gives 0. Case matters: "1.5M" is months,
    // 1.5 x 2,630,016 = 3,945,024 seconds, while "m" is minutes.
    const Case cases[] = {
        {"0", {0, 0}},
        {"  0 ", {0, 0}},
        {"0s", {0, 0}},
        {"30s", {30, 0}},
        {"5m", {300, 0}},
        {"1h", {3600, 0}},
        {"90s", {90, 0}},
        {"1m30s", {90, 0}},
        {"1m 30s", {90, 0}},
        {"1 m 30 s", {90, 0}},
        {"1.5h", {5400, 0}},
        {"1.5s", {1, 500'000'000}},
        {".5s", {0, 500'000'000}},
        {"2.s", {2, 0}},
        {"0.000000001s", {0, 1}},
        {"0.0000000001s", {0, 0}},
        {"250ms", {0, 250'000'000}},
        {"7ns", {0, 7}},
        {"1ms 1us 1ns", {0, 1'001'001}},
        {"1s1s1s", {3, 0}},
        {"1.5M", {3'945'024, 0}},
        {"0.1y", {3'155'760, 0}},
        {"00012s", {12, 0}},
        // The largest value that fits, reached through a sum.
        {"18446744073709551615s 999999999ns", {kU64Max, 999'999'999}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_duration(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.expected) << c.text << " gave " << format_duration(*parsed);
    }
}

TEST(ParseDuration, KnowsEveryUnitNameAndItsSize) {
    struct Case {
        std::string_view names;
        Duration one;
    };
    // A month counts as 30.44 days and a year as 365.25 days. The bytes C2 B5 are the micro sign
    // in UTF-8.
    const Case cases[] = {
        {"ns nsec nanos", {0, 1}},
        {"us usec \xC2\xB5s", {0, 1'000}},
        {"ms msec millis", {0, 1'000'000}},
        {"s sec secs second seconds", {1, 0}},
        {"m min mins minute minutes", {60, 0}},
        {"h hr hrs hour hours", {3'600, 0}},
        {"d day days", {86'400, 0}},
        {"w wk wks week weeks", {604'800, 0}},
        {"M month months", {2'630'016, 0}},
        {"y yr yrs year years", {31'557'600, 0}},
    };
    for (const Case& c : cases) {
        std::string_view names = c.names;
        while (!names.empty()) {
            // For the last name find() gives npos, and substr() then takes all that is left.
            std::string_view name = names.substr(0, names.find(' '));
            // Drops the name and the space after it. The last name has no space, so min() keeps
            // the count within the text: for "s sec", 2 characters go first, then 3 and not 4.
            names.remove_prefix(std::min(names.size(), name.size() + 1));
            auto parsed = parse_duration(fmt::format("1{}", name));
            ASSERT_TRUE(parsed) << name << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, c.one) << name;
        }
    }
}

TEST(ParseDuration, RefusesMalformedTextWithAReason) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // A character of several bytes is quoted whole, while control characters and stray bytes
    // appear as hex escapes. The row with 0.6s overflows only through its fractions: 0.5 + 0.6
    // carries one second over the maximum.
    const Case cases[] = {
        {"", "empty duration"},
        {"   ", "empty duration"},
        {"90", "number without unit: `90`"},
        {"00", "number without unit: `00`"},
        {"1m 30", "number without unit: `30`"},
        {"1 2s", "number without unit: `1`"},
        {"5 fortnights", "unknown unit `fortnights`"},
        {"5S", "unknown unit `S`"},
        {"5H", "unknown unit `H`"},
        {"5\xC2\xB5", "unknown unit `\xC2\xB5`"},
        {"-5s", "invalid character `-` in duration"},
        {"5s,", "invalid character `,` in duration"},
        {"5\xE2\x86\x92s", "invalid character `\xE2\x86\x92` in duration"},
        {"5\x1bs", "invalid character `\\x1b` in duration"},
        {"5\xFFs", "invalid character `\\xff` in duration"},
        {"s", "unit without number: `s`"},
        {"1h m", "unit without number: `m`"},
        {"1.2.3s", "invalid number: `1.2.`"},
        {".s", "invalid number: `.`"},
        {"18446744073709551616s", "duration too large"},
        {"18446744073709551615s 1s", "duration too large"},
        {"18446744073709551615.5s 0.6s", "duration too large"},
        {"584942417356y", "duration too large"},
        {"99999999999999999999999999999999999999999999s", "duration too large"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_duration(c.text);
        ASSERT_FALSE(parsed) << c.text << " parsed as " << format_duration(*parsed);
        // Compares only the start, so a message may say more after the reason.
        EXPECT_TRUE(parsed.error().message().starts_with(c.reason)) << c.text << ": " << parsed.error().message();
    }
}

TEST(FormatDuration, WritesSecondsThenSmallerUnitsWithoutTrailingZeros) {
    struct Case {
        Duration duration;
        std::string_view expected;
    };
    // From one second up the unit stays seconds, so 300 does not become 5m. Below that, the
    // largest unit with a whole part of at least 1 is used: 999,999 ns is still short of 1 ms and
    // is written in microseconds.
    const Case cases[] = {
        {{300, 0}, "300s"},
        {{1, 500'000'000}, "1.5s"},
        {{1, 1}, "1.000000001s"},
        {{0, 500'000'000}, "500ms"},
        {{0, 1'500'000}, "1.5ms"},
        {{0, 1'000'000}, "1ms"},
        {{0, 999'999}, "999.999\xC2\xB5s"},
        {{0, 20'000}, "20\xC2\xB5s"},
        {{0, 7}, "7ns"},
        {{0, 0}, "0s"},
        {{kU64Max, 0}, "18446744073709551615s"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_duration(c.duration), c.expected);
    // Goes through fmt directly, so Duration has to stay formattable without calling
    // format_duration().
    EXPECT_EQ(fmt::format("every {}", Duration::from_secs(300)), "every 300s");
}

TEST(FormatDuration, OutputParsesBackToTheSameValue) {
    // 999,999 ns is written with the micro sign, which the parser therefore has to accept. The
    // last value shows that no digits are lost at the upper limit.
    for (Duration d : {Duration{300, 0}, Duration{1, 500'000'000}, Duration{0, 1'500'000}, Duration{0, 999'999},
                       Duration{0, 7}, Duration{0, 0}, Duration{kU64Max, 999'999'999}}) {
        auto parsed = parse_duration(format_duration(d));
        ASSERT_TRUE(parsed) << format_duration(d);
        EXPECT_EQ(*parsed, d) << format_duration(d);
    }
}

TEST(Duration, ComparesSecondsBeforeNanoseconds) {
    EXPECT_LT((Duration{1, 999'999'999}), (Duration{2, 0}));
    // Nanoseconds decide only when the seconds are equal.
    EXPECT_LT((Duration{2, 0}), (Duration{2, 1}));
    EXPECT_EQ(Duration::from_secs(90), (Duration{90, 0}));
}

TEST(Duration, ToChronoSaturatesInsteadOfWrapping) {
    using std::chrono::nanoseconds;
    EXPECT_EQ((Duration{1, 500}).to_chrono(), nanoseconds(1'000'000'500));
    // 9223372036.854775807 s is the largest count of nanoseconds that fits.
    EXPECT_EQ((Duration{9'223'372'036, 854'775'807}).to_chrono(), nanoseconds::max());
    // One nanosecond past the limit, reached only when the nanoseconds are added: the seconds
    // alone still fit.
    EXPECT_EQ((Duration{9'223'372'036, 854'775'808}).to_chrono(), nanoseconds::max());
    // Here the seconds alone are already too many, so the multiplication has to be guarded as well
    // as the sum.
    EXPECT_EQ((Duration{9'223'372'037, 0}).to_chrono(), nanoseconds::max());
    EXPECT_EQ((Duration{kU64Max, 999'999'999}).to_chrono(), nanoseconds::max());
}

}  // namespace
}  // namespace orvel::config
