#include "main/daemon_entry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "config/types.hpp"
#include "daemon/state.hpp"
#include "main/wayland_module.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/readiness.hpp"
#include "x11/display.hpp"

extern char** environ;

namespace orvel::cli {
namespace {

constexpr log::Target kLog{"orvel"};

// Linux keeps this link pointing at the running binary, so the result depends neither on PATH nor
// on how the command was typed.
Result<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail_with_cause("Failed to find the running executable", error.message());
    return path;
}

// A background daemon that does not say it is up within this time is given
// up on; it has had far longer than any real start needs.
constexpr auto kReadyDeadline = std::chrono::seconds(30);

// The starter's end and the daemon's end of the readiness pipe. The
// daemon's end is moved well above the standard streams, so that handing it
// down as descriptor 3 is a real copy that drops close-on-exec.
struct ReadinessPipe {
    util::UniqueFd read_end;
    util::UniqueFd write_end;
};
constexpr int kChildReadyFd = 3;

Result<ReadinessPipe> open_readiness_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_with_cause("Failed to create the readiness pipe", errno_text(errno));
    ReadinessPipe pipe{util::UniqueFd(ends[0]), util::UniqueFd(ends[1])};
    pipe.write_end.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
    if (!pipe.write_end) return fail_with_cause("Failed to create the readiness pipe", errno_text(errno));
    return pipe;
}

// Where the daemon's log lines go: the file asked for, appended to, or the
// null device.
Result<util::UniqueFd> open_log_destination(const std::optional<std::string>& log_file) {
    const std::string path = log_file.value_or("/dev/null");
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return fail_with_cause(fmt::format("Failed to open log file: {}", path), errno_text(errno));
    return fd;
}

