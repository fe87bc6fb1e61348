#pragma once

// The two halves of one control connection as the daemon's loop drives them:
// reading the request line and writing the reply line. Each does what the
// non-blocking stream allows at the moment it is called and never waits on
// the peer; the loop calls again when poll says the stream is ready, or when
// the deadline has come, so a peer that stalls costs the loop nothing.

#include <chrono>
#include <cstddef>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

// How a time bound reads in a message: "5s", "200ms".
std::string show_millis(std::chrono::milliseconds span);

// Gathers one request line from a non-blocking stream, however the bytes
// trickle in, within a length bound and a deadline. Owns the stream until it
// is handed on with `take_stream`.
class RequestReader {
public:
    using Clock = std::chrono::steady_clock;

    enum class State {
        Waiting,      // no line feed yet; call again when readable or due
        Complete,     // `line()` is the request, its line feed dropped
        EndOfStream,  // the peer closed; `line()` is what it sent, maybe nothing
        TooLong,      // the line outgrew the length bound
        TimedOut,     // the deadline came before the line feed
    };

    // The time starts at `started`; the line may hold `max_bytes`, line feed
    // not counted.
    RequestReader(util::UniqueFd stream, std::size_t max_bytes, std::chrono::milliseconds budget,
                  Clock::time_point started);

    // Reads what the stream holds now, without waiting. Once the state is not
    // `Waiting` the reader is done and further calls return it unchanged.
    // Fails on a read error.
    Result<State> read_available(Clock::time_point now);

    const std::string& line() const { return line_; }
    Clock::time_point deadline() const { return deadline_; }
    std::chrono::milliseconds budget() const { return budget_; }
    std::size_t max_bytes() const { return max_bytes_; }
    int fd() const { return stream_.get(); }

    // Hands the stream on (to answer the request); the reader holds none
    // afterwards.
    util::UniqueFd take_stream() { return std::move(stream_); }

private:
    State take(std::string_view bytes);

    util::UniqueFd stream_;
    std::size_t max_bytes_;
    std::chrono::milliseconds budget_;
    Clock::time_point deadline_;
    std::string line_;
    State state_ = State::Waiting;
};

// One reply line on its way out through a non-blocking stream, within a
// deadline. Owns the stream and closes it when destroyed, which ends the
// connection: one request, one reply.
class ReplyWriter {
public:
    using Clock = std::chrono::steady_clock;

    // `text` is sent as it is (the caller adds the line feed); the time starts
    // at `started`.
    ReplyWriter(util::UniqueFd stream, std::string text, std::chrono::milliseconds budget, Clock::time_point started);

    // Writes what the stream takes now, without waiting. True once all of it
    // is out. Fails on a write error, or with "Timed out after {} sending the
    // response" when the deadline has passed with bytes still unsent.
    Result<bool> write_available(Clock::time_point now);

    Clock::time_point deadline() const { return deadline_; }
    int fd() const { return stream_.get(); }

private:
    util::UniqueFd stream_;
    std::string text_;
    std::size_t sent_ = 0;
    std::chrono::milliseconds budget_;
    Clock::time_point deadline_;
};

}  // namespace orvel::ipc
