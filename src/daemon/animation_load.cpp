#include "daemon/animation_load.hpp"

#include <malloc.h>

#include <algorithm>

#include "media/animation_decode.hpp"
#include "media/bgra.hpp"
#include "media/compose.hpp"
#include "media/playback.hpp"
#include "media/scaler.hpp"

namespace orvel::daemon {
namespace {

std::size_t mebibytes_rounded_up(std::size_t bytes) { return (bytes + (std::size_t{1} << 20) - 1) >> 20; }

}  // namespace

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
    taken.over_limit = progress_.over_limit;
    if (progress_.outcome) taken.loop = std::exchange(progress_.loop, std::nullopt);
    return taken;
}

void AnimationLoad::run(const WorkerPool::Cancelled& cancelled) {
    std::string_view label;
    Status outcome = decode(cancelled, label);
    if (outcome && over_limit_)
        outcome = fail("The animation's frames need {} MiB, more than the {} MiB allowed ([animation] frame_memory_mb)",
                       mebibytes_rounded_up(needed_bytes_), request_.memory_limit >> 20);
    // Frames that stopped short of the end (a damaged file) play on, so
    // they are looped too; past the limit the last frame measured is not
    // the last one kept.
    std::optional<media::FrameDelta> loop;
    if (auto closing = encoder_.close_loop(); closing && !over_limit_) loop = std::move(*closing);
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
    std::vector<std::uint8_t> held;
    Result<std::span<const std::uint8_t>> bytes = [&]() -> Result<std::span<const std::uint8_t>> {
        if (request_.is_url) return fetch_url(request_.source, request_.cached_file, held, download_, cancelled);
        auto read = read_whole_file(request_.file, fmt::format("Failed to read: {}", request_.source));
        if (!read) return forward_error(read);
        held = std::move(*read);
        return std::span<const std::uint8_t>(held);
    }();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (request_.background) {
        run_composite_load(*request_.background, cancelled);
        if (!request_.background->canvas) return std::unexpected(std::move(request_.background->canvas.error()));
        background_ = std::move(*request_.background->canvas);
    }
    auto decoded = media::decode_animation(
        *bytes, request_.source, [&](media::AnimationFrame frame) { return add_frame(std::move(frame), cancelled); });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    label = decoded->label;
    return {};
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
    needed_bytes_ += bytes;
    // Past the limit the rest is only measured, so that the refusal can say
    // what the clip would need; nothing more is kept or shown.
    if (needed_bytes_ > request_.memory_limit) over_limit_ = true;
    {
        std::lock_guard lock(mutex_);
        progress_.over_limit = over_limit_;
        if (progress_.frame_count == 0) {
            progress_.decoded_width = decoded_width;
            progress_.decoded_height = decoded_height;
        }
        ++progress_.frame_count;
        progress_.total_duration += frame.delay;
        if (!over_limit_) {
            progress_.store_bytes += bytes;
            progress_.frames.push_back(std::move(*kept));
        }
    }
    if (!over_limit_) wake_();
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
