/*
 * Plays a source through one worker thread that fills a bounded queue, from which the consumer
 * takes frames by playback position. Opening makes the first frame on the caller's thread and
 * starts the worker only if that succeeds. The worker then loops through waiting for room,
 * producing a frame and delivering it, until it is told to stop or the source fails. One mutex
 * guards the queue, the spare pixel buffers, the failure and the pause and stop flags. A condition
 * variable wakes the worker, and an eventfd wakes the consumer.
 */
#include "media/video_stream.hpp"

#include <cerrno>
#include <system_error>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "media/animation_stream.hpp"
#include "media/video_converter.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::video_stream"};

// The worker's name in ps, top and /proc; FFmpeg's codec threads, which it
// starts, take the same.
constexpr const char* kWorkerName = "orvel-video";

// Time stamps converted from a container's time base may miss a frame
// interval by a rounding step; the cap should not drop a frame for that.
constexpr std::chrono::nanoseconds kCapSlack{1'000'000};

// A video file, decoded by FFmpeg and converted by libswscale, with frames
// closer than max_fps allows dropped before they are converted.
class VideoSource final : public FrameSource {
public:
    VideoSource(std::unique_ptr<VideoDecoder> decoder, const VideoStreamOptions& options)
        : decoder_(std::move(decoder)),
          converter_(decoder_->functions(), options.target_width, options.target_height, options.mode) {
        // A cap of 30 gives an interval of 33,333,333 ns; with 0 the interval stays unset and
        // keeps() accepts every picture.
        if (options.max_fps > 0)
            min_interval_ = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / options.max_fps));
    }

    Result<VideoFrame> first(FrameQueue& queue) override { return produce(queue); }

    Status run(FrameQueue& queue) override {
        // Each wait is followed by at most one delivery, which is what holds the queue to its
        // bound, since deliver() does not check for room.
        while (queue.wait_for_room()) {
            auto frame = produce(queue);
            if (!frame) return std::unexpected(std::move(frame.error()));
            queue.deliver(std::move(*frame));
        }
        return {};
    }

    std::uint32_t width() const override { return decoder_->width(); }
    std::uint32_t height() const override { return decoder_->height(); }

private:
    // Decodes until a frame is kept (not dropped by the frame-rate cap) and
    // converts it.
    Result<VideoFrame> produce(FrameQueue& queue) {
        for (;;) {
            auto picture = decoder_->next();
            if (!picture) return forward_error(picture);
            // Testing the time before taking a spare buffer means a dropped picture costs its
            // decoding but no conversion.
            if (!keeps(picture->time)) continue;
            VideoFrame frame = queue.spare_frame();
            if (auto converted = converter_.convert(*picture->frame, frame); !converted)
                return std::unexpected(converted.error());
            frame.time = picture->time;
            frame.pass = picture->pass;
            return frame;
        }
    }

    // Records the time of each picture it accepts, so call it once per picture. Capped at 30, a 60
    // fps file has pictures at about 0, 16.7 and 33.3 ms: the second is dropped (16.7 + 1 < 33.3)
    // and the third kept. Intervals run from the last kept picture, not the last decoded one.
    bool keeps(std::chrono::nanoseconds time) {
        if (!min_interval_) return true;
        if (last_kept_ && time - *last_kept_ + kCapSlack < *min_interval_) return false;
        last_kept_ = time;
        return true;
    }

    // Must stay declared before converter_, whose construction calls decoder_->functions().
    std::unique_ptr<VideoDecoder> decoder_;
    VideoConverter converter_;
    std::optional<std::chrono::nanoseconds> min_interval_;
    std::optional<std::chrono::nanoseconds> last_kept_;
};

}  // namespace

// The queue length is raised to at least 1: with 0, wait_for_room() would never find room and the
// worker would hang until stopped.
VideoStream::VideoStream(std::unique_ptr<FrameSource> source, std::filesystem::path path,
                         const VideoStreamOptions& options, util::UniqueFd ready)
    : source_(std::move(source)),
      path_(std::move(path)),
      queue_frames_(std::max<std::size_t>(options.queue_frames, 1)),
      ready_(std::move(ready)) {}

Result<std::unique_ptr<VideoStream>> VideoStream::open(const std::filesystem::path& path,
                                                       const VideoStreamOptions& options) {
    auto decoder = VideoDecoder::open(path, options.decoder);
    if (!decoder) return forward_error(decoder);
    // Copied before the call below, because the decoder that owns this path is moved away among
    // that call's arguments.
    std::filesystem::path played = (*decoder)->path();
    return start(std::make_unique<VideoSource>(std::move(*decoder), options), std::move(played), options);
}

