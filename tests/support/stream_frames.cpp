/*
 * Pulls frames from a video stream as they fall due and measures heap growth while it plays. The
 * measurement takes its frames through next_stream_frame, whose empty frame on failure ends it
 * early.
 */
#include "support/stream_frames.hpp"

#include <malloc.h>
#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

namespace orvel::testing {
namespace {

constexpr auto kFrameDeadline = std::chrono::seconds(30);

std::size_t allocated_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

media::VideoFrame next_stream_frame(media::VideoStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + kFrameDeadline;
    while (!stream.next_due()) {
        if (auto failure = stream.failure()) {
            ADD_FAILURE() << failure->report();
            return {};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no frame came";
            return {};
        }
        // The wait is capped at 200 ms so that failure() and the deadline are looked at again even
        // if the descriptor stays quiet.
        pollfd ready{stream.ready_fd(), POLLIN, 0};
        ::poll(&ready, 1, 200);
    }
    return *stream.take_due(*stream.next_due());
}

std::optional<std::ptrdiff_t> allocation_growth_over_passes(media::VideoStream& stream, std::uint64_t last_pass) {
    std::size_t after_second = 0;
    for (;;) {
        media::VideoFrame frame = next_stream_frame(stream);
        if (frame.pixels.empty()) return std::nullopt;
        // Copied out first, because the frame is moved away on the next line.
        const std::uint64_t pass = frame.pass;
        stream.give_back(std::move(frame));
        // Passes count from 0, so 2 is the third; a smaller `last_pass` ends the loop without a
        // baseline.
        if (pass == 2 && after_second == 0) after_second = allocated_bytes();
        if (pass == last_pass) break;
    }
    if (after_second == 0) return std::nullopt;
    return static_cast<std::ptrdiff_t>(allocated_bytes()) - static_cast<std::ptrdiff_t>(after_second);
}

}  // namespace orvel::testing
