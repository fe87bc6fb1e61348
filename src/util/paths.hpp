#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.hpp"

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

// The runtime directory other programs of the session use for their sockets
// (the window manager's): XDG_RUNTIME_DIR when it is an absolute UTF-8 path,
// else "/tmp". A relative or empty value would put them wherever the process
// happens to run, so the two ends could disagree. Read afresh on every call.
std::filesystem::path runtime_dir();

// Where our own control socket and PID file live: XDG_RUNTIME_DIR as above,
// which the system makes for this user alone, else "/tmp/orvel-UID" (UID
// the effective user's number), created if need be and checked by
// `ensure_private_dir`. The shared "/tmp" itself would let another user take
// the socket's name first, receive our requests and answer them. Read afresh
// on every call.
Result<std::filesystem::path> private_runtime_dir();

// Creates `dir` (its parent must exist) with mode 0700 unless it exists, and
// then makes sure that it is a directory, not a symbolic link, owned by the
// effective user and closed to group and others; fails with "Cannot use
// runtime directory {}" and the reason otherwise.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace orvel::util
