#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "media/video_stream.hpp"
#include "util/error.hpp"

namespace orvel::media {

// The stream's side of VideoStream::open_animation: reads `file` whole (its
// compressed bytes are all a stream keeps of it) and decodes it pass after
// pass, frame by frame, as the stream's worker asks.
Result<std::unique_ptr<FrameSource>> open_animation_source(const std::filesystem::path& file, std::string_view source,
                                                           const VideoStreamOptions& options);

// How an animation plays: its frames kept compact for the whole of its play
// (each frame costs only its unpacking), or decoded from the file again on
// every pass (each frame costs its decode and its scaling, every time).
enum class AnimationPlay { Kept, Streamed };

// The choice, made while the kept decode runs, frame by frame: kept while
// the compact frames so far fit `limit` bytes ([animation] frame_memory_mb),
// streamed from the first frame that passes it, where the kept decode should
// stop. How well frames pack shows only in the frames themselves (a cartoon
// upscaled to a screen packs to a few MiB, the same number of noisy frames
// to hundreds), so no look at the file before decoding could tell; deciding
// on the way costs a clip past the budget at most the budget's worth of
// decoding before it streams, never a whole second decode.
AnimationPlay choose_animation_play(std::size_t compact_bytes, std::size_t limit);

// The INFO lines that say which way a clip plays. Kept: "Keeping the {n}
// frames of {source} in memory: {m} MiB of the {limit} MiB allowed
// ([animation] frame_memory_mb)". Streamed: "Streaming {source} from its
// file: its frames pass the {limit} MiB allowed ([animation]
// frame_memory_mb)". Sizes in MiB rounded up.
std::string kept_animation_note(std::string_view source, std::size_t frames, std::size_t compact_bytes,
                                std::size_t limit);
std::string streamed_animation_note(std::string_view source, std::size_t limit);

}  // namespace orvel::media
