/*
 * Checks the arithmetic that times playback: the cap a maximum frame rate sets, the interval a
 * frame stays up, the rate reported, and the frame to show after a late wake-up. All times are
 * made-up values counted from a default time point, so nothing here sleeps or reads the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "media/playback.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FrameTiming, CapIsOneOverMaxFpsRoundedToTheNanosecond) {
    struct Case {
        std::uint32_t max_fps;
        std::chrono::nanoseconds cap;
    };
    // 60 and 7 divide to 16666666.67 and 142857142.86 and must round up, which plain integer
    // division would not do; 30 gives 33333333.33 and rounds down. A rate of 0 means no cap.
    for (const Case& c : {Case{60, 16666667ns}, Case{0, 0ns}, Case{1, 1s}, Case{30, 33333333ns}, Case{144, 6944444ns},
                          Case{7, 142857143ns}}) {
        EXPECT_EQ(frame_rate_cap(c.max_fps), c.cap) << c.max_fps;
    }
}

TEST(FrameTiming, IntervalIsTheLargerOfDelayAndCap) {
    EXPECT_EQ(frame_interval(10ms, frame_rate_cap(60)), 16666667ns);
    EXPECT_EQ(frame_interval(10ms, frame_rate_cap(0)), 10ms);
    EXPECT_EQ(frame_interval(2s, frame_rate_cap(60)), 2s);
}

TEST(FrameTiming, FramesPerSecondIsZeroWithoutDuration) {
    EXPECT_DOUBLE_EQ(frames_per_second(3, 300ms), 10.0);
    EXPECT_DOUBLE_EQ(frames_per_second(8, 640ms), 12.5);
    // A zero duration must give 0 rather than a division by zero.
    EXPECT_DOUBLE_EQ(frames_per_second(3, 0ns), 0.0);
}

TEST(CatchUp, SkipsOnlyFramesWhoseWholeTimeHasPassed) {
    const std::vector<std::chrono::nanoseconds> intervals{100ms, 100ms, 100ms};
    const Clock::time_point start{};
    struct Case {
        const char* name;
        std::size_t index;
        std::chrono::nanoseconds late;
        std::size_t expected_index;
        std::uint64_t skipped;
    };
    // 730ms late from index 0 uses up seven intervals of 100ms, and (0 + 7) % 3 = 1. The index
    // wraps, while the skipped count does not.
    for (const Case& c :
         {Case{"on time", 0, 0ns, 0, 0}, Case{"a little late", 0, 1us, 0, 0},
          Case{"late by most of a frame", 1, 99ms, 1, 0}, Case{"late by a whole frame", 0, 100ms, 1, 1},
          Case{"late across the loop's end", 2, 250ms, 1, 2}, Case{"late by more than a cycle", 0, 730ms, 1, 7}}) {
        const CatchUp caught = catch_up(start, start + c.late, c.index, intervals);
        EXPECT_EQ(caught.index, c.expected_index) << c.name;
        EXPECT_EQ(caught.skipped, c.skipped) << c.name;
        EXPECT_EQ(caught.next_frame_time, start + c.skipped * 100ms) << c.name;
        EXPECT_LE(caught.next_frame_time, start + c.late) << c.name;
        // With the line above, this pins the chosen frame to the one whose time is running:
        // already due, and ending strictly after now. That is why exactly 100ms late moves on by
        // one.
        EXPECT_GT(caught.next_frame_time + intervals[caught.index], start + c.late) << c.name;
    }
}

// Skipping frames of 0ns would never use up the second of lateness, so the index has to stay where
// it was.
TEST(CatchUp, FramesWithoutLengthAreNeverSkipped) {
    const std::vector<std::chrono::nanoseconds> intervals{0ns, 0ns};
    const CatchUp caught = catch_up(Clock::time_point{}, Clock::time_point{} + 1s, 1, intervals);
    EXPECT_EQ(caught.skipped, 0u);
    EXPECT_EQ(caught.index, 1u);
}

}  // namespace
}  // namespace orvel::media
