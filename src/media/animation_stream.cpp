#include "media/animation_stream.hpp"

#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "media/animation_decode.hpp"
#include "media/bgra.hpp"
#include "media/playback.hpp"
#include "media/row_source.hpp"
#include "media/scaler.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::animation_stream"};

std::size_t mebibytes_rounded_up(std::size_t bytes) { return (bytes + (std::size_t{1} << 20) - 1) >> 20; }

// Decodes an animation again on every pass through its compressed bytes,
// with the decoders the kept path uses, handing each composed frame on as it
// comes instead of keeping it. The decode runs inside the queue's waits, so
// a full or paused queue holds the decoder where it is.
class AnimationSource final : public FrameSource {
public:
    AnimationSource(std::string bytes, std::string source, const VideoStreamOptions& options)
        : bytes_(std::move(bytes)),
          source_(std::move(source)),
          target_width_(options.target_width),
          target_height_(options.target_height),
          mode_(options.mode),
          cap_(frame_rate_cap(options.max_fps > 0 ? static_cast<std::uint32_t>(std::lround(options.max_fps)) : 0)) {}

    // Decodes up to the second frame, which shows that the file is animated
    // without decoding the rest of it here; run() starts from the beginning
    // again.
    Result<VideoFrame> first(FrameQueue& queue) override {
        std::optional<Result<VideoFrame>> made;
        bool second_seen = false;
        auto decoded = decode_animation(
            bytes(), source_,
            [&](AnimationFrame frame) -> Status {
                if (made) {
                    second_seen = true;
                    return fail("The second frame decoded");
                }
                width_ = frame.image.width;
                height_ = frame.image.height;
                made = make_frame(frame, queue.spare_frame());
                return *made ? Status{} : Status(std::unexpected(made->error()));
            },
            SinkBudget::FrameInHand);
        if (second_seen) return std::move(*made);
        // decode_animation refuses a file of fewer than two frames itself.
        if (!decoded) return forward_error(decoded);
        return fail("{} has fewer than two frames", source_);
    }

    Status run(FrameQueue& queue) override {
        for (;; ++pass_) {
            std::size_t frames = 0;
            bool stopping = false;
            std::optional<Error> own_failure;
            auto decoded = decode_animation(
                bytes(), source_,
                [&](AnimationFrame frame) -> Status {
                    // The opening made the first pass's first frame already.
                    if (frames++ == 0 && pass_ == 0) return {};
                    if (!queue.wait_for_room()) {
                        stopping = true;
                        return fail("The stream stopped");
                    }
                    auto made = make_frame(frame, queue.spare_frame());
                    if (!made) {
                        own_failure = made.error();
                        return std::unexpected(std::move(made.error()));
                    }
                    queue.deliver(std::move(*made));
                    return {};
                },
                SinkBudget::FrameInHand);
            if (stopping) return {};
            if (own_failure) return std::unexpected(std::move(*own_failure));
            if (!decoded) {
                if (frames == 0) return forward_error(decoded);
                if (!damage_logged_)
                    kLog.warn("{} breaks off after frame {}; the frames before play on: {}", source_, frames,
                              decoded.error().one_line());
                damage_logged_ = true;
            }
        }
    }

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

private:
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

    // The frame scaled and laid out as the kept player keeps it, straight
    // into the memory of a frame shown before where there is one, timed on
    // from the frame before.
    Result<VideoFrame> make_frame(const AnimationFrame& frame, VideoFrame spare) {
        spare.width = target_width_;
        spare.height = target_height_;
        try {
            spare.pixels.resize(std::size_t{target_width_} * target_height_ * VideoFrame::kBytesPerPixel);
        } catch (const std::bad_alloc&) {
            return fail("Not enough memory to scale the animation's frames to {}x{}", target_width_, target_height_);
        }
        ImageRowSource rows(frame.image);
        BgraRows into(spare);
        if (auto scaled = scale_rows_into(rows, target_width_, target_height_, mode_, Orientation::Normal, into);
            !scaled)
            return std::unexpected(std::move(scaled.error()));
        spare.time = clock_;
        spare.pass = pass_;
        clock_ += frame_interval(frame.delay, cap_);
        return spare;
    }

    // Writes the scaler's RGBA rows into a frame as BGRA.
    class BgraRows final : public RowSink {
    public:
        explicit BgraRows(VideoFrame& frame) : frame_(frame) {}
        void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
            rgba_to_bgra(rgba, frame_.row(y), frame_.width);
        }

    private:
        VideoFrame& frame_;
    };

    std::string bytes_;
    std::string source_;
    std::uint32_t target_width_;
    std::uint32_t target_height_;
    config::ScaleMode mode_;
    std::chrono::nanoseconds cap_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    // When the next frame is shown.
    std::chrono::nanoseconds clock_{0};
    std::uint64_t pass_ = 0;
    bool damage_logged_ = false;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> open_animation_source(const std::filesystem::path& file, std::string_view source,
                                                           const VideoStreamOptions& options) {
    auto bytes = util::read_file(file, fmt::format("Failed to read: {}", source));
    if (!bytes) return forward_error(bytes);
    return std::make_unique<AnimationSource>(std::move(*bytes), std::string(source), options);
}

AnimationPlay choose_animation_play(std::size_t compact_bytes, std::size_t limit) {
    return compact_bytes > limit ? AnimationPlay::Streamed : AnimationPlay::Kept;
}

std::string kept_animation_note(std::string_view source, std::size_t frames, std::size_t compact_bytes,
                                std::size_t limit) {
    return fmt::format(
        "Keeping the {} frames of {} in memory: {} MiB of the {} MiB allowed ([animation] "
        "frame_memory_mb)",
        frames, source, mebibytes_rounded_up(compact_bytes), mebibytes_rounded_up(limit));
}

std::string streamed_animation_note(std::string_view source, std::size_t limit) {
    return fmt::format("Streaming {} from its file: its frames pass the {} MiB allowed ([animation] frame_memory_mb)",
                       source, mebibytes_rounded_up(limit));
}

}  // namespace orvel::media
