#pragma once

#include <string>

#include "util/error.hpp"

namespace orvel::cli {

// `list`: the images a source offers, on standard output; with `recursive`
// a directory's subdirectories too.
Status cmd_list(const std::string& source, bool recursive);

// `status`: the saved playlist, read from its file; never asks the daemon.
Status cmd_status();

}  // namespace orvel::cli
