#pragma once

#include "main/cli.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// `orvel daemon`: runs the daemon in this process, or with --daemonize
// starts a detached copy of this executable and checks that it came up.
Status run_daemon_command(const DaemonArgs& args);

}  // namespace orvel::cli
