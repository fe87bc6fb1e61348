#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/scale_mode.hpp"
#include "media/video_converter.hpp"
#include "media/video_decoder.hpp"
#include "media/video_frame.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::media {

struct VideoStreamOptions {
    std::uint32_t target_width = 0;
    std::uint32_t target_height = 0;
    config::ScaleMode mode = config::ScaleMode::Fill;
    // Frames closer than 1 / max_fps to the last one kept are dropped
    // before they are converted; 0 keeps every frame.
    double max_fps = 0;
    DecoderSettings decoder;
    // How many converted frames wait ready, at most.
    std::size_t queue_frames = 3;
};

// A video played for one output: one worker thread decodes a few frames
// ahead of the consumer, converts each once to the target size, and keeps
// them in a bounded queue in time order; the consumer takes the frame due at
// its playback position. The file loops for ever with the time stamps going
// on. Pausing stops the worker on a condition (no CPU), and resuming goes on
// from the frames it held. The consumer's calls are thread-safe; the worker
// never touches a display.
class VideoStream {
public:
    // Opens `path` and decodes its first frame on the calling thread, so that
    // a file that does not play fails here with the decoder's error (see
    // VideoDecoder::open), then starts the worker.
    static Result<std::unique_ptr<VideoStream>> open(const std::filesystem::path& path,
                                                     const VideoStreamOptions& options);
    // Stops the worker and waits for it.
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // The frame to show at `position` (on the frames' own time line): the
    // latest queued frame whose time has come, the earlier ones dropped
    // unseen; nothing when the next frame is not due yet or not decoded.
    // Every call also clears ready_fd.
    std::optional<VideoFrame> take_due(std::chrono::nanoseconds position);
    // When the first queued frame is due; nothing when none is queued.
    std::optional<std::chrono::nanoseconds> next_due() const;
    // Hands a shown frame's memory back for the worker to fill again, so
    // that playing allocates no frame after the first few.
    void give_back(VideoFrame&& frame);

    // A descriptor (an eventfd) that polls readable once the worker has
    // queued a frame or stopped on an error since take_due last ran.
    int ready_fd() const { return ready_.get(); }
    // The error that stopped the worker, once it has.
    std::optional<Error> failure() const;

    void pause();
    void resume();
    bool paused() const;

    std::uint32_t source_width() const { return source_width_; }
    std::uint32_t source_height() const { return source_height_; }
    const std::filesystem::path& path() const { return path_; }

private:
    VideoStream(std::unique_ptr<VideoDecoder> decoder, const VideoStreamOptions& options, util::UniqueFd ready);

    void run();
    // Decodes until a frame is kept (not dropped by the frame-rate cap) and
    // converts it.
    Result<VideoFrame> produce();
    bool keeps(std::chrono::nanoseconds time);
    VideoFrame spare_frame();
    void signal_ready() const;

    std::unique_ptr<VideoDecoder> decoder_;
    VideoConverter converter_;
    std::filesystem::path path_;
    std::uint32_t source_width_;
    std::uint32_t source_height_;
    std::size_t queue_frames_;
    std::optional<std::chrono::nanoseconds> min_interval_;
    std::optional<std::chrono::nanoseconds> last_kept_;
    util::UniqueFd ready_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<VideoFrame> queue_;
    std::vector<std::vector<std::uint8_t>> spares_;
    std::optional<Error> failure_;
    bool paused_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace orvel::media
