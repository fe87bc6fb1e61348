/*
 * Either runs the daemon in the calling process, or starts a second copy of the running executable
 * with the `daemon` argument and leaves it in the background. The copy is not given the daemonize
 * flag, so it takes the in-process path itself. Only the config path is passed on.
 */
#include "main/daemon_entry.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/types.hpp"
#include "daemon/state.hpp"
#include "ipc/client.hpp"
#include "util/log.hpp"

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

// The child gets the null device on all three streams, our environment and
// working directory, and stays in our process group.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers reach into `words`, which must therefore be complete here and stay unchanged
    // until the spawn returns.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return fail_with_cause("Failed to start the daemon", errno_text(spawned));
    return pid;
}

Status daemonize(const DaemonArgs& args) {
    auto program = own_executable();
    if (!program) return forward_error(program);
    std::vector<std::string> arguments{"daemon"};
    if (args.config) {
        arguments.push_back("--config");
        arguments.push_back(*args.config);
    }
    auto pid = spawn_detached(*program, arguments);
    if (!pid) return forward_error(pid);
    fmt::print("Daemon started (PID: {})\n", *pid);
    // Shows the PID before the wait, even when standard output is a buffered pipe.
    std::fflush(stdout);

    // A successful spawn only proves that a process began. The child's streams go to the null
    // device, so its own error text would not be seen here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!ipc::is_daemon_running()) return fail("Daemon failed to start");
    fmt::print("Daemon is running\n");
    return {};
}

Status run_in_this_process(const DaemonArgs& args) {
    kLog.info("Starting daemon");
    auto config = args.config ? config::Config::load(*args.config) : config::Config::load_default();
    if (!config) return forward_error(config);
    auto daemon = daemon::Daemon::create(std::move(*config));
    if (!daemon) return forward_error(daemon);
    return daemon->run();
}

}  // namespace

Status run_daemon_command(const DaemonArgs& args) { return args.daemonize ? daemonize(args) : run_in_this_process(args); }

}  // namespace orvel::cli
