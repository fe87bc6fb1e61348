#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "daemon/worker_pool.hpp"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;

// Waits on the loader's descriptor, as the event loop does, until `count`
// tickets have been reported.
std::set<std::uint64_t> wait_for_finished(WorkerPool& loader, std::size_t count) {
    std::set<std::uint64_t> finished;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (finished.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{loader.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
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
    EXPECT_EQ(tickets.size(), 8u);
    EXPECT_EQ(wait_for_finished(**loader, 8), tickets);
    EXPECT_EQ(on_other_threads, 8);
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
    const auto queued = (*loader)->submit([&](const WorkerPool::Cancelled&) { queued_ran = true; });
    while (!running) std::this_thread::sleep_for(1ms);
    (*loader)->cancel(queued);
    (*loader)->cancel(busy);
    EXPECT_EQ(wait_for_finished(**loader, 2), (std::set<std::uint64_t>{busy, queued}));
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, DestructionCancelsRunningWorkAndWaitsForIt) {
    std::atomic<bool> running = false;
    std::atomic<bool> finished = false;
    {
        auto loader = WorkerPool::start(2);
        ASSERT_TRUE(loader) << loader.error().report();
        (*loader)->submit([&](const WorkerPool::Cancelled& cancelled) {
            running = true;
            while (!cancelled) std::this_thread::sleep_for(1ms);
            finished = true;
        });
        while (!running) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvel::daemon
