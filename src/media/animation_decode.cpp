/*
 * Picks a decoder from the text of the source name, not from the bytes, and refuses a result of
 * one frame. WebP names are tested first, then APNG and PNG names, and every other name goes to
 * the GIF decoder. The three branches share one counter, which tells how many frames a sink took
 * when the returned animation holds none.
 */
#include "media/animation_decode.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "media/apng.hpp"
#include "media/gif.hpp"
#include "media/webp.hpp"
#include "util/text.hpp"

namespace orvel::media {
namespace {

bool names_webp(std::string_view lowered) {
    return lowered.ends_with(".webp") || lowered.find(".webp?") != std::string_view::npos ||
           lowered.find("/webp/") != std::string_view::npos;
}

bool names_apng(std::string_view lowered) {
    // A name ending in ".apng" does not end in ".png", as the dot stands before the "a", so the
    // caller tests both endings.
    return lowered.ends_with(".apng") || lowered.find(".apng?") != std::string_view::npos;
}

}  // namespace

Result<DecodedAnimation> decode_animation(std::span<const std::uint8_t> bytes, std::string_view source, FrameSink sink,
                                          SinkBudget budget) {
    // A sink takes the frames away, so they are counted on their way.
    std::size_t streamed = 0;
    // An empty sink stays empty: wrapping it would give the decoder a callable, and the frames
    // would no longer be kept.
    if (sink)
        sink = [&streamed, inner = std::move(sink)](AnimationFrame frame) {
            ++streamed;
            return inner(std::move(frame));
        };
    // Counted before the animation moves into the result.
    const auto frame_count = [&](const Animation& decoded) {
        return decoded.frames.empty() ? streamed : decoded.frames.size();
    };
    const std::string lowered = util::to_lower_ascii(source);
    // Tested before the PNG names, so a path such as "/webp/a.png" is decoded as WebP.
    if (names_webp(lowered)) {
        auto decoded = AnimatedWebP::load_from_bytes(bytes, kMaxAnimationBytes, std::move(sink), budget);
        if (!decoded) return forward_error(decoded);
        const std::size_t count = frame_count(*decoded);
        // The decode has run by now, so a sink has already received the lone frame when this
        // refusal is returned.
        if (count == 1) return fail("WebP is not animated (single frame)");
        return DecodedAnimation{std::move(*decoded), "WebP", count};
    }
    if (names_apng(lowered) || lowered.ends_with(".png")) {
        auto decoded = AnimatedPng::load_from_bytes(bytes, kMaxAnimationBytes, std::move(sink), budget);
        if (!decoded) {
            // A ".png" name does not promise an animation, so its failure
            // most likely means a still picture was asked to play.
            if (names_apng(lowered))
                return forward_error(decoded, fmt::format("Failed to load APNG: {}", decoded.error().message()));
            return forward_error(decoded, "PNG is not animated (use without --animate)");
        }
        const std::size_t count = frame_count(*decoded);
        if (count == 1) return fail("PNG is not animated");
        return DecodedAnimation{std::move(*decoded), "APNG", count};
    }
    auto decoded = AnimatedGif::load_from_bytes(bytes, kMaxAnimationBytes, std::move(sink), budget);
    if (!decoded) return forward_error(decoded);
    const std::size_t count = frame_count(*decoded);
    if (count == 1) return fail("GIF is not animated (single frame)");
    return DecodedAnimation{std::move(*decoded), "GIF", count};
}

}  // namespace orvel::media
