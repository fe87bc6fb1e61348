#pragma once

// Unix stream sockets of outside programs (window managers, compositors)
// that the daemon follows without ever blocking its loop: connecting, and
// taking their line-framed messages one at a time.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

// Connects to the stream socket at `path` without blocking: a listener whose
// backlog is full counts as not reachable. The error is the system's reason.
Result<util::UniqueFd> connect_unix_stream(const std::filesystem::path& path);

// Sends all of `bytes` on the stream `fd`, waiting for room until
// `deadline`: true once sent, false when the time ran out first. A peer
// that hangs up is a failure, never SIGPIPE.
Result<bool> send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// A connected stream read one line (up to its line feed) at a time. Only the
// line being returned is taken out of the socket, so the descriptor is
// readable exactly while `pull` has something to do: further lines, a part
// of one, the end of the stream or an error. Owns the descriptor.
class LineStream {
public:
    enum class End { Complete, Pending, EndOfStream, TooLong };

    LineStream(util::UniqueFd stream, std::size_t max_line_bytes)
        : stream_(std::move(stream)), max_line_bytes_(max_line_bytes) {}

    int fd() const { return stream_.get(); }
    std::size_t max_line_bytes() const { return max_line_bytes_; }

    // Never blocks. Complete: `line` is the next line, line feed included.
    // Pending: no complete line yet (a part of one is kept for the next
    // call). EndOfStream: the peer hung up; `line` is what it sent after its
    // last line feed, if anything. TooLong: the line ran over
    // `max_line_bytes` (line feed not counted); `line` is its start, and
    // the stream has been shut down, since it is out of step from there on.
    Result<End> pull(std::string& line);

private:
    void abandon();

    util::UniqueFd stream_;
    std::size_t max_line_bytes_;
    // The start of a line whose line feed has not arrived yet. Never holds a
    // complete line between calls.
    std::string partial_;
    bool abandoned_ = false;
};

}  // namespace orvel::ipc
