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
#include <string_view>
#include <thread>
#include <vector>

#include "config/scale_mode.hpp"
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

// The worker's side of a stream's queue, which a FrameSource fills.
class FrameQueue {
public:
    // Waits until the queue has room and the stream is not paused; false
    // once the stream is stopping, when the source should return.
    virtual bool wait_for_room() = 0;
    // An empty frame, holding the pixel memory of a shown one when there is
    // some to fill again.
    virtual VideoFrame spare_frame() = 0;
    // Queues a finished frame and tells the consumer.
    virtual void deliver(VideoFrame frame) = 0;

protected:
    ~FrameQueue() = default;
};

// What a stream plays: a video file through FFmpeg, or an animated picture
// through its own decoder (see open_animation).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The first frame, made on the thread that opens the stream, so that a
    // file that does not play fails there.
    virtual Result<VideoFrame> first(FrameQueue& queue) = 0;
    // Makes the frames after the first, for ever, into `queue`. Returns
    // success once wait_for_room says stop, or the error that ends playback.
    virtual Status run(FrameQueue& queue) = 0;
    // The picture's size, known once first() has made a frame.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

// A video played for one output: one worker thread decodes a few frames
// ahead of the consumer, converts each once to the target size, and keeps
// them in a bounded queue in time order; the consumer takes the frame due at
// its playback position. The file loops for ever with the time stamps going
// on. Pausing stops the worker on a condition (no CPU), and resuming goes on
// from the frames it held. The consumer's calls are thread-safe; the worker
// never touches a display.
class VideoStream final : private FrameQueue {
public:
    // Opens `path` and decodes its first frame on the calling thread, so that
    // a file that does not play fails here with the decoder's error (see
    // VideoDecoder::open), then starts the worker.
    static Result<std::unique_ptr<VideoStream>> open(const std::filesystem::path& path,
                                                     const VideoStreamOptions& options);
    // Plays an animated GIF, APNG or WebP in `file` the same way, decoded as
    // it plays instead of kept: each pass decodes the file again with the
    // decoder `source` names (as decode_animation chooses it), composing
    // every frame as the kept frames are composed and scaling it once, as
    // the kept frames are scaled. Frames are never dropped for max_fps:
    // each stays at least 1 / max_fps (frame_interval), so that a clip plays
    // at the speed the kept player plays it. Fails as decode_animation does
    // for a file whose first two frames do not decode or that has only one;
    // "Failed to read: {source}" when the file cannot be read. A pass that
    // breaks off on damage later loops after the frames before it, as the
    // kept player plays the frames decoded before the damage, with one
    // WARN line.
    static Result<std::unique_ptr<VideoStream>> open_animation(const std::filesystem::path& file,
                                                               std::string_view source,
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

    std::uint32_t source_width() const { return source_->width(); }
    std::uint32_t source_height() const { return source_->height(); }
    const std::filesystem::path& path() const { return path_; }

private:
    VideoStream(std::unique_ptr<FrameSource> source, std::filesystem::path path, const VideoStreamOptions& options,
                util::UniqueFd ready);

    static Result<std::unique_ptr<VideoStream>> start(std::unique_ptr<FrameSource> source, std::filesystem::path path,
                                                      const VideoStreamOptions& options);
    void run();
    bool wait_for_room() override;
    VideoFrame spare_frame() override;
    void deliver(VideoFrame frame) override;
    void signal_ready() const;

    std::unique_ptr<FrameSource> source_;
    std::filesystem::path path_;
    std::size_t queue_frames_;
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
