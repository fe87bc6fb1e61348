#pragma once

#include "main/cli.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// `restore` without a daemon on X11: puts back what the screen record says
// in this process as `set` does, a playlist at its recorded position. The
// outputs' own pictures and a slideshow need the daemon and are only noted.
Status restore_in_foreground();

// `query current`: the daemon's answer, or without one the screen record's;
// with `path` only the local file each output shows, one line per output.
Status cmd_query_current(const QueryArgs& args);

}  // namespace orvel::cli
