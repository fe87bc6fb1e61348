#pragma once

#include <sys/types.h>

#include "config/types.hpp"
#include "main/cli.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// `orvel daemon`: runs the daemon in this process, or with --daemonize
// starts a detached copy of this executable and checks that it came up.
Status run_daemon_command(const DaemonArgs& args);

// Starts a detached daemon as --daemonize does (its arguments but the
// `daemonize` flag itself are passed on) and returns its PID once it
// answers on its socket, or the error it gave up with.
Result<pid_t> start_background_daemon(const DaemonArgs& args);

// Whether a daemon asked for `asked` draws on a Wayland compositor: asked
// for by name, or with auto, when the compositor WAYLAND_DISPLAY names
// answers there.
bool runs_on_wayland(config::DisplayServer asked);

}  // namespace orvel::cli
