#include "media/webp.hpp"
#include "media/webp_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "media/decode_limits.hpp"

namespace orvel::media {
namespace {

constexpr std::string_view kCreateError = "Failed to create WebP decoder";
constexpr std::string_view kFrameError = "Failed to decode WebP frame";

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
using AnimDecoder = std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter>;

std::unexpected<Error> create_failure(std::string cause) { return fail_with_cause(std::string(kCreateError), cause); }
std::unexpected<Error> frame_failure(std::string cause) { return fail_with_cause(std::string(kFrameError), cause); }

// Frame durations as the file states them, in milliseconds; the decoder
// only reports running timestamps.
int frame_duration(const WebPDemuxer* demuxer, std::size_t index) {
    WebPIterator iterator;
    if (!WebPDemuxGetFrame(demuxer, static_cast<int>(index + 1), &iterator)) return 0;
    const int duration = iterator.duration;
    WebPDemuxReleaseIterator(&iterator);
    return duration;
}

// Whether the RIFF container holds no ANMF chunk at all. libwebp refuses
// such a file as damaged; it is in fact an animation without frames.
bool has_no_frames(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kRiffHeader = 12;
    constexpr std::size_t kChunkHeader = 8;
    for (std::size_t offset = kRiffHeader; offset + kChunkHeader <= bytes.size();) {
        if (std::memcmp(bytes.data() + offset, "ANMF", 4) == 0) return false;
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i) size = size << 8 | bytes[offset + 4 + static_cast<std::size_t>(i)];
        const std::uint64_t next = std::uint64_t{offset} + kChunkHeader + size + (size & 1);
        if (next > bytes.size()) return false;  // cut short: damaged rather than empty
        offset = static_cast<std::size_t>(next);
    }
    return true;
}

}  // namespace

Result<Animation> AnimatedWebP::load_from_bytes(std::span<const std::uint8_t> bytes, std::size_t max_bytes,
                                                FrameSink sink, SinkBudget budget) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return create_failure(std::string(webp_status_text(status)));
    if (!features.has_animation) return fail("WebP is not animated");
    // The decoder allocates the canvas the header declares as soon as it is
    // created, and every frame is kept at that size.
    if (auto checked = check_decode_size(std::uint32_t(features.width), std::uint32_t(features.height)); !checked)
        return frame_failure(checked.error().message());
    // libwebp keeps two canvases of its own (the frame being composed and the
    // one before it) besides the frames handed to us.
    FrameCollector collector(max_bytes, std::move(sink), budget);
    if (auto reserved = collector.reserve_working(std::uint32_t(features.width), std::uint32_t(features.height), 2);
        !reserved)
        return frame_failure(reserved.error().message());

    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return create_failure("libwebp version mismatch");
    options.color_mode = MODE_RGBA;  // straight alpha, like every RgbaImage
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    AnimDecoder decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder && has_no_frames(bytes)) return fail("WebP contains no frames");
    if (!decoder) return create_failure("the animation's container is damaged or incomplete");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return create_failure("the animation has no header");
    const WebPDemuxer* demuxer = WebPAnimDecoderGetDemuxer(decoder.get());

    while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
        const std::size_t index = collector.size();
        if (auto reserved = collector.reserve_frame(info.canvas_width, info.canvas_height); !reserved)
            return frame_failure(reserved.error().message());
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr)
            return frame_failure(fmt::format("frame {} could not be decoded", index + 1));
        RgbaImage image{info.canvas_width, info.canvas_height, {}};
        image.pixels.assign(canvas, canvas + *rgba_byte_size(image.width, image.height));
        if (auto added = collector.add(std::move(image),
                                       static_cast<std::uint64_t>(std::max(frame_duration(demuxer, index), 0)), 1);
            !added)
            return std::unexpected(std::move(added.error()));
    }
    return std::move(collector).finish("WebP contains no frames");
}

}  // namespace orvel::media
