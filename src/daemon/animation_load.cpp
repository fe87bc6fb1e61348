#include "daemon/animation_load.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "media/animation_decode.hpp"
#include "media/animation_stream.hpp"
#include "media/bgra.hpp"
#include "media/compose.hpp"
#include "media/playback.hpp"
#include "media/scaler.hpp"
#include "media/video_format.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {

AnimationLoad::Progress AnimationLoad::take() {
    std::lock_guard lock(mutex_);
    Progress taken;
    taken.frames = std::exchange(progress_.frames, {});
    taken.outcome = progress_.outcome;
    taken.label = progress_.label;
    taken.decoded_width = progress_.decoded_width;
    taken.decoded_height = progress_.decoded_height;
    taken.frame_count = progress_.frame_count;
    taken.total_duration = progress_.total_duration;
    taken.store_bytes = progress_.store_bytes;
    taken.streamed = progress_.streamed;
    if (progress_.outcome) taken.loop = std::exchange(progress_.loop, std::nullopt);
    taken.videos = std::exchange(progress_.videos, {});
    return taken;
}

void AnimationLoad::run(const WorkerPool::Cancelled& cancelled) {
    std::string_view label;
    Status outcome = decode(cancelled, label);
    // Frames that stopped short of the end (a damaged file) play on, so
    // they are looped too; a streamed animation loops in its stream.
    std::optional<media::FrameDelta> loop;
    if (auto closing = encoder_.close_loop(); closing && !stream_instead_) loop = std::move(*closing);
    // The decode and the scaling freed frame after frame of a size the
    // allocator keeps for reuse, in this worker's arena; an animation that
    // holds little should not keep that memory for its whole run. Done
    // here, after the last of it is freed and before the loop hears of the
    // end.
    ::malloc_trim(0);
    {
        std::lock_guard lock(mutex_);
        progress_.loop = std::move(loop);
        progress_.outcome = std::move(outcome);
        progress_.label = label;
    }
    wake_();
}

Status AnimationLoad::decode(const WorkerPool::Cancelled& cancelled, std::string_view& label) {
    // A video is decoded from its file as it plays, never read whole; a
    // file is one by its content, whatever its name says.
    const std::optional<std::filesystem::path> on_disk =
        request_.is_url ? request_.cached_file : std::optional(request_.file);
    if (on_disk && media::file_holds_video(*on_disk)) {
        label = "video";
        return open_streams(*on_disk, false, cancelled);
    }
    std::vector<std::uint8_t> held;
    Result<std::span<const std::uint8_t>> bytes = [&]() -> Result<std::span<const std::uint8_t>> {
        if (request_.is_url) return fetch_url(request_.source, request_.cached_file, held, download_, cancelled);
        auto read = read_whole_file(request_.file, fmt::format("Failed to read: {}", request_.source));
        if (!read) return forward_error(read);
        held = std::move(*read);
        return std::span<const std::uint8_t>(held);
    }();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (request_.is_url && media::looks_like_video(*bytes)) {
        auto memory = file_in_memory(*bytes);
        if (!memory) return forward_error(memory);
        label = "video";
        // The decoder opens the file itself; this descriptor may close after.
        return open_streams(fmt::format("/proc/self/fd/{}", memory->get()), false, cancelled);
    }
    // A video's name promises a container; a GIF under it plays as the GIF
    // it is, and anything else is no video at all.
    constexpr std::string_view kGifMagic = "GIF8";
    if (media::has_video_name(request_.source) &&
        (bytes->size() < kGifMagic.size() || !std::equal(kGifMagic.begin(), kGifMagic.end(), bytes->begin())))
        return fail("{} is no video: its content is no container the video decoder reads", request_.source);
    if (request_.background) {
        run_composite_load(*request_.background, cancelled);
        if (!request_.background->canvas) return std::unexpected(std::move(request_.background->canvas.error()));
        background_ = std::move(*request_.background->canvas);
    }
    auto decoded = media::decode_animation(
        *bytes, request_.source, [&](media::AnimationFrame frame) { return add_frame(std::move(frame), cancelled); });
    if (stream_instead_) {
        label = "streamed";
        return stream_animation(*bytes, cancelled);
    }
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    label = decoded->label;
    return {};
}

Status AnimationLoad::stream_animation(std::span<const std::uint8_t> bytes, const WorkerPool::Cancelled& cancelled) {
    // The kept frames' memory is of no more use; the stream holds the
    // file's compressed bytes and a frame or two.
    encoder_ = media::FrameDeltaEncoder(media::TileGrid(request_.width, request_.height));
    background_.reset();
    ::malloc_trim(0);
    if (!request_.is_url) return open_streams(request_.file, true, cancelled);
    if (request_.cached_file) return open_streams(*request_.cached_file, true, cancelled);
    // A download not yet in the cache, in memory the decoder reads as a
    // file.
    auto memory = file_in_memory(bytes);
    if (!memory) return forward_error(memory);
    return open_streams(fmt::format("/proc/self/fd/{}", memory->get()), true, cancelled);
}

