/*
 * Builds small animated GIF, APNG and WebP files in memory, and some deliberately odd ones, as
 * input for decoder tests. GIF goes through giflib. PNG chunks are put together by hand with zlib
 * for the data and checksums, and WebP wraps lossless frames from libwebp in hand-written RIFF
 * chunks. The little append helpers fix the byte order: big-endian for PNG, little-endian for
 * RIFF. When a library reports failure the encoders throw, so a test does not go on with half a
 * file.
 */
#include "support/animation_fixtures.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <gif_lib.h>
#include <webp/encode.h>
#include <zlib.h>

namespace orvel::testing {
namespace {

// The write callback for giflib. UserData is the buffer handed to EGifOpen, and the return value
// must equal the length, or giflib takes the write as failed.
int append_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// giflib wants colour tables of a power-of-two size.
ColorMapObject* make_colour_map(const Palette& palette) {
    // Doubles until the palette fits: five colours give a table of 8. The entries left over stay
    // zero, which is black.
    int size = 2;
    while (size < static_cast<int>(palette.size())) size *= 2;
    std::vector<GifColorType> colours(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
    // giflib copies the colours, so the vector may go out of scope. The caller owns the map and
    // frees it with GifFreeMapObject.
    return GifMakeMapObject(size, colours.data());
}

// Highest byte first: 0x01020304 becomes 01 02 03 04.
void append_u32_be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_u16_be(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Lowest byte first, for as many bytes as asked: 300 in 3 bytes becomes 2C 01 00. Higher bytes of
// a larger value are dropped without notice.
void append_le(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Writes type, size and payload. RIFF chunks start at even offsets, so an odd payload gets a zero
// byte that the size does not count: 5 bytes of payload take 8 + 5 + 1 = 14. The type must have at
// least four characters.
void append_riff_chunk(Bytes& out, const char* type, const Bytes& payload) {
    out.insert(out.end(), type, type + 4);
    append_le(out, static_cast<std::uint32_t>(payload.size()), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() % 2 != 0) out.push_back(0);
}

// The VP8L chunk (header included) of a lossless encoding of `image`, with
// the colour of fully transparent pixels kept as given.
Bytes lossless_bitstream_chunk(const media::RgbaImage& image) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) throw std::runtime_error("libwebp version mismatch");
    config.lossless = 1;
    config.exact = 1;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) throw std::runtime_error("libwebp version mismatch");
    // Makes the import keep ARGB pixels. Going through YUV would change colours before the
    // lossless encoder saw them.
    picture.use_argb = 1;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // The stride is four bytes per pixel with no gap between rows. Encoding is tried only if the
    // import worked.
    const bool ok = WebPPictureImportRGBA(&picture, image.pixels.data(), static_cast<int>(image.width * 4)) &&
                    WebPEncode(&config, &picture);
    // The result is checked only after the picture and the writer have been released, so a failed
    // encoding does not leak their memory.
    WebPPictureFree(&picture);
    Bytes file(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    if (!ok) throw std::runtime_error("libwebp could not write the fixture frame");
    // RIFF header (12 bytes), then the chunks.
    for (std::size_t offset = 12; offset + 8 <= file.size();) {
        // Copied with memcpy because the offset need not be aligned for a 32-bit read.
        std::uint32_t size = 0;
        std::memcpy(&size, file.data() + offset + 4, 4);
        // The step to the next chunk: 8 bytes of header, the data, and a padding byte if the size
        // is odd. The chunk is returned with its padding, so it can go straight into an ANMF
        // payload.
        const std::size_t padded = 8 + size + (size % 2);
        if (std::memcmp(file.data() + offset, "VP8L", 4) == 0)
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                         file.begin() + static_cast<std::ptrdiff_t>(offset + padded));
        offset += padded;
    }
    throw std::runtime_error("libwebp wrote no VP8L chunk");
}

}  // namespace

// --- GIF ---------------------------------------------------------------------

Bytes without_global_colour_table(const Bytes& gif) {
    // Six bytes of signature and version, then seven of screen descriptor; a global colour table
    // would start right here.
    constexpr std::size_t kScreenDescriptorEnd = 13;
    // Byte 10 holds the packed flags. at() throws if the input is too short to have them.
    const std::uint8_t flags = gif.at(10);
    if ((flags & 0x80) == 0) return gif;
    // The low three bits n stand for 2^(n+1) colours of three bytes each: n = 1 gives 2 << 1 = 4
    // colours, so 12 bytes are cut out.
    const std::size_t table_bytes = 3 * (std::size_t{2} << (flags & 0x07));
    Bytes out(gif.begin(), gif.begin() + kScreenDescriptorEnd);
    out[10] = static_cast<std::uint8_t>(flags & 0x70);  // no table, no sort flag, no size
    out.insert(out.end(), gif.begin() + static_cast<std::ptrdiff_t>(kScreenDescriptorEnd + table_bytes), gif.end());
    return out;
}

Bytes encode_animated_gif(std::uint16_t screen_width, std::uint16_t screen_height, const Palette& palette,
                          const std::vector<AnimatedGifFrame>& frames) {
    Bytes out;
    int error = 0;
    // giflib keeps the address of "out" and writes through it until EGifCloseFile, so the buffer
    // must stay in place until then.
    GifFileType* gif = EGifOpen(&out, append_gif_bytes, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    ColorMapObject* global = make_colour_map(palette);
    // Selects GIF89a, the version that has graphics control extensions.
    EGifSetGifVersion(gif, true);
    // Failures are gathered in "ok" instead of thrown at once, so that the colour maps are still
    // freed and the file closed below.
    bool ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, global) == GIF_OK;
    for (const AnimatedGifFrame& frame : frames) {
        // The extension applies to the image that follows it, so it must be written before the
        // image descriptor. Without a control block the frame carries no delay, disposal or
        // transparency of its own.
        if (frame.control_block) {
            GraphicsControlBlock control{};
            control.DisposalMode = frame.disposal;
            control.DelayTime = frame.delay_hundredths;
            control.TransparentColor = frame.transparent_index;
            GifByteType extension[4];
            EGifGCBToExtension(&control, extension);
            ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK;
        }
        ColorMapObject* local = frame.local_palette ? make_colour_map(*frame.local_palette) : nullptr;
        // giflib forgets, rather than frees, the previous frame's copy of its
        // local table when the next frame has none.
        if (!local && gif->Image.ColorMap) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        ok = ok &&
             EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, local) == GIF_OK;
        // giflib made its own copy for the image descriptor, so this one is released here, whether
        // or not the write worked.
        if (local) GifFreeMapObject(local);
        // The indices are stored from top to bottom, but giflib takes rows in the order they stand
        // in the file, which differs for interlaced frames.
        for (int y : gif_write_order(frame.height, frame.interlaced)) {
            auto* line = const_cast<GifPixelType*>(frame.indices.data() + static_cast<std::size_t>(y) * frame.width);
            ok = ok && EGifPutLine(gif, line, frame.width) == GIF_OK;
        }
    }
    // The close stands before "&& ok" so that it also runs after an earlier failure; the other way
    // round it would be skipped.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(global);
    if (!ok) throw std::runtime_error("giflib could not write the fixture");
    return out;
}

