/*
 * Moves a request line in and a reply line out over non-blocking streams, keeping progress in the
 * objects between calls. The reader passes each chunk to take, whose result becomes state_ and
 * decides whether the loop goes on; the writer advances sent_ through text_. Both fix their
 * deadline at construction and compare it with the caller's now, so neither reads the clock
 * itself. Both retry after EINTR and treat a would-block result as the end of this call's work.
 */
#include "ipc/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "config/duration.hpp"

namespace orvel::ipc {
namespace {

// Reads go through a buffer of this size, as on the client side.
constexpr std::size_t kReadChunk = 8192;

// POSIX lets the two codes differ, so both are tested.
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

std::string show_millis(std::chrono::milliseconds span) {
    // Clamped before the cast, which would turn a negative span into a huge count. 1500 ms gives 1
    // second and 500'000'000 nanoseconds.
    auto count = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(span.count(), 0));
    auto nanos = static_cast<std::uint32_t>(count % 1000) * 1'000'000;
    return config::format_duration(config::Duration{count / 1000, nanos});
}

// --- RequestReader ----------------------------------------------------------

RequestReader::RequestReader(util::UniqueFd stream, std::size_t max_bytes, std::chrono::milliseconds budget,
                             Clock::time_point started)
    : stream_(std::move(stream)), max_bytes_(max_bytes), budget_(budget), deadline_(started + budget) {}

RequestReader::State RequestReader::take(std::string_view bytes) {
    // Whatever follows the first line feed is never looked at.
    const auto feed = bytes.find('\n');
    line_.append(bytes.substr(0, feed));
    // Tested before the line feed counts, so an overlong line is refused even when complete: with
    // a bound of 4, "abcd\n" is Complete and "abcde\n" is TooLong.
    if (line_.size() > max_bytes_) return State::TooLong;
    return feed == std::string_view::npos ? State::Waiting : State::Complete;
}

Result<RequestReader::State> RequestReader::read_available(Clock::time_point now) {
    std::array<char, kReadChunk> chunk{};
    while (state_ == State::Waiting) {
        const ssize_t count = ::read(stream_.get(), chunk.data(), chunk.size());
        if (count < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (would_block(code)) break;
            return fail_with_cause("Failed to read request", errno_text(code));
        }
        if (count == 0) {
            state_ = State::EndOfStream;
            break;
        }
        state_ = take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
    }
    // A line that arrived by now is taken even at its deadline's edge.
    if (state_ == State::Waiting && now >= deadline_) state_ = State::TimedOut;
    return state_;
}

// --- ReplyWriter ------------------------------------------------------------

ReplyWriter::ReplyWriter(util::UniqueFd stream, std::string text, std::chrono::milliseconds budget,
                         Clock::time_point started)
    : stream_(std::move(stream)), text_(std::move(text)), budget_(budget), deadline_(started + budget) {}

Result<bool> ReplyWriter::write_available(Clock::time_point now) {
    while (sent_ < text_.size()) {
        // MSG_NOSIGNAL: a peer that hung up must not kill the daemon with
        // SIGPIPE; it is one more failed connection.
        const ssize_t written = ::send(stream_.get(), text_.data() + sent_, text_.size() - sent_, MSG_NOSIGNAL);
        if (written >= 0) {
            // A partial send resumes from here, in this call or a later one.
            sent_ += static_cast<std::size_t>(written);
            continue;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (!would_block(code)) return fail_with_cause("Failed to send response", errno_text(code));
        // The deadline matters only once the stream is full; while it accepts bytes, a late reply
        // still goes out.
        if (now >= deadline_) return fail("Timed out after {} sending the response", show_millis(budget_));
        return false;
    }
    return true;
}

}  // namespace orvel::ipc
