/*
 * Tests the two halves of a daemon connection over real socket pairs: RequestReader gathers one
 * line, ReplyWriter sends one text. Both own their stream, do as much as the socket allows per
 * call, and take the current time as an argument. Deadlines can therefore be tested with made-up
 * times instead of sleeps.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ipc/connection.hpp"
#include "ipc/socket_fixture.hpp"

namespace orvel::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = RequestReader::State;

// Both ends of a real stream socket; the first is non-blocking, as the
// daemon's end of a connection is.
std::pair<util::UniqueFd, util::UniqueFd> stream_pair() {
    int ends[2] = {-1, -1};
    // The flags apply to both ends. Clearing the peer's status flags below makes it blocking again
    // but keeps close-on-exec, which is a descriptor flag.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    util::UniqueFd peer(ends[1]);
    // Only our end stays non-blocking.
    EXPECT_EQ(::fcntl(peer.get(), F_SETFL, 0), 0);
    return {util::UniqueFd(ends[0]), std::move(peer)};
}

TEST(RequestReader, GathersALineFromWhatArrivesPieceByPiece) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;  // each sent, then read
        bool close_after = false;
        // One state per piece, plus one more when close_after is set.
        std::vector<State> states;  // after each piece (and after the close)
        std::string line;
    };
    // The bound is 8 bytes without the line feed: "12345678" and its line feed complete, while
    // "1234" followed by "56789" makes 9 and is too long, as are nine bytes that do end in a line
    // feed. Text after the line feed, such as "after", stays out of the line.
    const std::vector<Case> cases = {
        {"whole line", {"{\"a\":1}\n"}, false, {State::Complete}, "{\"a\":1}"},
        {"in pieces",
         {"{\"a\"", ":1", "}\nafter"},
         false,
         {State::Waiting, State::Waiting, State::Complete},
         "{\"a\":1}"},
        {"at the bound", {"12345678\n"}, false, {State::Complete}, "12345678"},
        {"past the bound", {"1234", "56789"}, false, {State::Waiting, State::TooLong}, "123456789"},
        {"past the bound before its line feed", {"123456789\n"}, false, {State::TooLong}, "123456789"},
        {"end without a line feed", {"{}"}, true, {State::Waiting, State::EndOfStream}, "{}"},
        {"end before a byte", {}, true, {State::EndOfStream}, ""},
    };
    for (const auto& test : cases) {
        auto [ours, peer] = stream_pair();
        // Ten seconds is far more than a case takes, so the deadline plays no part here.
        RequestReader reader(std::move(ours), 8, 10s, Clock::now());
        std::vector<State> seen;
        for (const auto& piece : test.pieces) {
            ASSERT_TRUE(ipc_tests::raw_send(peer.get(), piece));
            auto state = reader.read_available(Clock::now());
            ASSERT_TRUE(state) << test.name << ": " << state.error().report();
            seen.push_back(*state);
        }
        if (test.close_after) {
            // Closing the peer ends the stream, which is reported as a state and not as an error,
            // even when no byte came.
            peer.reset();
            auto state = reader.read_available(Clock::now());
            ASSERT_TRUE(state) << test.name;
            seen.push_back(*state);
        }
        EXPECT_EQ(seen, test.states) << test.name;
        EXPECT_EQ(reader.line(), test.line) << test.name;
    }
}

TEST(RequestReader, TimesOutAtItsDeadlineButTakesALineThatCameInTime) {
    const auto started = Clock::now();
    auto [silent_end, silent_peer] = stream_pair();
    RequestReader silent(std::move(silent_end), 64, 200ms, started);
    EXPECT_EQ(silent.deadline(), started + 200ms);
    EXPECT_EQ(silent.read_available(started + 199ms), State::Waiting);
    // The deadline itself already counts as late: 199 ms still waits, 200 ms does not.
    EXPECT_EQ(silent.read_available(started + 200ms), State::TimedOut);
    // Done: what comes later changes nothing.
    ASSERT_TRUE(ipc_tests::raw_send(silent_peer.get(), "{}\n"));
    EXPECT_EQ(silent.read_available(started + 300ms), State::TimedOut);

    auto [late_end, late_peer] = stream_pair();
    RequestReader late(std::move(late_end), 64, 200ms, started);
    ASSERT_TRUE(ipc_tests::raw_send(late_peer.get(), "{}\n"));
    // The line was in the socket before this late call, 800 ms past the deadline, so the reader
    // must look for data before it gives up.
    EXPECT_EQ(late.read_available(started + 1s), State::Complete);
}

TEST(RequestReader, HandsItsStreamOnOnce) {
    auto [ours, peer] = stream_pair();
    const int fd = ours.get();
    RequestReader reader(std::move(ours), 64, 1s, Clock::now());
    util::UniqueFd taken = reader.take_stream();
    // The same descriptor moves to the caller, and the reader reports -1 from then on.
    EXPECT_EQ(taken.get(), fd);
    EXPECT_EQ(reader.fd(), -1);
}

TEST(ReplyWriter, WritesAsThePeerReadsAndGivesUpAtItsDeadline) {
    // Far more than a socket buffer holds.
    const std::string text(4 << 20, 'r');
    const auto started = Clock::now();
    auto [ours, peer] = stream_pair();
    ReplyWriter writer(std::move(ours), text, 200ms, started);
    auto first = writer.write_available(started);
    ASSERT_TRUE(first) << first.error().report();
    // False means that text is left to send; a full socket buffer is not an error.
    EXPECT_FALSE(*first);
    auto late = writer.write_available(started + 200ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Timed out after 200ms sending the response");

    auto [patient_end, reader] = stream_pair();
    ReplyWriter patient(std::move(patient_end), text, 10s, started);
    std::string received;
    // Writing and reading take turns on one thread. An unfinished write means the buffer is full,
    // so the blocking read finds data. At up to 65,536 bytes a turn at least 64 reads are needed,
    // and the cap stops a writer that makes no progress.
    for (int turn = 0; turn < 10'000; ++turn) {
        auto done = patient.write_available(Clock::now());
        ASSERT_TRUE(done) << done.error().report();
        if (*done) break;
        char chunk[65536];
        const ssize_t count = ::read(reader.get(), chunk, sizeof chunk);
        ASSERT_GT(count, 0);
        received.append(chunk, static_cast<std::size_t>(count));
    }
    patient = ReplyWriter(util::UniqueFd(), "", 1s, started);  // closes our end
    // Collects what was still buffered when the last write finished. It reads to the end of the
    // stream, so it would block if our end were still open.
    received += ipc_tests::raw_read_all(reader.get());
    EXPECT_EQ(received, text);
}

TEST(ReplyWriter, FailsWhenThePeerHasGone) {
    auto [ours, peer] = stream_pair();
    peer.reset();
    ReplyWriter writer(std::move(ours), "{\"success\":true}\n", 1s, Clock::now());
    auto done = writer.write_available(Clock::now());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Failed to send response");
    // The lost peer must come back as EPIPE. With SIGPIPE at its default, an unguarded write would
    // end the process instead.
    EXPECT_EQ(done.error().causes(), std::vector<std::string>{errno_text(EPIPE)});
}

}  // namespace
}  // namespace orvel::ipc