Result<std::unique_ptr<VideoStream>> VideoStream::open_animation(const std::filesystem::path& file,
                                                                 std::string_view source,
                                                                 const VideoStreamOptions& options) {
    auto animation = open_animation_source(file, source, options);
    if (!animation) return forward_error(animation);
    return start(std::move(*animation), file, options);
}

Result<std::unique_ptr<VideoStream>> VideoStream::start(std::unique_ptr<FrameSource> source, std::filesystem::path path,
                                                        const VideoStreamOptions& options) {
    // Non-blocking, because take_due() reads it with the mutex held even when nothing was
    // signalled.
    util::UniqueFd ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ready) return fail_with_cause("Cannot create an event descriptor for a video", errno_text(errno));
    std::unique_ptr<VideoStream> stream(new VideoStream(std::move(source), std::move(path), options, std::move(ready)));
    auto first = stream->source_->first(*stream);
    if (!first) return forward_error(first);
    // No lock is needed, as the worker does not exist yet. This push leaves ready_ unsignalled, so
    // the consumer finds the first frame through next_due() or take_due().
    stream->queue_.push_back(std::move(*first));
    try {
        // The raw pointer stays valid because the destructor joins the worker before any member is
        // destroyed.
        stream->worker_ = std::thread([raw = stream.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return fail_with_cause(fmt::format("Cannot start decoding {}", stream->path_.string()), error.what());
    }
    return stream;
}

VideoStream::~VideoStream() {
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing its condition and going to sleep. A frame being made is finished first, so the
        // join can take that long.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void VideoStream::run() {
    ::pthread_setname_np(::pthread_self(), kWorkerName);
    Status played = source_->run(*this);
    if (played) return;
    std::lock_guard lock(mutex_);
    // Logged before the error is moved into failure_. Frames already queued stay available to the
    // consumer.
    kLog.warn("Playback of {} stopped: {}", path_.string(), played.error().one_line());
    failure_ = std::move(played.error());
    signal_ready();
}

bool VideoStream::wait_for_room() {
    std::unique_lock lock(mutex_);
    // Stopping outranks both pause and a full queue, so a paused stream can still be destroyed.
    wake_.wait(lock, [this] { return stopping_ || (!paused_ && queue_.size() < queue_frames_); });
    return !stopping_;
}

void VideoStream::deliver(VideoFrame frame) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(frame));
    signal_ready();
}

// Only pixel memory is reused: it may still hold an old picture, while size, time and pass start
// at their defaults.
VideoFrame VideoStream::spare_frame() {
    VideoFrame frame;
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
        frame.pixels = std::move(spares_.back());
        spares_.pop_back();
    }
    return frame;
}

// Deliveries add up in the counter, and a single read resets it to zero, so one wake-up may stand
// for several frames.
void VideoStream::signal_ready() const {
    const std::uint64_t one = 1;
    // A full counter already says "ready".
    [[maybe_unused]] const ssize_t written = ::write(ready_.get(), &one, sizeof one);
}

std::optional<VideoFrame> VideoStream::take_due(std::chrono::nanoseconds position) {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    // Cleared under the same mutex that deliver() holds, so a frame queued after this call signals
    // again and is not lost.
    [[maybe_unused]] const ssize_t read = ::read(ready_.get(), &count, sizeof count);
    std::optional<VideoFrame> due;
    // Relies on the queue being in time order. With frames at 0, 40 and 80 ms and a position of 50
    // ms, the 0 ms frame gives up its pixels as a spare, the 40 ms frame is returned and the 80 ms
    // frame stays.
    while (!queue_.empty() && queue_.front().time <= position) {
        if (due && spares_.size() <= queue_frames_) spares_.push_back(std::move(due->pixels));
        due = std::move(queue_.front());
        queue_.pop_front();
    }
    // The worker needs waking only when a frame left the queue and made room.
    if (due) wake_.notify_all();
    return due;
}

std::optional<std::chrono::nanoseconds> VideoStream::next_due() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front().time;
}

void VideoStream::give_back(VideoFrame&& frame) {
    std::lock_guard lock(mutex_);
    // At most queue_frames_ + 1 buffers are kept, 4 for a queue of 3; beyond that the memory is
    // left with the caller's frame.
    if (spares_.size() <= queue_frames_) spares_.push_back(std::move(frame.pixels));
}

std::optional<Error> VideoStream::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// A frame already being made is still delivered, and queued frames can still be taken; the worker
// halts at its next wait_for_room().
void VideoStream::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void VideoStream::resume() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake_.notify_all();
}

bool VideoStream::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

}  // namespace orvel::media
