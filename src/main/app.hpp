#pragma once

#include "main/cli.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// Routes the parsed sub-command to its handler (the daemon, the foreground
// work or a local listing) and returns the handler's outcome.
Status dispatch(const Cli& cli);

}  // namespace orvel::cli