AnimatedGifFrame solid_gif_frame(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height,
                                 std::uint8_t index, int delay_hundredths, int disposal) {
    AnimatedGifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    // Widened before multiplying, since the product of two 16-bit sizes can exceed an int.
    frame.indices.assign(std::size_t{width} * height, index);
    frame.delay_hundredths = delay_hundredths;
    frame.disposal = disposal;
    return frame;
}

// --- APNG --------------------------------------------------------------------

Bytes assemble_png(const std::vector<PngChunk>& chunks) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const PngChunk& chunk : chunks) {
        // The length counts the data alone, without the type and the checksum.
        append_u32_be(out, static_cast<std::uint32_t>(chunk.data.size()));
        // The checksum covers type and data but not the length, so the place where the type starts
        // is remembered. The "4 +" below relies on types of exactly four characters.
        const std::size_t type_at = out.size();
        out.insert(out.end(), chunk.type.begin(), chunk.type.end());
        out.insert(out.end(), chunk.data.begin(), chunk.data.end());
        append_u32_be(
            out, static_cast<std::uint32_t>(crc32(0L, out.data() + type_at, static_cast<uInt>(4 + chunk.data.size()))));
    }
    return out;
}

PngChunk ihdr_chunk(std::uint32_t width, std::uint32_t height) {
    PngChunk chunk{"IHDR", {}};
    append_u32_be(chunk.data, width);
    append_u32_be(chunk.data, height);
    // Eight bits per channel, colour type 6 for RGBA, then the standard compression and filter
    // methods and no interlacing.
    chunk.data.insert(chunk.data.end(), {8, 6, 0, 0, 0});
    return chunk;
}

