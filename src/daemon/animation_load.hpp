#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/scale_mode.hpp"
#include "daemon/composite_load.hpp"
#include "daemon/still_load.hpp"
#include "daemon/worker_pool.hpp"
#include "media/animation.hpp"
#include "media/frame_pixels.hpp"
#include "media/frame_store.hpp"
#include "media/image.hpp"
#include "media/video_stream.hpp"
#include "util/error.hpp"

namespace orvel::daemon {

// One stream of a video and where its frames go on screen: every output of
// its size, or the whole screen. Outputs of one size share a stream, so a
// file is decoded once per size rather than once per output.
struct VideoPlay {
    std::unique_ptr<media::VideoStream> stream;
    std::vector<display::Rect> places;
};

// One animation made ready for the screen off the event loop: read or
// downloaded, then decoded frame by frame, each frame scaled to the screen
// and put into the server's layout as soon as it is composed. The loop
// takes the frames that are ready while the rest are still being decoded,
// so that playback starts with the first ones.
class AnimationLoad {
public:
    // What to load; set by the loop before the work is submitted and only
    // read afterwards.
    struct Request {
        // As the user named it: the decoder is chosen by this name.
        std::string source;
        // A local file, or a URL fetched unless `cached_file` (the download
        // cache's copy, looked up by the loop) is given.
        std::filesystem::path file;
        bool is_url = false;
        std::optional<std::filesystem::path> cached_file;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        config::ScaleMode mode = config::ScaleMode::Fill;
        // Frames go into shared memory for the server to read.
        bool shared_memory = false;
        // Each frame is kept as its changes from the one before (see
        // media::CompactFrames) rather than whole.
        bool compact = true;
        // The most bytes the kept frames may take together.
        std::size_t memory_limit = std::numeric_limits<std::size_t>::max();
        // Where the frames go: none, each frame scaled to the whole screen;
        // else scaled to each of these outputs and placed there, over
        // `background` (composed first, on the worker) or black. What the
        // other outputs show is then in every frame, and as compact frames
        // keep only the tiles that change, only the animated outputs' part
        // of the screen is sent to the server frame after frame.
        std::vector<display::Output> places;
        std::shared_ptr<CompositeLoad> background;
        // For a video: the frame-rate cap and the decoder's settings; the
        // size and the mode come from the fields above.
        media::VideoStreamOptions video;
    };

    struct Frame {
        // Whole in the server's layout, or its changes from the frame before
        // (the first one's are the whole frame).
        std::variant<media::FramePixels, media::FrameDelta> pixels;
        std::chrono::nanoseconds delay{};
    };

    // What the worker has done since the last take().
    struct Progress {
        std::vector<Frame> frames;
        // Set once the decode has ended, with how it ended.
        std::optional<Status> outcome;
        // The format's name ("GIF", "APNG", "WebP"), known with the outcome,
        // and the decoded size, known with the first frame.
        std::string_view label;
        std::uint32_t decoded_width = 0;
        std::uint32_t decoded_height = 0;
        // Over every frame made so far, taken or not.
        std::size_t frame_count = 0;
        std::chrono::nanoseconds total_duration{};
        // The bytes the frames made so far take, and the frames handed over.
        std::size_t store_bytes = 0;
        // With the outcome of a compact load: the changes from the last
        // frame back to the first.
        std::optional<media::FrameDelta> loop;
        // With a successful outcome for a video, or for an animation whose
        // frames passed the memory limit: its streams, each with its first
        // frame decoded (moved out by take()).
        std::vector<VideoPlay> videos;
        // The streams play an animation from its file: its frames passed
        // the memory limit, and none after that point was handed over.
        bool streamed = false;
    };

    // `wake` tells the loop that frames or the outcome wait; it is called on
    // the worker's thread.
    AnimationLoad(Request request, std::function<void()> wake) : request_(std::move(request)), wake_(std::move(wake)) {}

    const Request& request() const { return request_; }

    // The loop's side: the frames made since the last call (moved out), and
    // the rest as it stands.
    Progress take();

    // A download, kept for the loop to store in the cache; read it only once
    // take() gave an outcome.
    std::optional<StillLoad::Download>& download() { return download_; }

    // The worker's side: loads as the request says and hands over each
    // frame as it is ready. A cancelled load stops between frames (a
    // download within a second) and ends with "Load cancelled".
    void run(const WorkerPool::Cancelled& cancelled);

private:
    // Reads or downloads, then decodes frame by frame; the format's name
    // goes to `label`.
    Status decode(const WorkerPool::Cancelled& cancelled, std::string_view& label);
    Status add_frame(media::AnimationFrame frame, const WorkerPool::Cancelled& cancelled);
    // Opens a stream of the video at `path` for each size of place, or of
    // the animation there when `animation`.
    Status open_streams(const std::filesystem::path& path, bool animation, const WorkerPool::Cancelled& cancelled);
    // The animation in `bytes`, whose frames passed the memory limit,
    // streamed from its file instead.
    Status stream_animation(std::span<const std::uint8_t> bytes, const WorkerPool::Cancelled& cancelled);
    // The frame scaled to the screen, or to its places over the background.
    Result<media::RgbaImage> lay_out(const media::RgbaImage& frame);
    // The frame in the form the request asks for, and its cost in bytes.
    Result<Frame> keep_frame(media::RgbaImage scaled, std::chrono::nanoseconds delay);
    static std::size_t frame_bytes(const std::variant<media::FramePixels, media::FrameDelta>& pixels);

    const Request request_;
    const std::function<void()> wake_;
    std::optional<StillLoad::Download> download_;
    std::mutex mutex_;
    Progress progress_;

    // The worker's own: what tells each frame's changes, what the frames
    // handed over take, and whether they passed the memory limit, where
    // the decode stops and the animation plays streamed.
    media::FrameDeltaEncoder encoder_{media::TileGrid(request_.width, request_.height)};
    std::size_t kept_bytes_ = 0;
    bool stream_instead_ = false;
    // The background the places are painted over, once composed.
    std::optional<media::RgbaImage> background_;
};

}  // namespace orvel::daemon
