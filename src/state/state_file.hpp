#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace orvel::state {

// The text of a file the daemon and the commands keep in the cache
// directory; nothing, and no error, when there is none.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& file);

// Writes such a file whole (temporary file, flush, rename) after creating
// its directory, so that a crash never leaves half of it.
Status write_state_file(const std::filesystem::path& file, const std::string& text);

}  // namespace orvel::state
