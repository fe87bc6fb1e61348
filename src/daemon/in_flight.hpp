#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "daemon/worker_pool.hpp"

namespace orvel::daemon {

// One kind of work in flight: at most one load at a time, with what waits
// for it (the client, the request), and what the loop does once it is
// ready. Starting hands the work to the pool with a completion that gives
// the waiting data back to `finish` on the loop's thread; cancelling takes
// the data back at once, for the caller to answer, and the completion never
// runs. So a load that was superseded can never be mistaken for the one that
// replaced it.
//
// The completion points at this slot: the object holding it must not move
// while work is in flight.
template <class Pending>
class InFlight {
public:
    using Finish = std::move_only_function<void(Pending)>;

    bool active() const { return pending_.has_value(); }
    Pending* operator->() { return &*pending_; }
    const Pending* operator->() const { return &*pending_; }
    Pending& operator*() { return *pending_; }

    // Starts `work` for `pending`; the slot must be free.
    void start(WorkerPool& pool, Pending pending, WorkerPool::Work work, Finish finish) {
        pending_.emplace(std::move(pending));
        ticket_ = pool.submit(std::move(work), [this, finish = std::move(finish)]() mutable {
            Pending done = std::move(*pending_);
            pending_.reset();
            finish(std::move(done));
        });
    }

    // Stops the work and hands back what waited for it; nothing when the
    // slot was free.
    std::optional<Pending> cancel(WorkerPool& pool) {
        if (!pending_) return std::nullopt;
        pool.cancel(ticket_);
        return std::exchange(pending_, std::nullopt);
    }

    // Lets the waiting data go without a pool, for when the pool itself is
    // gone (its destruction cancelled everything).
    std::optional<Pending> release() { return std::exchange(pending_, std::nullopt); }

private:
    std::optional<Pending> pending_;
    std::uint64_t ticket_ = 0;
};

}  // namespace orvel::daemon
