#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>

#include <sys/types.h>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::util {

// Opens the file at `path` (symbolic links followed) for reading, the one
// way this program opens a file someone named to it: a picture, a playlist,
// the configuration, the cache's index. The open never waits, so a named
// pipe nobody writes cannot stop the caller, and it never makes a terminal
// the process's own. What turns out not to be a regular file is refused
// before a byte is read, with "Not a regular file: {path} (a named pipe)"
// (or "a character device", ...): that message says what and where, so it
// stands alone. A failure of the system's, directories included ("Is a
// directory (os error 21)"), is its own message, wrapped in `context` when
// one is given. The descriptor returned reads in the ordinary, blocking way;
// the caller owns it.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, std::string_view context = {});

// Reads `fd` from where it stands to its end, appending to `out` (a
// std::string or a byte vector), but no more than `limit` bytes. Reading
// stops at the limit without an error: a caller with a bound asks for one
// byte more than it allows and looks at the size. The error is the
// system's own.
template <class Buffer>
Status read_to_end(int fd, Buffer& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The refusal of a path that stat describes with `mode`, not a regular file
// nor a directory: "Not a regular file: {path} (a named pipe)".
Error not_a_regular_file(const std::filesystem::path& path, mode_t mode);

// `error` under `context`, or as it is when `context` is empty.
Error in_context(Error error, std::string_view context);

// Reads into `into`; the count read, zero at the end. Retries interruptions.
Result<std::size_t> read_some(int fd, std::span<std::byte> into);

template <class Buffer>
Status read_to_end(int fd, Buffer& out, std::size_t limit) {
    std::byte chunk[64 * 1024];
    for (std::size_t taken = 0; taken < limit;) {
        const std::size_t wanted = std::min(sizeof chunk, limit - taken);
        auto got = read_some(fd, std::span(chunk, wanted));
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got == 0) break;
        const auto* first = reinterpret_cast<const typename Buffer::value_type*>(chunk);
        out.insert(out.end(), first, first + *got);
        taken += *got;
    }
    return {};
}

}  // namespace orvel::util