Status AnimationLoad::add_frame(media::AnimationFrame frame, const WorkerPool::Cancelled& cancelled) {
    if (cancelled) return fail("Load cancelled");
    const std::uint32_t decoded_width = frame.image.width;
    const std::uint32_t decoded_height = frame.image.height;
    auto laid_out = lay_out(frame.image);
    // The decoded frame is not needed again; holding both would double the
    // frame's cost.
    frame.image = media::RgbaImage{};
    if (!laid_out) return std::unexpected(std::move(laid_out.error()));
    media::RgbaImage scaled = std::move(*laid_out);
    if (scaled.pixels.size() != std::size_t{request_.width} * request_.height * media::RgbaImage::kBytesPerPixel)
        return fail("Not enough memory to scale the animation's frames to {}x{}", request_.width, request_.height);
    auto kept = keep_frame(std::move(scaled), frame.delay);
    if (!kept) return std::unexpected(std::move(kept.error()));
    const std::size_t bytes = frame_bytes(kept->pixels);
    // Past the limit nothing more is kept: the decode stops here and the
    // animation plays streamed from its file (see decode).
    if (media::choose_animation_play(kept_bytes_ + bytes, request_.memory_limit) == media::AnimationPlay::Streamed) {
        stream_instead_ = true;
        return fail("Streamed from the file instead");
    }
    kept_bytes_ += bytes;
    {
        std::lock_guard lock(mutex_);
        if (progress_.frame_count == 0) {
            progress_.decoded_width = decoded_width;
            progress_.decoded_height = decoded_height;
        }
        ++progress_.frame_count;
        progress_.total_duration += frame.delay;
        progress_.store_bytes += bytes;
        progress_.frames.push_back(std::move(*kept));
    }
    wake_();
    return {};
}

Status AnimationLoad::open_streams(const std::filesystem::path& path, bool animation,
                                   const WorkerPool::Cancelled& cancelled) {
    std::vector<display::Rect> places;
    for (const auto& place : request_.places) places.push_back(place.area());
    if (places.empty()) places.push_back(display::Rect{0, 0, request_.width, request_.height});
    std::vector<VideoPlay> videos;
    for (const display::Rect& place : places) {
        const auto same_size = std::ranges::find_if(videos, [&](const VideoPlay& play) {
            return play.places.front().width == place.width && play.places.front().height == place.height;
        });
        if (same_size != videos.end()) {
            same_size->places.push_back(place);
            continue;
        }
        if (cancelled) return fail("Load cancelled");
        media::VideoStreamOptions options = request_.video;
        options.target_width = place.width;
        options.target_height = place.height;
        options.mode = request_.mode;
        auto stream = animation ? media::VideoStream::open_animation(path, request_.source, options)
                                : media::VideoStream::open(path, options);
        if (!stream) return forward_error(stream);
        videos.push_back(VideoPlay{std::move(*stream), {place}});
    }
    std::lock_guard lock(mutex_);
    progress_.decoded_width = videos.front().stream->source_width();
    progress_.decoded_height = videos.front().stream->source_height();
    progress_.videos = std::move(videos);
    progress_.streamed = animation;
    return {};
}

Result<media::RgbaImage> AnimationLoad::lay_out(const media::RgbaImage& frame) {
    if (request_.places.empty()) return media::scale_image(frame, request_.width, request_.height, request_.mode);
    std::vector<media::OutputPicture> layers;
    if (background_)
        layers.push_back(
            media::OutputPicture{display::Output{"", 0, 0, request_.width, request_.height}, *background_});
    for (const auto& place : request_.places) {
        // Clones and outputs of one size take one scaled copy.
        const auto same_size = std::ranges::find_if(layers, [&](const media::OutputPicture& layer) {
            return !layer.output.name.empty() && layer.output.width == place.width &&
                   layer.output.height == place.height;
        });
        media::RgbaImage scaled = same_size != layers.end()
                                      ? same_size->image
                                      : media::scale_image(frame, place.width, place.height, request_.mode);
        layers.push_back(media::OutputPicture{place, std::move(scaled)});
    }
    return media::Composer(request_.width, request_.height).composite(layers);
}

Result<AnimationLoad::Frame> AnimationLoad::keep_frame(media::RgbaImage scaled, std::chrono::nanoseconds delay) {
    if (!request_.compact) {
        auto pixels =
            media::FramePixels::make(std::move(scaled), request_.width, request_.height, request_.shared_memory);
        if (!pixels) return std::unexpected(std::move(pixels.error()));
        return Frame{std::move(*pixels), delay};
    }
    media::rgba_to_bgra(scaled.pixels);
    auto changes = encoder_.add(std::move(scaled.pixels));
    if (!changes) return std::unexpected(std::move(changes.error()));
    return Frame{std::move(*changes), delay};
}

std::size_t AnimationLoad::frame_bytes(const std::variant<media::FramePixels, media::FrameDelta>& pixels) {
    if (const auto* changes = std::get_if<media::FrameDelta>(&pixels)) return changes->byte_size();
    return std::get<media::FramePixels>(pixels).bytes().size();
}

}  // namespace orvel::daemon
