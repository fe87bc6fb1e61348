#pragma once

// The daemon's one loop: it sleeps in poll until a registered source is
// ready, then serves every ready source of that turn in the order they were
// registered. A source is registered once, and what it watches is asked for
// again on every turn, so a source whose descriptor or deadline changes (a
// server lost and found, a deadline the policy moved) needs no new
// registration. Fixed order and no early exit from a turn mean no source can
// starve another: whatever is ready now is served before the loop sleeps
// again.
//
// Ownership and threading: the loop owns only the callables handed to it;
// descriptors stay their sources' (the loop never closes or reads one). Every
// callable runs on the thread that calls turn or run, which is the only
// thread that may touch the loop. Sources may be registered from a handler:
// they join from the next turn on.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace orvel::util {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using Deadline = std::optional<Clock::time_point>;

    // The longest poll ever waits, so that a clock or a deadline gone wrong
    // wakes the loop at least once a day.
    static constexpr std::chrono::hours kLongestWait{24};

    // One descriptor: `fd` gives it each turn (-1: nothing to watch now),
    // polled for `events`; `handler` gets the revents seen. A descriptor
    // that changed during the turn, before its turn to be served came, is not
    // served: what poll saw belonged to the old one.
    void watch(std::function<int()> fd, short events, std::function<void(short revents)> handler);

    // As many descriptors as `append` adds each turn (any number, none
    // included), and optionally a deadline of their own. `handler` gets back
    // the entries `append` added, revents filled in, when any of them saw
    // an event or the deadline has passed.
    void watch_set(std::function<void(std::vector<pollfd>&)> append, std::function<Deadline()> deadline,
                   std::function<void(std::span<const pollfd>)> handler);

    // `handler` runs once `deadline` (nothing: none now) has passed. The
    // deadline is asked again right before its source is served, since a
    // handler served earlier in the turn may have moved it.
    void at(std::function<Deadline()> deadline, std::function<void()> handler);

    // Runs at the start of every turn, before the loop sleeps: where queued
    // output is sent, and whatever finished meanwhile is answered.
    void before_sleep(std::function<void()> hook);

    // One turn: the hooks, one poll (until a descriptor is ready or the
    // soonest deadline), then every ready source in registration order. A
    // signal that interrupts the poll makes a turn with nothing served. Fails
    // only when poll itself fails otherwise.
    Status turn();

    // Turns until stop; a failed poll is logged and the loop goes on.
    void run();

    // Ends run once the handler calling it returns: nothing more is served,
    // in this turn or any other.
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

private:
    struct Descriptor {
        std::function<int()> fd;
        short events;
        std::function<void(short)> handler;
        int polled = -1;  // the descriptor this turn's poll watched
    };
    struct DescriptorSet {
        std::function<void(std::vector<pollfd>&)> append;
        std::function<Deadline()> deadline;
        std::function<void(std::span<const pollfd>)> handler;
    };
    struct Timer {
        std::function<Deadline()> deadline;
        std::function<void()> handler;
    };
    struct Source {
        std::variant<Descriptor, DescriptorSet, Timer> kind;
        // Where this source's entries sit in this turn's poll set.
        std::size_t first = 0;
        std::size_t count = 0;
    };

    Deadline soonest_deadline();
    void serve(Source& source);

    // Deques, so that registering from a handler moves none of the
    // callables, the running one included.
    std::deque<Source> sources_;
    std::deque<std::function<void()>> hooks_;
    std::vector<pollfd> polled_;
    bool stopped_ = false;
};

// poll's timeout for a wait until `deadline` from `now`: 0 for one passed,
// whole milliseconds rounded up (so the wake comes after the deadline, never
// just before it), at most EventLoop::kLongestWait, -1 without a deadline.
int poll_timeout(EventLoop::Clock::time_point now, EventLoop::Deadline deadline);

}  // namespace orvel::util
