#include "daemon/animation_load.hpp"

#include "daemon/animation_loop.hpp"
#include "media/scaler.hpp"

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
    return taken;
}

void AnimationLoad::run(const Loader::Cancelled& cancelled) {
    std::vector<std::uint8_t> held;
    Result<std::span<const std::uint8_t>> bytes = [&]() -> Result<std::span<const std::uint8_t>> {
        if (request_.is_url) return fetch_url(request_.source, request_.cached_file, held, download_, cancelled);
        auto read = read_whole_file(request_.file);
        if (!read) return forward_error(read, fmt::format("Failed to read: {}", request_.source));
        held = std::move(*read);
        return std::span<const std::uint8_t>(held);
    }();
    if (!bytes) return finish(std::unexpected(std::move(bytes.error())), {});
    auto decoded = decode_animation(*bytes, request_.source, [&](media::AnimationFrame frame) {
        return add_frame(std::move(frame), cancelled);
    });
    if (!decoded) return finish(std::unexpected(std::move(decoded.error())), {});
    finish({}, decoded->label);
}

Status AnimationLoad::add_frame(media::AnimationFrame frame, const Loader::Cancelled& cancelled) {
    if (cancelled) return fail("Load cancelled");
    const std::uint32_t decoded_width = frame.image.width;
    const std::uint32_t decoded_height = frame.image.height;
    media::RgbaImage scaled = media::scale_image(frame.image, request_.width, request_.height, request_.mode);
    // The decoded frame is not needed again; holding both would double the
    // frame's cost.
    frame.image = media::RgbaImage{};
    if (scaled.pixels.size() != std::size_t{request_.width} * request_.height * media::RgbaImage::kBytesPerPixel)
        return fail("Not enough memory to scale the animation's frames to {}x{}", request_.width, request_.height);
    auto pixels = x11::FramePixels::make(std::move(scaled), request_.width, request_.height, request_.shared_memory);
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    {
        std::lock_guard lock(mutex_);
        if (progress_.frame_count == 0) {
            progress_.decoded_width = decoded_width;
            progress_.decoded_height = decoded_height;
        }
        ++progress_.frame_count;
        progress_.total_duration += frame.delay;
        progress_.frames.push_back(Frame{std::move(*pixels), frame.delay});
    }
    wake_();
    return {};
}

void AnimationLoad::finish(Status outcome, std::string_view label) {
    {
        std::lock_guard lock(mutex_);
        progress_.outcome = std::move(outcome);
        progress_.label = label;
    }
    wake_();
}

}  // namespace orvel::daemon
