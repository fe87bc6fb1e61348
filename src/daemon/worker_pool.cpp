/*
 * Carries work from the loop's thread to the workers and the news of its end back again. A
 * submitted job waits in the queue until a worker moves it to the running set, runs it without
 * holding the lock and reports its ticket, which makes the eventfd readable. The loop then takes
 * the tickets and runs the completions still registered for them. One mutex guards the state
 * shared with the workers; the completions stay on the loop's thread and need no lock.
 */
#include "daemon/worker_pool.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace orvel::daemon {

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(unsigned workers) {
    util::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return fail_with_cause("Failed to start the loader", errno_text(errno));
    std::unique_ptr<WorkerPool> pool(new WorkerPool(std::move(wake)));
    try {
        for (unsigned i = 0; i < std::max(workers, 1u); ++i)
            pool->workers_.emplace_back([raw = pool.get()] { raw->run_worker(); });
    } catch (const std::system_error& error) {
        // The threads already started are joined by the destructor.
        return fail_with_cause("Failed to start the loader", error.what());
    }
    return pool;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, or a worker could test the condition, miss the notification and then
        // sleep forever.
        stopping_ = true;
        queue_.clear();
        for (auto& [ticket, cancelled] : running_) *cancelled = true;
    }
    work_ready_.notify_all();
    // A worker ending its job still uses the mutex and the eventfd in finish(), so all must end
    // before the members go.
    for (auto& worker : workers_) worker.join();
}

std::uint64_t WorkerPool::submit(Work work) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        queue_.push_back(Job{ticket, std::move(work), std::make_shared<Cancelled>(false)});
    }
    work_ready_.notify_one();
    return ticket;
}

std::uint64_t WorkerPool::submit(Work work, Done done) {
    const std::uint64_t ticket = submit(std::move(work));
    // The work may already have ended by now, but only run_completions looks completions up, on
    // this same thread, so none is missed.
    completions_.emplace(ticket, std::move(done));
    return ticket;
}

void WorkerPool::cancel(std::uint64_t ticket) {
    completions_.erase(ticket);
    std::lock_guard lock(mutex_);
    // A running job's ticket is reported by its worker through finish(); a queued one never
    // reaches a worker, so it is reported below.
    if (auto running = running_.find(ticket); running != running_.end()) {
        *running->second = true;
        return;
    }
    const auto queued = std::ranges::find(queue_, ticket, &Job::ticket);
    if (queued == queue_.end()) return;
    queue_.erase(queued);
    finished_.push_back(ticket);
    wake();
}

void WorkerPool::wake() {
    const std::uint64_t one = 1;
    // The only failure is a counter already full, which wakes the loop too.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

std::vector<std::uint64_t> WorkerPool::take_finished() {
    // Read before the list is taken: a ticket finishing in between signals again, whereas the
    // reverse order could swallow its wake-up.
    std::uint64_t count = 0;
    // Empties the counter; with nothing counted there is nothing to empty.
    [[maybe_unused]] const auto read = ::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
}

void WorkerPool::run_completions() {
    for (const std::uint64_t ticket : take_finished()) {
        auto completion = completions_.find(ticket);
        if (completion == completions_.end()) continue;
        Done done = std::move(completion->second);
        completions_.erase(completion);
        done();
    }
}

std::size_t WorkerPool::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_.size();
}

void WorkerPool::run_worker() {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // Done under the lock that emptied the queue slot, so cancel() and pending() find the
            // job in one place or the other.
            running_.emplace(job.ticket, job.cancelled);
        }
        // Work reports failure through its own result; nothing may escape
        // a worker, or the whole process would end.
        try {
            job.work(*job.cancelled);
        } catch (...) {
        }
        finish(job.ticket);
    }
}

void WorkerPool::finish(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    running_.erase(ticket);
    finished_.push_back(ticket);
    wake();
}

}  // namespace orvel::daemon
