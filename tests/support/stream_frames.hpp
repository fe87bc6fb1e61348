#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/video_stream.hpp"

// Taking the frames of a media::VideoStream in a test, as a player would.
namespace orvel::testing {

// The next frame in the stream's order, waited for on its descriptor for up
// to 30 s (generous: the tests share a loaded two-core machine with
// sanitizers). An empty frame, with a test failure added, when the stream
// fails or nothing comes.
media::VideoFrame next_stream_frame(media::VideoStream& stream);

// Plays the stream to the first frame of pass `last_pass`, each frame given
// back as it is taken, and returns how many more bytes the allocator has
// handed out (mapped chunks included) than at the start of the third pass,
// once the queue and its spare frames are all made. Nothing when the
// allocator keeps no statistics (a sanitizer's), or when a frame failed to
// come (a test failure is added then).
std::optional<std::ptrdiff_t> allocation_growth_over_passes(media::VideoStream& stream, std::uint64_t last_pass);

}  // namespace orvel::testing
