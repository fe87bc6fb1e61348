#include "util/backoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvel::util {
namespace {

using namespace std::chrono_literals;
using Clock = Backoff::Clock;

// The waits after each failure in a row, as the log writes them.
std::vector<std::string> waits(Backoff& backoff, Clock::time_point start, int failures) {
    std::vector<std::string> written;
    Clock::time_point now = start;
    for (int failure = 0; failure < failures; ++failure) {
        backoff.failed(now);
        const auto next = backoff.next_attempt();
        if (!next) {
            ADD_FAILURE() << "no attempt due after a failure";
            break;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*next - now);
        EXPECT_EQ(backoff.describe(), std::to_string(wait.count()) + "s");
        written.push_back(backoff.describe());
        // The next attempt comes a little late, as a loaded loop's would.
        now = *next + 3ms;
    }
    return written;
}

TEST(Backoff, DoublesTheWaitAfterEachFailureUpToTheCap) {
    struct Case {
        std::chrono::seconds cap;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {30s, {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}},
        {60s, {"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}},
        {1s, {"1s", "1s"}},
    };
    for (const auto& [cap, expected] : cases) {
        Backoff backoff(cap);
        EXPECT_EQ(waits(backoff, Clock::now(), static_cast<int>(expected.size())), expected) << cap.count();
    }
}

TEST(Backoff, NothingIsDueUntilAFailureAndAfterAReset) {
    Backoff backoff(30s);
    EXPECT_FALSE(backoff.next_attempt());
    EXPECT_EQ(backoff.describe(), "0s");

    const auto start = Clock::now();
    waits(backoff, start, 4);
    backoff.reset();
    EXPECT_FALSE(backoff.next_attempt());

    // The first failure after a reset waits the first delay again.
    backoff.failed(start);
    EXPECT_EQ(backoff.next_attempt(), start + 1s);
    EXPECT_EQ(backoff.describe(), "1s");
}

}  // namespace
}  // namespace orvel::util
