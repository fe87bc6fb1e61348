#pragma once

#include <string>

#include "util/error.hpp"

namespace orvel::cli {

// `list`: the images a source offers, on standard output.
Status cmd_list(const std::string& source);

// `status`: the saved playlist, read from its file; never asks the daemon.
Status cmd_status();

}  // namespace orvel::cli
