/*
 * Tests the worker pool with real threads, and the InFlight slot built on it. Work is submitted
 * for a ticket and runs on a worker; the pool's descriptor then becomes readable, and the calling
 * thread collects either tickets or completions. The two helpers play the event loop by polling
 * that descriptor. Atomics carry state between threads, while plain variables are touched on the
 * calling thread alone.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/in_flight.hpp"
#include "daemon/worker_pool.hpp"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

// Waits on the loader's descriptor, as the event loop does, until `count`
// tickets have been reported.
std::set<std::uint64_t> wait_for_finished(WorkerPool& loader, std::size_t count) {
    std::set<std::uint64_t> finished;
    // Bounds the wait so that a lost report fails the test instead of hanging it: the set comes
    // back short and the caller's comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{loader.fd(), POLLIN, 0};
        // The 100 ms timeout lets the loop look at the deadline again; a timeout or an interrupted
        // poll just tries once more.
        if (::poll(&ready, 1, 100) <= 0) continue;
        // One wake-up can stand for several finished tickets, so the whole batch is taken.
        for (const auto ticket : loader.take_finished()) finished.insert(ticket);
    }
    return finished;
}

TEST(WorkerPool, RunsWorkOffTheCallersThreadAndReportsEachTicket) {
    auto loader = WorkerPool::start(2);
    ASSERT_TRUE(loader) << loader.error().report();
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_other_threads = 0;
    std::set<std::uint64_t> tickets;
    for (int i = 0; i < 8; ++i)
        tickets.insert((*loader)->submit([&](const WorkerPool::Cancelled&) {
            if (std::this_thread::get_id() != caller) ++on_other_threads;
        }));
    // Eight distinct values prove that no ticket was reused, since the set would swallow
    // duplicates.
    EXPECT_EQ(tickets.size(), 8u);
    EXPECT_EQ(wait_for_finished(**loader, 8), tickets);
    EXPECT_EQ(on_other_threads, 8);
    // Collecting the tickets must also leave nothing counted as pending.
    EXPECT_EQ((*loader)->pending(), 0u);
}

TEST(WorkerPool, CancelledWorkStopsOrNeverRunsAndIsStillReported) {
    auto loader = WorkerPool::start(1);
    ASSERT_TRUE(loader) << loader.error().report();
    std::atomic<bool> running = false;
    std::atomic<bool> saw_cancel = false;
    std::atomic<bool> queued_ran = false;
    // One worker: the first piece holds it until it is cancelled, so the
    // second is still queued when it is cancelled.
    const auto busy = (*loader)->submit([&](const WorkerPool::Cancelled& cancelled) {
        running = true;
        while (!cancelled) std::this_thread::sleep_for(1ms);
        saw_cancel = true;
    });
    // This piece is cancelled before the busy one. In the other order the freed worker could pick
    // it up before its own cancel arrived.
    const auto queued = (*loader)->submit([&](const WorkerPool::Cancelled&) { queued_ran = true; });
    while (!running) std::this_thread::sleep_for(1ms);
    (*loader)->cancel(queued);
    (*loader)->cancel(busy);
    // Both tickets must arrive, including that of the piece that did not run, so a caller can
    // count on a report for cancelled work.
    EXPECT_EQ(wait_for_finished(**loader, 2), (std::set<std::uint64_t>{busy, queued}));
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, DestructionCancelsRunningWorkAndWaitsForIt) {
    // The flags are declared outside the block because the worker writes to them until the pool's
    // destructor, at the end of the block, has waited for it.
    std::atomic<bool> running = false;
    std::atomic<bool> finished = false;
    {
        auto loader = WorkerPool::start(2);
        ASSERT_TRUE(loader) << loader.error().report();
        (*loader)->submit([&](const WorkerPool::Cancelled& cancelled) {
            // The block is not left until this is set; otherwise the pool could be destroyed with
            // the piece still queued, and finished would stay false.
            running = true;
            while (!cancelled) std::this_thread::sleep_for(1ms);
            finished = true;
        });
        while (!running) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(finished);
}

// Runs the completions that are due until `done` holds, as the loop does.
template <class Done>
void run_completions_until(WorkerPool& pool, const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pool.fd(), POLLIN, 0};
        // Completions run inside this call, on the thread that polls.
        if (::poll(&ready, 1, 100) > 0) pool.run_completions();
    }
}

TEST(WorkerPool, CompletionsRunOnTheLoopsThreadAndNeverForCancelledWork) {
    auto pool = WorkerPool::start(1);
    ASSERT_TRUE(pool) << pool.error().report();
    // Holds the single worker in the first piece, so the second is still queued when it is
    // cancelled.
    std::atomic<bool> release = false;
    std::vector<std::string> completed;
    const auto caller = std::this_thread::get_id();
    // A plain bool and a plain vector suffice because completions run on this thread, which is
    // also what the test checks.
    bool on_caller = true;
    const auto note = [&](std::string name) {
        // The returned closure keeps its own copy of name, which outlives the call to note; the
        // rest is captured by reference.
        return [&, name] {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            completed.push_back(name);
        };
    };
    (*pool)->submit(
        [&](const WorkerPool::Cancelled&) {
            while (!release) std::this_thread::sleep_for(1ms);
        },
        note("first"));
    const auto cancelled = (*pool)->submit([](const WorkerPool::Cancelled&) {}, note("cancelled"));
    (*pool)->submit([](const WorkerPool::Cancelled&) {}, note("last"));
    (*pool)->cancel(cancelled);
    release = true;
    // Two of the three pieces are awaited, since the cancelled one must not complete.
    run_completions_until(**pool, [&] { return completed.size() >= 2; });
    EXPECT_EQ(completed, (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(on_caller);
}

TEST(InFlight, ASupersededLoadHandsItsDataBackAndOnlyItsSuccessorFinishes) {
    // Two workers let the newer load start even if the older one has not yet noticed its
    // cancellation.
    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool) << pool.error().report();
    InFlight<std::string> slot;
    std::vector<std::string> finished;
    // Both loads share this callback, so an older load that wrongly finished would show up in the
    // vector.
    const auto finish = [&](std::string request) { finished.push_back(std::move(request)); };
    std::atomic<bool> release = false;
    slot.start(
        **pool, "older",
        [&](const WorkerPool::Cancelled& cancelled) {
            while (!release && !cancelled) std::this_thread::sleep_for(1ms);
        },
        finish);
    ASSERT_TRUE(slot.active());
    EXPECT_EQ(*slot, "older");

    // Cancelling returns the request and frees the slot at once, without waiting for the work to
    // stop.
    const std::optional<std::string> superseded = slot.cancel(**pool);
    EXPECT_EQ(superseded, "older");
    EXPECT_FALSE(slot.active());
    slot.start(
        **pool, "newer", [](const WorkerPool::Cancelled&) {}, finish);
    release = true;
    run_completions_until(**pool, [&] { return !slot.active(); });
    EXPECT_EQ(finished, std::vector<std::string>{"newer"});
    // With the load finished the slot is empty, so there is nothing to hand back.
    EXPECT_FALSE(slot.cancel(**pool));
}

}  // namespace
}  // namespace orvel::daemon
