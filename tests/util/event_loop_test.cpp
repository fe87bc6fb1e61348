/*
 * Drives an event loop with real pipes, deadlines and a signal, and checks which handlers ran and
 * in what order. Sources are registered as callbacks that capture the test's locals by reference;
 * a turn runs the hooks, polls the descriptors those callbacks name and serves what is ready.
 * Handlers change the same locals, which is how a test alters a source between turns or in the
 * middle of one. An unread byte or a deadline in the past ends the poll at once; without either, a
 * turn would sleep on.
 */
#include "util/event_loop.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace orvel::util {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Both ends of a pipe; written once, its read end stays readable until read.
struct Pipe {
    Pipe() {
        std::array<int, 2> ends{};
        EXPECT_EQ(::pipe(ends.data()), 0);
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
    }
    // One byte fits in an empty pipe, so this does not block.
    void write() const { EXPECT_EQ(::write(write_end.get(), "x", 1), 1); }
    // Takes back exactly one byte. The pipe is a blocking one, so call this only after a write()
    // that has not been drained, or the test hangs.
    void drain() const {
        char byte = 0;
        EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);
    }
    int fd() const { return read_end.get(); }

    // Both ends stay open as long as the pipe lives: with the write end closed, poll would report
    // POLLHUP on the read end even with nothing written.
    UniqueFd read_end;
    UniqueFd write_end;
};

// A deadline that has passed already.
EventLoop::Deadline passed() { return Clock::now() - 1ms; }
// A deadline no test reaches.
EventLoop::Deadline far_off() { return Clock::now() + 1h; }

TEST(EventLoop, ServesEveryReadySourceEachTurnInRegistrationOrder) {
    // Nothing is drained, so every source stays ready: a source that is
    // always ready must not keep the ones after it from their turn.
    Pipe first;
    Pipe second;
    first.write();
    second.write();
    std::vector<std::string> served;
    EventLoop loop;
    // The function itself is handed over, not its result, so the deadline is worked out anew when
    // asked and is 1 ms overdue in all three turns.
    loop.at(passed, [&] { served.emplace_back("deadline"); });
    loop.watch([&] { return first.fd(); }, POLLIN, [&](short) { served.emplace_back("first"); });
    loop.at(far_off, [&] { served.emplace_back("far off"); });
    loop.watch_set(
        [&](std::vector<pollfd>& fds) {
            fds.push_back(pollfd{second.fd(), POLLIN, 0});
        },
        nullptr, [&](std::span<const pollfd>) { served.emplace_back("set"); });
    // A source without a deadline is never due, so "none" must not turn up in the list.
    loop.at([] { return std::nullopt; }, [&] { served.emplace_back("none"); });

    for (int turn = 0; turn < 3; ++turn) ASSERT_TRUE(loop.turn());

    const std::vector<std::string> once = {"deadline", "first", "set"};
    std::vector<std::string> expected;
    for (int turn = 0; turn < 3; ++turn) expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(served, expected);
}

TEST(EventLoop, AsksForTheDescriptorEveryTurnAndWatchesNothingForMinusOne) {
    Pipe pipe;
    pipe.write();
    int watched = -1;
    std::vector<short> seen;
    EventLoop loop;
    // The lambda reads `watched` when it is called, so the assignment between the two turns
    // changes what is polled without registering again.
    loop.watch([&] { return watched; }, POLLIN, [&](short revents) { seen.push_back(revents); });
    loop.at(passed, [] {});  // so that a turn with nothing else ready ends

    ASSERT_TRUE(loop.turn());
    EXPECT_TRUE(seen.empty());
    watched = pipe.fd();
    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(seen, std::vector<short>{POLLIN});
}

// What poll saw for a descriptor that an earlier handler closed or replaced
// belongs to the old one: serving it would read from the wrong descriptor.
TEST(EventLoop, SkipsADescriptorThatAnEarlierHandlerReplaced) {
    Pipe old_pipe;
    Pipe new_pipe;
    old_pipe.write();
    int watched = old_pipe.fd();
    int served = 0;
    EventLoop loop;
    // Registered ahead of the watch, so it runs after poll has found the old pipe readable but
    // before that result is served. The new pipe is empty, so a handler that read from it now
    // would block.
    loop.at(passed, [&] { watched = new_pipe.fd(); });
    loop.watch([&] { return watched; }, POLLIN, [&](short) { ++served; });

    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(served, 0);
}

