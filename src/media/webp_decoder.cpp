/*
 * Turns WebP bytes into one RGBA image, and separately reads how that picture must be turned.
 * Decoding starts from the header alone: its size must pass the decode limit before pixel memory
 * is allocated, and its animation flag then picks libwebp's plain decoder or its animation
 * decoder. The orientation is not applied to the decoded pixels; a caller combines the two
 * results. No state is kept between calls, and libwebp's status codes become the text of the
 * errors.
 */
#include "media/webp_decoder.hpp"

#include <cstring>
#include <memory>
#include <string_view>

#include <webp/decode.h>
#include <webp/demux.h>

#include "media/decode_limits.hpp"
#include "media/exif.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::webp_decoder"};

std::unexpected<Error> webp_failure(VP8StatusCode status) {
    return fail("Invalid WebP image: {}", webp_status_text(status));
}

// Expects a size that has already passed the limit check, since the byte count is dereferenced
// without a test. A 100 x 50 picture needs 100 * 50 * 4 = 20000 bytes.
Result<RgbaImage> decode_still(std::span<const std::uint8_t> bytes, const WebPBitstreamFeatures& features) {
    RgbaImage image{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), {}};
    image.pixels.resize(*rgba_byte_size(image.width, image.height));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return fail("Invalid WebP image: library version mismatch");
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into image.pixels, so the vector must not be resized until
    // WebPDecode returns. Stride and size tell libwebp where rows start and how much room there
    // is.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
    config.output.u.RGBA.size = image.pixels.size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // Runs before the status test so that failures pass through it too. Being external, the pixels
    // stay with the image and are not freed here.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return webp_failure(status);
    return image;
}

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Result<RgbaImage> decode_first_frame(std::span<const std::uint8_t> bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail("Invalid WebP image: library version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return fail("Invalid WebP image: corrupt animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("Invalid WebP image: corrupt animation");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    // One call is enough: it yields the whole canvas, even when the first frame covers just part
    // of it.
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
        return fail("Invalid WebP image: the first frame could not be decoded");
    RgbaImage image{info.canvas_width, info.canvas_height, {}};
    // The canvas belongs to the decoder, which is destroyed on return, so the pixels are copied
    // out.
    image.pixels.assign(canvas, canvas + *rgba_byte_size(image.width, image.height));
    return image;
}

}  // namespace

Result<RgbaImage> decode_webp_first_frame(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) return webp_failure(status);
    // The canvas of an animation is what the header declares; the decoder
    // allocates it, so the limit is checked before it gets the chance.
    if (auto checked =
            check_decode_size(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height));
        !checked)
        return std::unexpected(checked.error());
    // WebPDecode does not support animated files, hence the separate path.
    if (features.has_animation) return decode_first_frame(bytes);
    return decode_still(bytes, features);
}

Orientation webp_orientation(std::span<const std::uint8_t> bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demuxer(WebPDemux(&data), &WebPDemuxDelete);
    if (!demuxer) return Orientation::Normal;
    WebPChunkIterator chunk{};
    // Chunk numbers start at 1, so this asks for the first EXIF chunk.
    if (!WebPDemuxGetChunk(demuxer.get(), "EXIF", 1, &chunk)) return Orientation::Normal;
    const ExifOrientation read = read_exif_orientation({chunk.chunk.bytes, chunk.chunk.size});
    // Released after the EXIF bytes are read and before the demuxer goes away.
    WebPDemuxReleaseChunkIterator(&chunk);
    if (!read.found) kLog.debug("WebP orientation not read: {}", read.reason);
    return read.orientation;
}

std::string_view webp_status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "no error";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "corrupt bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "decoding suspended";
        case VP8_STATUS_USER_ABORT: return "decoding aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    }
    // Reached by a value outside the listed codes.
    return "unknown error";
}

}  // namespace orvel::media