// In APNG a play count of 0 means that the animation loops forever.
PngChunk actl_chunk(std::uint32_t frames, std::uint32_t plays) {
    PngChunk chunk{"acTL", {}};
    append_u32_be(chunk.data, frames);
    append_u32_be(chunk.data, plays);
    return chunk;
}

// The order and widths are fixed by the format: five 32-bit fields, two 16-bit ones and two single
// bytes, 26 bytes in all.
PngChunk fctl_chunk(const FrameControlFields& fields) {
    PngChunk chunk{"fcTL", {}};
    append_u32_be(chunk.data, fields.sequence);
    append_u32_be(chunk.data, fields.width);
    append_u32_be(chunk.data, fields.height);
    append_u32_be(chunk.data, fields.x);
    append_u32_be(chunk.data, fields.y);
    append_u16_be(chunk.data, fields.delay_numerator);
    append_u16_be(chunk.data, fields.delay_denominator);
    chunk.data.push_back(fields.dispose);
    chunk.data.push_back(fields.blend);
    return chunk;
}

Bytes compressed_rows(const media::RgbaImage& image) {
    Bytes raw;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Each PNG row starts with its filter type; 0 means unfiltered. A 2 by 2 image gives 2 *
        // (1 + 8) = 18 bytes before compression.
        raw.push_back(0);
        raw.insert(raw.end(), image.row(y), image.row(y) + image.row_bytes());
    }
    // The worst case for the output. compress() then overwrites "size" with the length really
    // used, and the buffer is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    if (compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
        throw std::runtime_error("zlib could not compress the fixture");
    out.resize(size);
    return out;
}

PngChunk idat_chunk(const media::RgbaImage& image) { return {"IDAT", compressed_rows(image)}; }

// The same compressed rows as in an IDAT chunk, but behind a sequence number.
PngChunk fdat_chunk(std::uint32_t sequence, const media::RgbaImage& image) {
    PngChunk chunk{"fdAT", {}};
    append_u32_be(chunk.data, sequence);
    const Bytes data = compressed_rows(image);
    chunk.data.insert(chunk.data.end(), data.begin(), data.end());
    return chunk;
}

PngChunk iend_chunk() { return {"IEND", {}}; }

// Control and data chunks share one run of sequence numbers, and IDAT takes none. Three frames
// without a default image give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4. With a default image
// its IDAT comes before the first fcTL, which keeps it out of the animation, and the first frame
// becomes fcTL 0, fdAT 1.
std::vector<PngChunk> apng_chunks(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
                                  const std::optional<media::RgbaImage>& default_image) {
    std::vector<PngChunk> chunks{ihdr_chunk(width, height), actl_chunk(static_cast<std::uint32_t>(frames.size()))};
    if (default_image) chunks.push_back(idat_chunk(*default_image));
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ApngFrame& frame = frames[i];
        chunks.push_back(fctl_chunk({sequence++, frame.image.width, frame.image.height, frame.x, frame.y,
                                     frame.delay_numerator, frame.delay_denominator, frame.dispose, frame.blend}));
        if (i == 0 && !default_image) {
            chunks.push_back(idat_chunk(frame.image));
        } else {
            chunks.push_back(fdat_chunk(sequence++, frame.image));
        }
    }
    chunks.push_back(iend_chunk());
    return chunks;
}

Bytes encode_apng(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
                  const std::optional<media::RgbaImage>& default_image) {
    return assemble_png(apng_chunks(width, height, frames, default_image));
}