TEST(EventLoop, AsksForADeadlineAgainRightBeforeServingIt) {
    EventLoop::Deadline moved = passed();
    EventLoop::Deadline brought_forward = far_off();
    std::vector<std::string> served;
    EventLoop loop;
    // When the turn starts, "moved" is due and "brought forward" is an hour away. This handler
    // swaps the two, and the single turn below must go by the new values: the first is skipped,
    // the second served.
    loop.at(passed, [&] {
        served.emplace_back("mover");
        moved = far_off();
        brought_forward = passed();
    });
    loop.at([&] { return moved; }, [&] { served.emplace_back("moved"); });
    loop.at([&] { return brought_forward; }, [&] { served.emplace_back("brought forward"); });

    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(served, (std::vector<std::string>{"mover", "brought forward"}));
}

TEST(EventLoop, SleepsUntilTheSoonestDeadline) {
    const auto start = Clock::now();
    // Fixed once from `start`. A deadline computed from the current time at each call would stay
    // 30 ms ahead and never come due.
    const auto soon = start + 30ms;
    std::optional<Clock::time_point> served_at;
    bool later_served = false;
    EventLoop loop;
    // The later deadline is registered first, so a loop that slept until the first one it finds,
    // not the soonest, would sleep for an hour.
    loop.at([&] { return std::optional(start + 1h); }, [&] { later_served = true; });
    loop.at([&] { return std::optional(soon); }, [&] { served_at = Clock::now(); });

    // The poll may wake a hair early only if the timeout were rounded down;
    // then this turn serves nothing and the next one serves the deadline.
    while (!served_at) ASSERT_TRUE(loop.turn());
    EXPECT_GE(*served_at, soon);
    EXPECT_FALSE(later_served);
}

TEST(EventLoop, PollTimeoutIsTheWaitInWholeMillisecondsRoundedUpAndCapped) {
    const auto now = Clock::now();
    // A timeout of -1 makes poll wait without limit and 0 makes it return at once. Part of a
    // millisecond counts as a whole one: 1500us gives 2, since waking after 1 ms would be too
    // early. The cap is 24 * 3600 * 1000 = 86,400,000 ms, which fits an int; the wait until
    // time_point::max() would not.
    const std::vector<std::pair<EventLoop::Deadline, int>> cases = {
        {std::nullopt, -1},
        {now - 5s, 0},
        {now, 0},
        {now + 1ns, 1},
        {now + 1ms, 1},
        {now + 1500us, 2},
        {now + 2s, 2000},
        {now + 24h, 24 * 3600 * 1000},
        {now + 48h, 24 * 3600 * 1000},
        {Clock::time_point::max(), 24 * 3600 * 1000},
    };
    for (const auto& [deadline, expected] : cases)
        EXPECT_EQ(poll_timeout(now, deadline), expected)
            << (deadline ? std::to_string((*deadline - now).count()) + "ns" : std::string("none"));
}

TEST(EventLoop, HandsADescriptorSetItsOwnEntriesBack) {
    Pipe before;
    Pipe quiet;
    Pipe ready;
    before.write();
    ready.write();
    std::vector<std::vector<std::pair<int, short>>> slices;
    EventLoop::Deadline set_deadline;
    EventLoop loop;
    // Polled along with the set, and ready in the first turn, so its entry would show up in the
    // set's slice if the loop passed on more than the set's own. Draining it leaves it quiet for
    // the second turn.
    loop.watch([&] { return before.fd(); }, POLLIN, [&](short) { before.drain(); });
    loop.watch_set(
        [&](std::vector<pollfd>& fds) {
            fds.push_back(pollfd{quiet.fd(), POLLIN, 0});
            fds.push_back(pollfd{ready.fd(), POLLIN, 0});
        },
        [&] { return set_deadline; },
        [&](std::span<const pollfd> polled) {
            std::vector<std::pair<int, short>> slice;
            // Copied out because a span does not own the entries it shows.
            for (const pollfd& entry : polled) slice.emplace_back(entry.fd, entry.revents);
            slices.push_back(slice);
        });

    ASSERT_TRUE(loop.turn());
    ready.drain();
    // Its own deadline serves the set with nothing ready.
    set_deadline = passed();
    ASSERT_TRUE(loop.turn());

    // Entries come back in the order they were pushed, including those with nothing to report:
    // `quiet` is there with revents 0. In the second turn both are 0, as only the deadline called
    // the handler.
    const std::vector<std::vector<std::pair<int, short>>> expected = {
        {{quiet.fd(), 0}, {ready.fd(), POLLIN}},
        {{quiet.fd(), 0}, {ready.fd(), 0}},
    };
    EXPECT_EQ(slices, expected);
}

