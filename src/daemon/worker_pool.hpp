#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {

// Runs the slow part of showing a wallpaper (downloads, decodes, scaling)
// on worker threads, so that the event loop keeps answering requests and
// presenting frames meanwhile. Work never touches the display or the daemon's state:
// it fills in a result its submitter holds, and the loop, woken through
// fd(), picks the finished tickets up and presents them.
//
// Cancelling sets a flag the work is handed and checks where it can
// (between download chunks, say); a thread is never killed. Destroying the
// pool cancels everything and waits for the running work to notice.
// Used from the loop's thread only; not movable, as the workers hold it.
class WorkerPool {
public:
    // The flag a piece of work is handed; true once it was cancelled.
    using Cancelled = std::atomic<bool>;
    using Work = std::function<void(const Cancelled& cancelled)>;
    // Runs on the loop's thread once the work has ended, unless the work was
    // cancelled first; it owns whatever it captures until then.
    using Done = std::move_only_function<void()>;

    // Starts `workers` threads (at least one) and the wake-up descriptor.
    static Result<std::unique_ptr<WorkerPool>> start(unsigned workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work` and returns its ticket (never 0). Work runs in the
    // order it was submitted, as workers come free.
    std::uint64_t submit(Work work);
    // The same, with what the loop does with the result once it is there:
    // run by run_completions, never on a worker.
    std::uint64_t submit(Work work, Done done);

    // Asks the work of `ticket` to stop; work still queued never runs. Its
    // ticket is still reported finished, but its completion is dropped
    // unrun. Unknown tickets are ignored.
    void cancel(std::uint64_t ticket);

    // Readable while finished tickets wait to be taken, or after wake().
    int fd() const { return wake_.get(); }

    // Makes fd() readable: work that hands over results before it finishes
    // (an animation's first frames) calls it from its thread.
    void wake();

    // The tickets finished (or cancelled) since the last call.
    std::vector<std::uint64_t> take_finished();
    // Takes the finished tickets and runs the completion of each that was
    // not cancelled, in the order the work ended. A completion may submit
    // more work; that waits for a later call.
    void run_completions();

    // How many tickets are queued or running.
    std::size_t pending() const;

private:
    struct Job {
        std::uint64_t ticket = 0;
        Work work;
        std::shared_ptr<Cancelled> cancelled;
    };

    explicit WorkerPool(util::UniqueFd wake) : wake_(std::move(wake)) {}
    void run_worker();
    void finish(std::uint64_t ticket);

    util::UniqueFd wake_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> queue_;
    // Flags of the work that runs now, by ticket.
    std::map<std::uint64_t, std::shared_ptr<Cancelled>> running_;
    std::vector<std::uint64_t> finished_;
    // The loop's own: completions by ticket, never touched by a worker.
    std::map<std::uint64_t, Done> completions_;
    std::uint64_t next_ticket_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvel::daemon
