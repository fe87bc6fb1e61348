/*
 * Turns picture changes into runs of a configured program, one process at a time. A change either
 * spawns the program at once or is parked while a run is going, replacing what was parked before.
 * The owner's loop polls the descriptors offered here and calls advance, which drains output,
 * reaps the child and enforces the deadline. Reaping logs the result, clears the run and starts
 * the parked change, so the run slot is both the busy flag and the state these steps share.
 */
#include "daemon/hooks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "config/duration.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::hooks"};

// What of a run's output reaches the log; the rest is counted.
constexpr std::size_t kMaxCapturedBytes = 8192;
// Between SIGTERM and SIGKILL.
constexpr auto kKillGrace = std::chrono::seconds(2);

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    // The search resumes after the inserted value, so a value that itself contains the placeholder
    // cannot loop forever.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    return fmt::format("status {}", status);
}

// posix_spawn's attributes and file actions, released however the spawn ends.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> substitute_hook_arguments(const std::vector<std::string>& arguments,
                                                   const HookValues& values) {
    // Works on a copy, so the configured placeholders survive for the next run. An empty value
    // still leaves its argument in place: "{output}" becomes "", not a missing argument.
    std::vector<std::string> substituted = arguments;
    for (std::string& argument : substituted) {
        replace_all(argument, "{file}", values.file);
        replace_all(argument, "{source}", values.source);
        replace_all(argument, "{output}", values.output);
        replace_all(argument, "{mode}", values.mode);
    }
    return substituted;
}

ChangeHook::~ChangeHook() {
    // The daemon is going; its hook goes with it rather than run on unseen.
    if (run_) ::kill(-run_->pid, SIGTERM);
}

void ChangeHook::configure(const config::HooksConfig& hooks) {
    arguments_ = hooks.on_change;
    timeout_ = hooks.timeout;
    // With no program left, a parked change must go too: finish would hand it to start, which
    // takes the first argument unchecked.
    if (arguments_.empty()) waiting_.reset();
}

void ChangeHook::changed(HookValues values) {
    if (arguments_.empty()) return;
    if (run_) {
        // Overwrites an earlier parked change: if B, C and D arrive during A's run, D alone runs
        // after it.
        waiting_ = std::move(values);
        return;
    }
    start(values, Clock::now());
}

void ChangeHook::start(const HookValues& values, Clock::time_point now) {
    const std::vector<std::string> arguments = substitute_hook_arguments(arguments_, values);
    const std::string& program = arguments.front();
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
        kLog.warn("Failed to run the change hook {}: {}", program, errno_text(errno));
        return;
    }
    // Both ends get an owner before anything else can fail, so each return below closes them.
    util::UniqueFd read_end(pipe_ends[0]);
    util::UniqueFd write_end(pipe_ends[1]);

    SpawnSetup setup;
    // Its own session and process group, so that ending it at the limit ends
    // whatever it started too; and the signals the daemon holds for its loop
    // are the child's to take as usual.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these are put back to their defaults
    // explicitly.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    // As a session leader the child's pid is also its process group id, which is what lets
    // kill(-pid) reach the group.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates lose close-on-exec and survive into the program, while the original pipe ends
    // close at exec.
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno. On failure run_ stays empty,
    // so the next change tries afresh.
    if (const int failed =
            ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        failed != 0) {
        if (failed == ENOENT)
            kLog.warn("The change hook's program {} was not found (looked in PATH)", program);
        else
            kLog.warn("Failed to run the change hook {}: {}", program, errno_text(failed));
        return;
    }
    // While the daemon held its own write end, the pipe would never report end of output.
    write_end.reset();
    // advance reads without knowing whether data is there, so a blocking read would stall the
    // loop. The flag affects the read end; the child's writes still block as usual.
    const int output_flags = ::fcntl(read_end.get(), F_GETFL);
    ::fcntl(read_end.get(), F_SETFL, output_flags | O_NONBLOCK);
    util::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!exited) kLog.warn("Cannot follow the change hook {} (pidfd_open: {})", program, errno_text(errno));
    kLog.debug("Running the change hook: {}", fmt::join(arguments, " "));
    run_ = Run{pid,
               std::move(exited),
               std::move(read_end),
               program,
               {},
               0,
               now + std::chrono::duration_cast<Clock::duration>(timeout_.to_chrono()),
               false};
}

void ChangeHook::add_poll_fds(std::vector<pollfd>& fds) const {
    if (!run_) return;
    // Either descriptor may be absent: the pidfd if it could not be opened, the output once it has
    // ended.
    if (run_->exited) fds.push_back(pollfd{run_->exited.get(), POLLIN, 0});
    if (run_->output) fds.push_back(pollfd{run_->output.get(), POLLIN, 0});
}

std::optional<ChangeHook::Clock::time_point> ChangeHook::next_deadline() const {
    if (!run_) return std::nullopt;
    return run_->deadline;
}

void ChangeHook::read_output(Run& run) {
    std::array<char, 4096> chunk{};
    while (run.output) {
        const ssize_t count = ::read(run.output.get(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of output (or a failed read): nothing more to hear from it.
        if (count <= 0) {
            // Closing it also takes it out of the poll set, where a hung-up pipe would wake the
            // loop again and again.
            run.output.reset();
            return;
        }
        const auto bytes = static_cast<std::size_t>(count);
        // captured never exceeds the bound, so the subtraction cannot wrap. With 8000 bytes held,
        // a 4096-byte chunk adds 192 and counts 3904 as dropped. Reading goes on past the bound so
        // that a full pipe does not block the program.
        const std::size_t kept = std::min(bytes, kMaxCapturedBytes - run.captured.size());
        run.captured.append(chunk.data(), kept);
        run.dropped_bytes += bytes - kept;
    }
}

void ChangeHook::advance(Clock::time_point now) {
    if (!run_) return;
    read_output(*run_);
    int status = 0;
    const pid_t reaped = ::waitpid(run_->pid, &status, WNOHANG);
    if (reaped == run_->pid) {
        // Read again after reaping, to catch what was written between the first read and the exit.
        read_output(*run_);
        const std::string how = describe_status(status);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            kLog.info("The change hook {} finished ({})", run_->program, how);
        else
            kLog.warn("The change hook {} failed ({})", run_->program, how);
        finish(now);
        return;
    }
    if (now < run_->deadline) return;
    // Negative: the whole process group, which is the run's own session.
    if (!run_->terminated) {
        kLog.warn("The change hook {} ran past its {} limit; ending it", run_->program, timeout_);
        ::kill(-run_->pid, SIGTERM);
        run_->terminated = true;
        // The same deadline now times the grace period. With a 30-second limit, SIGTERM goes out
        // at about 30 seconds and SIGKILL at 32, repeated every 2 seconds until the child is
        // reaped.
        run_->deadline = now + kKillGrace;
    } else {
        ::kill(-run_->pid, SIGKILL);
        run_->deadline = now + kKillGrace;
    }
}

void ChangeHook::finish(Clock::time_point now) {
    // A view into the run's own buffer, so it must be logged before run_ is reset.
    std::string_view output = run_->captured;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
    if (!output.empty()) kLog.info("The change hook {} printed: {}", run_->program, output);
    if (run_->dropped_bytes > 0)
        kLog.info("The change hook {} printed {} bytes more, left out of the log", run_->program, run_->dropped_bytes);
    run_.reset();
    // Emptied before starting, so the parked change runs once; run_ is already clear for start to
    // fill. It uses the arguments and limit configured by now, not those of the finished run.
    if (auto next = std::exchange(waiting_, std::nullopt)) start(*next, now);
}

}  // namespace orvel::daemon