TEST(EventLoop, RunsTheHooksBeforeItSleeps) {
    // The hook is what makes the descriptor ready, so the turn can only end
    // if the hook ran before the poll.
    Pipe pipe;
    std::vector<std::string> happened;
    EventLoop loop;
    loop.before_sleep([&] {
        happened.emplace_back("first hook");
        pipe.write();
    });
    loop.before_sleep([&] { happened.emplace_back("second hook"); });
    loop.watch([&] { return pipe.fd(); }, POLLIN,
               [&](short) {
                   // Each turn's hook writes one byte and this takes it out again, so the second
                   // turn also depends on the hooks having run before its poll.
                   pipe.drain();
                   happened.emplace_back("served");
               });

    ASSERT_TRUE(loop.turn());
    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(happened,
              (std::vector<std::string>{"first hook", "second hook", "served", "first hook", "second hook", "served"}));
}

TEST(EventLoop, StopEndsRunOnceTheHandlerReturns) {
    int turns = 0;
    bool after_stop = false;
    EventLoop loop;
    loop.at(passed, [&] {
        if (++turns == 3) loop.stop();
    });
    // Due in the same turns as the handler above, but served after it. In turns 1 and 2 it stores
    // false; it could store true only if the loop went on serving after stop() in turn 3.
    loop.at(passed, [&] { after_stop = turns == 3; });

    loop.run();
    EXPECT_EQ(turns, 3);
    EXPECT_FALSE(after_stop);
    EXPECT_TRUE(loop.stopped());
}

TEST(EventLoop, SourcesRegisteredByAHandlerJoinFromTheNextTurn) {
    Pipe pipe;
    pipe.write();
    int served = 0;
    bool registered = false;
    EventLoop loop;
    loop.at(passed, [&] {
        // exchange() returns the old value: false the first time, so the watch is added, and true
        // from then on, so it is added only once.
        if (std::exchange(registered, true)) return;
        loop.watch([&] { return pipe.fd(); }, POLLIN, [&](short) { ++served; });
    });

    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(served, 0);
    ASSERT_TRUE(loop.turn());
    EXPECT_EQ(served, 1);
}

// Has to be a real handler, even if empty: an ignored signal would not interrupt poll, and the
// default action of SIGUSR1 would end the process.
void ignore_signal(int) {}

TEST(EventLoop, ASignalDuringTheWaitIsATurnWithNothingServed) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal would stay pending and the wait would go on undisturbed.
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);

    Pipe quiet;
    bool served = false;
    EventLoop loop;
    loop.watch([&] { return quiet.fd(); }, POLLIN, [&](short) { served = true; });
    loop.at(far_off, [&] { served = true; });

    // The signal may come before the poll starts, so it is sent until the
    // turn is over.
    std::atomic<bool> done = false;
    // The signal is aimed at this thread. Sent to the process as a whole, it could be taken by
    // another thread and leave the poll asleep.
    const pthread_t waiting = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(waiting, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    // The result is kept and checked only at the end: an ASSERT that returned here would destroy a
    // thread still joinable, which terminates the program.
    const auto turned = loop.turn();
    done = true;
    // Joined before the previous action is put back, so that no late SIGUSR1 meets the default
    // action.
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    ASSERT_TRUE(turned) << turned.error().report();
    EXPECT_FALSE(served);
}

}  // namespace
}  // namespace orvel::util
