#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvel::util {

// The user's home directory: HOME when it is set and not empty, otherwise the
// entry of the current user in the user database. Empty when neither exists.
std::optional<std::filesystem::path> home_dir();

// Replaces a leading "~" by the home directory when the text is "~" alone or
// begins with "~/". "~user" and a "~" anywhere else are left alone, and so is
// everything when no home directory is known.
std::filesystem::path expand_tilde(std::string_view text);

// XDG_CONFIG_HOME when it holds an absolute path, otherwise "~/.config".
std::optional<std::filesystem::path> config_dir();

// XDG_CACHE_HOME when it holds an absolute path, otherwise "~/.cache".
std::optional<std::filesystem::path> cache_dir();

// Where per-session sockets and the PID file live: XDG_RUNTIME_DIR when it
// is an absolute UTF-8 path, else "/tmp". A relative or empty value would
// put them wherever the process happens to run, so the daemon and its
// clients could disagree. Read afresh on every call.
std::filesystem::path runtime_dir();

}  // namespace orvel::util
