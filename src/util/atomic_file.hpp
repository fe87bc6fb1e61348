#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvel::util {

// Replaces the file at `path` with `contents` so that a reader, or the next
// start after a crash or power loss, sees either the old file or the new one
// whole, never a truncated mix: the bytes go to a fresh temporary file in the
// same directory, are flushed to disk, and the temporary is renamed over
// `path`. An existing file keeps its permission bits; a new one gets 0666
// under the umask, like any created file. A symbolic link at `path` is
// followed, so the file it names is replaced and the link stays.
//
// On failure `path` is untouched, no temporary is left behind, and the error
// is the operating system's own ("No space left on device (os error 28)");
// callers add what they were writing. A writer killed mid-write does leave
// its temporary; the next write of the same file removes it (see
// remove_stale_temporaries).
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> contents);
Status write_file_atomically(const std::filesystem::path& path, std::string_view contents);

// Removes from `directory` the temporaries of write_file_atomically whose
// writer died before its rename (a kill -9, a crash, a power cut): only
// those of the file named `of_file`, or of any file when it is empty. A
// temporary's name carries its writer's process ID, and one whose writer
// still runs is kept, since the daemon and the command line may write the
// same file at once. Best effort: what cannot be listed or removed stays.
void remove_stale_temporaries(const std::filesystem::path& directory, std::string_view of_file = {});

// The whole content of a regular file, opened as open_regular_file opens
// it: anything else is refused, and a failure of the system's is its own
// message wrapped in `context` when one is given.
Result<std::string> read_file(const std::filesystem::path& path, std::string_view context = {});

}  // namespace orvel::util
