/*
 * Checks the conversion of nanosecond timestamps to and from RFC 3339 text and to and from pairs
 * of seconds and nanoseconds. Expected values are built with one helper from a second count and a
 * nanosecond offset, so text and number are tested against each other. Fixed tables cover writing
 * and reading, a round trip joins the two, and the last test covers the limits of the pair form.
 */
#include <gtest/gtest.h>

#include "util/time.hpp"

namespace orvel::util {
namespace {

using std::chrono::nanoseconds;

// 2024-05-01T12:30:00Z
constexpr std::int64_t kMay2024 = 1'714'566'600;

// The offset may be negative: at(0, -1) is the last nanosecond of 1969. The product must fit 64
// signed bits, which allows about 9.22 billion seconds either side of 1970.
Timestamp at(std::int64_t secs, std::int64_t nanos = 0) { return Timestamp(nanoseconds(secs * 1'000'000'000 + nanos)); }

TEST(FormatRfc3339, FractionHasThreeSixOrNineDigitsAndOnlyWhenNotZero) {
    struct Case {
        Timestamp time;
        std::string_view expected;
    };
    // The shortest of the three widths that loses nothing is used: 120,000,000 ns gives .120, but
    // 120,501,000 ns needs .120501. Before 1970 the second is rounded down, so -1 ns is second 59
    // with a fraction of .999999999.
    const Case cases[] = {
        {at(0), "1970-01-01T00:00:00Z"},
        {at(kMay2024), "2024-05-01T12:30:00Z"},
        {at(kMay2024, 5'000'000), "2024-05-01T12:30:00.005Z"},
        {at(kMay2024, 120'000'000), "2024-05-01T12:30:00.120Z"},
        {at(kMay2024, 123'000), "2024-05-01T12:30:00.000123Z"},
        {at(kMay2024, 120'500'000 + 1'000), "2024-05-01T12:30:00.120501Z"},
        {at(kMay2024, 1), "2024-05-01T12:30:00.000000001Z"},
        {at(kMay2024, 999'999'999), "2024-05-01T12:30:00.999999999Z"},
        {at(0, -1), "1969-12-31T23:59:59.999999999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.expected);
}

TEST(ParseRfc3339, ReadsZonesFractionsAndTheLenientForms) {
    struct Case {
        std::string_view text;
        Timestamp expected;
    };
    // The offset is subtracted: 14:30 at +02:00 and 11:00 at -01:30 are both 12:30 UTC. A tenth
    // digit is cut off, not rounded, so .1234567899 gives 123,456,789 ns. The leap second 23:59:60
    // becomes the first second of 2017.
    const Case cases[] = {
        {"2024-05-01T12:30:00Z", at(kMay2024)},
        {"2024-05-01t12:30:00z", at(kMay2024)},
        {"2024-05-01 12:30:00Z", at(kMay2024)},
        {"2024-05-01T14:30:00+02:00", at(kMay2024)},
        {"2024-05-01T11:00:00-01:30", at(kMay2024)},
        {"2024-05-01T12:30:00.5Z", at(kMay2024, 500'000'000)},
        {"2024-05-01T12:30:00.000000001Z", at(kMay2024, 1)},
        {"2024-05-01T12:30:00.1234567899Z", at(kMay2024, 123'456'789)},
        {"2016-12-31T23:59:60Z", at(1'483'228'800)},
        {"1969-12-31T23:59:59.999999999Z", at(0, -1)},
    };
    for (const Case& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().report();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseRfc3339, RejectsWhatIsNotAnRfc3339DateTime) {
    // Second 60 is accepted as a leap second, but 61 is not. The years 2300 and 1600 are well
    // formed but lie outside what 64-bit nanoseconds around 1970 can hold, roughly 1677 to 2262.
    for (std::string_view text :
         {"", "2024-05-01", "2024-05-01T12:30:00", "2024-05-01T12:30Z", "2024-5-01T12:30:00Z", "2024-02-30T00:00:00Z",
          "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
          "2024-05-01T12:30:61Z", "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200", "2024-05-01T12:30:00+24:00",
          "2024-05-01T12:30:00Z ", "2024-05-01X12:30:00Z", "2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
        auto parsed = parse_rfc3339(text);
        // The streamed text is evaluated only when the check fails, that is when `parsed` does
        // hold a value to print.
        EXPECT_FALSE(parsed) << '"' << text << "\" parsed as " << format_rfc3339(*parsed);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().message().starts_with("Invalid RFC 3339 date-time")) << text;
        }
    }
}

TEST(ParseRfc3339, ReadsBackWhatFormatWrites) {
    // One value for each form of the fraction: none, three digits (.007), six (.000007) and nine.
    for (std::int64_t nanos : {0, 7'000'000, 7'000, 7, 999'999'999}) {
        Timestamp time = at(kMay2024, nanos);
        auto parsed = parse_rfc3339(format_rfc3339(time));
        ASSERT_TRUE(parsed) << parsed.error().report();
        EXPECT_EQ(*parsed, time);
    }
}

TEST(EpochTime, SplitsIntoSecondsAndNanosAndRefusesWhatDoesNotFit) {
    EXPECT_EQ(to_epoch_time(at(kMay2024, 42)), (EpochTime{kMay2024, 42}));
    EXPECT_EQ(to_epoch_time(at(0)), (EpochTime{0, 0}));
    // The pair has no form for times before 1970, so even one nanosecond earlier gives nothing.
    EXPECT_EQ(to_epoch_time(at(0, -1)), std::nullopt);

    EXPECT_EQ(from_epoch_time(EpochTime{kMay2024, 42}), at(kMay2024, 42));
    // A full second of nanoseconds is refused, not carried over into the seconds.
    EXPECT_EQ(from_epoch_time(EpochTime{0, 1'000'000'000}), std::nullopt);
    // 10^10 seconds are 10^19 ns, above the signed 64-bit maximum of about 9.22 * 10^18.
    // UINT64_MAX would turn into -1 if it were converted to a signed number before the range
    // check.
    EXPECT_EQ(from_epoch_time(EpochTime{10'000'000'000, 0}), std::nullopt);
    EXPECT_EQ(from_epoch_time(EpochTime{UINT64_MAX, 0}), std::nullopt);
}

}  // namespace
}  // namespace orvel::util