// Our environment with the readiness pipe's number in it.
std::vector<std::string> child_environment() {
    std::vector<std::string> entries;
    const std::string prefix = std::string(util::readiness::kVariable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
    entries.push_back(prefix + std::to_string(kChildReadyFd));
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (auto& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// The child reads the null device, writes its log to `log`, reports on the
// readiness pipe, and otherwise has our environment and working directory;
// it stays in our process group.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const util::UniqueFd& log, const util::UniqueFd& ready) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
    posix_spawn_file_actions_adddup2(&actions, ready.get(), kChildReadyFd);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = child_environment();
    auto argv = pointers(words);
    auto envp = pointers(environment);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail_with_cause("Failed to start the daemon", errno_text(spawned));
    return pid;
}

// Why a child that closed the pipe without a word is gone.
std::string how_it_ended(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "it ended without saying why";
    if (WIFEXITED(status)) return fmt::format("it exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("it was killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    return "it ended without saying why";
}

// Reads the child's one report: ready, or its error as it would have printed
// it itself.
Status await_readiness(const util::UniqueFd& pipe, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
    std::string text;
    char buffer[4096];
    for (;;) {
        auto readable = util::wait_for_fd(pipe.get(), POLLIN, deadline);
        if (!readable) return forward_error(readable);
        if (!*readable)
            return fail("The daemon (PID: {}) did not report being ready within {}s", pid, kReadyDeadline.count());
        const ssize_t count = ::read(pipe.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail_with_cause("Failed to read the daemon's readiness", errno_text(errno));
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    if (text.empty()) return fail_with_cause("Daemon failed to start", how_it_ended(pid));
    auto report = util::readiness::decode(text);
    if (!report) return forward_error(report, "Daemon failed to start");
    if (!report->ready) return std::unexpected(std::move(*report->failure));
    return {};
}

}  // namespace

Result<pid_t> start_background_daemon(const DaemonArgs& args) {
    auto program = own_executable();
    if (!program) return forward_error(program);
    std::vector<std::string> arguments{"daemon"};
    if (args.config) {
        arguments.push_back("--config");
        arguments.push_back(*args.config);
    }
    if (args.backend) {
        arguments.push_back("--backend");
        arguments.emplace_back(config::to_string(*args.backend));
    }
    auto log = open_log_destination(args.log_file);
    if (!log) return forward_error(log);
    auto pipe = open_readiness_pipe();
    if (!pipe) return forward_error(pipe);
    auto pid = spawn_detached(*program, arguments, *log, pipe->write_end);
    if (!pid) return forward_error(pid);
    // Only the child may hold the writing end, so that its exit reads as
    // the end of the pipe.
    pipe->write_end.reset();
    if (auto ready = await_readiness(pipe->read_end, *pid); !ready) return forward_error(ready);
    return *pid;
}

namespace {

Status daemonize(const DaemonArgs& args) {
    auto pid = start_background_daemon(args);
    if (!pid) return forward_error(pid);
    log::say("Daemon started (PID: {})", *pid);
    return {};
}

// A daemon in the foreground with --log-file writes its log lines, and the
// error it may end with, to that file.
Status redirect_output(const std::optional<std::string>& log_file) {
    if (!log_file) return {};
    auto log = open_log_destination(log_file);
    if (!log) return forward_error(log);
    std::fflush(stdout);
    std::fflush(stderr);
    if (::dup2(log->get(), STDOUT_FILENO) < 0 || ::dup2(log->get(), STDERR_FILENO) < 0)
        return fail_with_cause(fmt::format("Failed to open log file: {}", *log_file), errno_text(errno));
    return {};
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

backend::Opener x11_opener() {
    return []() -> Result<std::unique_ptr<backend::Display>> {
        auto display = x11::X11Display::open();
        if (!display) return forward_error(display, "Failed to connect to X11. Is the graphical session active?");
        return std::unique_ptr<backend::Display>(std::move(*display));
    };
}

// The compositor's socket is read once, at the start: a reconnect goes back
// to the compositor the daemon started on.
backend::Opener wayland_opener(std::string socket) {
    return [socket]() -> Result<std::unique_ptr<backend::Display>> {
        if (socket.empty()) return fail("Failed to connect to Wayland: WAYLAND_DISPLAY is not set");
        auto display = open_wayland_display(socket);
        if (!display) return forward_error(display, "Failed to connect to Wayland");
        return display;
    };
}

// The display server asked for, or with auto the Wayland compositor
// WAYLAND_DISPLAY names when one answers there, else X11. A compositor
// that answers but cannot show a wallpaper (no layer shell) is an error,
// not a reason to draw on its X11 compatibility server, where nobody
// would see it.
backend::Opener choose_display_server(config::DisplayServer asked) {
    const std::string socket = environment_value("WAYLAND_DISPLAY");
    const bool wayland = runs_on_wayland(asked);
    if (asked == config::DisplayServer::Auto && !wayland && !socket.empty())
        kLog.info("No Wayland compositor answers at '{}'; trying X11", socket);
    if (wayland) {
        kLog.info("Display server: Wayland ({})", socket.empty() ? "WAYLAND_DISPLAY not set" : socket);
        return wayland_opener(socket);
    }
    const std::string x_display = environment_value("DISPLAY");
    kLog.info("Display server: X11 ({})", x_display.empty() ? "DISPLAY not set" : x_display);
    return x11_opener();
}

Status start_in_this_process(const DaemonArgs& args) {
    kLog.info("Starting daemon");
    auto config = args.config ? config::Config::load(*args.config) : config::Config::load_default();
    if (!config) return forward_error(config);
    const backend::Opener open = choose_display_server(args.backend.value_or(config->general.backend));
    auto daemon = daemon::Daemon::create(std::move(*config), open);
    if (!daemon) return forward_error(daemon);
    return daemon->run();
}

// A starter waiting in `daemonize` hears how the start went, failure
// included.
Status run_in_this_process(const DaemonArgs& args) {
    util::readiness::adopt_from_environment();
    Status result = redirect_output(args.log_file);
    if (result) result = start_in_this_process(args);
    if (!result) util::readiness::report_failure(result.error());
    return result;
}

}  // namespace

bool runs_on_wayland(config::DisplayServer asked) {
    if (asked != config::DisplayServer::Auto) return asked == config::DisplayServer::Wayland;
    auto reachable = wayland_reachable(environment_value("WAYLAND_DISPLAY"));
    // Without the Wayland module the question has no answer; the daemon
    // then fails on Wayland, naming the module, rather than guess X11.
    return !reachable || *reachable;
}

Status run_daemon_command(const DaemonArgs& args) {
    return args.daemonize ? daemonize(args) : run_in_this_process(args);
}

}  // namespace orvel::cli
