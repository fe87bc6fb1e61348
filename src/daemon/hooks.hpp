#pragma once

// The [hooks] on_change program: run without a shell once a new picture is
// on screen, with the change's values in its arguments. At most one run at a
// time; changes during a run are folded into one run after it, with the
// latest values. A run has a time limit, after which its whole process group
// is ended (SIGTERM, then SIGKILL); what it printed, within a bound, and how
// it ended go to the log. The loop polls the run's exit and output
// descriptors and never waits on it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "config/types.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {

// What a hook's placeholders stand for.
struct HookValues {
    std::string file;
    std::string source;
    std::string output;  // empty for the whole screen
    std::string mode;
};

// `arguments` with "{file}", "{source}", "{output}" and "{mode}" replaced
// wherever they stand in an argument. Each argument stays exactly one,
// whatever the values hold; nothing is ever read by a shell.
std::vector<std::string> substitute_hook_arguments(const std::vector<std::string>& arguments, const HookValues& values);

class ChangeHook {
public:
    using Clock = std::chrono::steady_clock;

    ChangeHook() = default;
    ChangeHook(ChangeHook&&) noexcept = default;
    ChangeHook& operator=(ChangeHook&&) noexcept = default;
    ChangeHook(const ChangeHook&) = delete;
    ChangeHook& operator=(const ChangeHook&) = delete;
    // A run still going is ended with its process group.
    ~ChangeHook();

    // The configured program; a run going on keeps its own.
    void configure(const config::HooksConfig& hooks);
    // A picture changed: runs the hook now, or once the run going on ends.
    void changed(HookValues values);

    void add_poll_fds(std::vector<pollfd>& fds) const;
    // When the run going on is to be ended, or killed.
    std::optional<Clock::time_point> next_deadline() const;
    // Reads its output, notices its exit, ends it past its limit, and
    // starts the folded run.
    void advance(Clock::time_point now);

    bool running() const { return run_.has_value(); }

private:
    struct Run {
        pid_t pid = -1;
        util::UniqueFd exited;  // a pidfd, readable once the process ended
        util::UniqueFd output;  // its stdout and stderr
        std::string program;
        std::string captured;
        std::size_t dropped_bytes = 0;
        Clock::time_point deadline;
        bool terminated = false;  // SIGTERM sent; SIGKILL at the deadline
    };

    void start(const HookValues& values, Clock::time_point now);
    static void read_output(Run& run);
    void finish(Clock::time_point now);

    std::vector<std::string> arguments_;
    config::Duration timeout_ = config::Duration::from_secs(30);
    std::optional<Run> run_;
    std::optional<HookValues> waiting_;
};

}  // namespace orvel::daemon