// Makes a valid animation with one solid frame per colour and then spoils one thing in its chunks.
// Checksums are computed afterwards in assemble_png, so the damage asked for is not hidden behind
// a checksum error.
Bytes colour_per_frame_apng(ApngDamage damage, bool hidden_default) {
    constexpr std::uint32_t kSize = 8;
    std::vector<ApngFrame> frames;
    for (const Rgba& colour : kApngFrameColours) frames.push_back({.image = solid_image(kSize, kSize, colour)});
    std::optional<media::RgbaImage> default_image;
    if (hidden_default) default_image = solid_image(kSize, kSize, kApngDefaultColour);
    std::vector<PngChunk> chunks = apng_chunks(kSize, kSize, frames, default_image);

    // apng_chunks puts the acTL chunk right after IHDR, hence index 1. The reference stays valid
    // because the list is not resized after this.
    PngChunk& animation_control = chunks.at(1);
    const auto announce = [&](std::uint32_t count) { animation_control = actl_chunk(count); };
    switch (damage) {
        case ApngDamage::None: break;
        case ApngDamage::NoFramesAnnounced: announce(0); break;
        // 2^31 + 1 is beyond the largest value PNG allows for a four-byte number, 2^31 - 1.
        case ApngDamage::TooManyFramesAnnounced: announce((std::uint32_t{1} << 31) + 1); break;
        case ApngDamage::FramesMissing: announce(static_cast<std::uint32_t>(frames.size()) + 1); break;
        case ApngDamage::SequenceOutOfOrder: {
            // The second frame's control chunk and the data chunk after it.
            std::size_t frame_controls = 0;
            auto control = std::find_if(chunks.begin(), chunks.end(), [&](const PngChunk& chunk) {
                // The counter moves only for fcTL chunks, because && skips it for others, so this
                // matches the second one.
                return chunk.type == "fcTL" && frame_controls++ == 1;
            });
            if (control == chunks.end() || std::next(control)->type != "fdAT")
                throw std::logic_error("the fixture's second frame is not an fcTL and an fdAT");
            // The first four bytes of both chunks are their sequence numbers. Without a hidden
            // default image the second frame has 1 and 2, which become 2 and 1; the rest of each
            // chunk stays.
            std::swap_ranges(control->data.begin(), control->data.begin() + 4, std::next(control)->data.begin());
            break;
        }
    }
    return assemble_png(chunks);
}

// --- Animated WebP -------------------------------------------------------------

Bytes encode_animated_webp(std::uint32_t width, std::uint32_t height, const std::vector<WebPFrame>& frames,
                           std::optional<std::pair<std::uint32_t, std::uint32_t>> canvas_override) {
    // An override changes only the canvas size written in the header; the frames keep their own
    // sizes, so the two can be made to disagree.
    const auto [canvas_width, canvas_height] = canvas_override.value_or(std::pair{width, height});
    Bytes chunks;
    Bytes vp8x;
    vp8x.push_back(0x02 | 0x10);  // animation, alpha
    vp8x.insert(vp8x.end(), {0, 0, 0});
    // Sizes are stored less one, in three bytes: a canvas 8 pixels wide is written as 7. A width
    // of 0 would wrap around to the largest value.
    append_le(vp8x, canvas_width - 1, 3);
    append_le(vp8x, canvas_height - 1, 3);
    append_riff_chunk(chunks, "VP8X", vp8x);
    Bytes anim;
    append_le(anim, 0, 4);  // background colour
    append_le(anim, 0, 2);  // loop forever
    append_riff_chunk(chunks, "ANIM", anim);
    for (const WebPFrame& frame : frames) {
        Bytes anmf;
        // Frame offsets are stored halved, so only even ones can be expressed: an x of 5 is
        // written as 2 and read back as 4.
        append_le(anmf, frame.x / 2, 3);
        append_le(anmf, frame.y / 2, 3);
        append_le(anmf, frame.image.width - 1, 3);
        append_le(anmf, frame.image.height - 1, 3);
        append_le(anmf, frame.duration_ms, 3);
        // The blend bit is inverted: 0x02 means "do not blend", so a blended frame leaves it
        // clear. 0x01 clears the frame's area to the background afterwards.
        anmf.push_back(static_cast<std::uint8_t>((frame.blend ? 0 : 0x02) | (frame.dispose_to_background ? 0x01 : 0)));
        const Bytes bitstream = lossless_bitstream_chunk(frame.image);
        anmf.insert(anmf.end(), bitstream.begin(), bitstream.end());
        append_riff_chunk(chunks, "ANMF", anmf);
    }
    Bytes out{'R', 'I', 'F', 'F'};
    // The RIFF size counts the four letters of WEBP and the chunks, but not the eight bytes before
    // them.
    append_le(out, static_cast<std::uint32_t>(4 + chunks.size()), 4);
    out.insert(out.end(), {'W', 'E', 'B', 'P'});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

// --- Checking decoded frames ----------------------------------------------------

Rgba frame_pixel(const media::Animation& animation, std::size_t index, std::uint32_t x, std::uint32_t y) {
    return pixel_at(animation.frames.at(index).image, x, y);
}

}  // namespace orvel::testing
