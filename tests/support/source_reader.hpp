#pragma once

// Reading a workspace source as the daemon's loop does, for the sources'
// tests: wait for its descriptor, then read.

#include <cstddef>
#include <optional>
#include <ostream>
#include <vector>

#include "util/error.hpp"
#include "workspaces/source.hpp"

namespace orvel::workspaces {

// So that a failing comparison names the changes.
void PrintTo(const Change& change, std::ostream* out);

}  // namespace orvel::workspaces

namespace orvel::testing {

struct Told {
    std::vector<workspaces::Change> changes;
    std::optional<Error> lost;
    // How many changes each read returned.
    std::vector<std::size_t> batch_sizes;
};

// What `source` tells until `count` changes have come, the link is lost or
// ten seconds have passed.
Told read_until(workspaces::Source& source, std::size_t count);

}  // namespace orvel::testing
