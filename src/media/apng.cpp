/*
 * Decodes an animated PNG by rebuilding each frame as a small PNG of its own, letting libpng
 * decode that, and composing the result onto one canvas. read_prelude collects what comes before
 * the image data, then decode_frames continues with the same ChunkReader and gathers each frame's
 * compressed pieces for ApngComposer, which passes finished canvases to a FrameCollector. Chunks
 * and pieces are views into the caller's bytes, so those bytes must outlive the decode. A separate
 * entry peeks at a stream to decide whether the first animation frame should be shown instead of
 * the default image.
 */
#include "media/apng.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "media/decode_limits.hpp"
#include "media/png_decoder.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::apng"};

// These are the headline messages; what exactly went wrong in a damaged file travels as the
// error's cause.
constexpr std::string_view kCreateError = "Failed to create PNG decoder";
constexpr std::string_view kNotAnimated = "PNG is not animated (APNG)";
constexpr std::string_view kAnimationError = "Failed to get APNG decoder";
constexpr std::string_view kFrameError = "Failed to decode APNG frame";

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The largest value a PNG's four-byte lengths and sizes may hold.
constexpr std::uint32_t kPngMax = 0x7fffffff;

// Packs the four letters in the byte order read_u32 uses, so a name read from a file compares as
// one integer: "IHDR" becomes 0x49484452. The array of five includes the terminating null, which
// is ignored.
constexpr std::uint32_t chunk_type(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

constexpr std::uint32_t kIHDR = chunk_type("IHDR");
constexpr std::uint32_t kIDAT = chunk_type("IDAT");
constexpr std::uint32_t kIEND = chunk_type("IEND");
constexpr std::uint32_t kacTL = chunk_type("acTL");
constexpr std::uint32_t kfcTL = chunk_type("fcTL");
constexpr std::uint32_t kfdAT = chunk_type("fdAT");
// Chunks before the image data that every frame shares: the palette and
// transparency it needs, and the colour description that goes with them.
constexpr std::array<std::uint32_t, 7> kSharedChunks{chunk_type("PLTE"), chunk_type("tRNS"), chunk_type("gAMA"),
                                                     chunk_type("cHRM"), chunk_type("sRGB"), chunk_type("iCCP"),
                                                     chunk_type("sBIT")};

// PNG stores its integers most significant byte first. The caller makes sure that four bytes are
// there.
std::uint32_t read_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Bytes that are not ASCII letters stay as '?', so a damaged chunk name cannot put control
// characters into a message.
std::string type_name(std::uint32_t type) {
    std::string name(4, '?');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((type >> (24 - 8 * i)) & 0xff);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) name[static_cast<std::size_t>(i)] = c;
    }
    return name;
}

// A chunk's length and name, the eight bytes before its data; its CRC
// follows the data.
struct ChunkHeader {
    std::uint32_t length = 0;
    std::uint32_t type = 0;
};
constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kChunkCrcSize = 4;
// The twelve bytes each chunk takes besides its data; a chunk without data is exactly this long.
constexpr std::size_t kChunkOverhead = kChunkHeaderSize + kChunkCrcSize;

// Needs eight readable bytes at `at`; the length it returns is unchecked, so callers compare it
// with their own limits.
ChunkHeader read_chunk_header(const std::uint8_t* at) { return {read_u32(at), read_u32(at + 4)}; }

// A view of one chunk: `data` excludes the length, name and CRC, and points into the file's bytes
// without owning them.
struct Chunk {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> data;
};

// Walks a PNG's chunks, checking each one's length against the data and its
// CRC before handing it out.
class ChunkReader {
public:
    // Starts behind the signature without looking at it. The bytes must hold at least those eight,
    // or the subtraction in next() would wrap; read_prelude checks this before its first call.
    explicit ChunkReader(std::span<const std::uint8_t> bytes) : bytes_(bytes), offset_(kSignature.size()) {}

    // The next chunk; nothing when the data ends right after the last one.
    Result<std::optional<Chunk>> next() {
        if (offset_ == bytes_.size()) return std::optional<Chunk>{};
        const std::size_t left = bytes_.size() - offset_;
        if (left < kChunkOverhead) return fail("the file ends inside a chunk");
        const std::uint8_t* start = bytes_.data() + offset_;
        const auto [length, type] = read_chunk_header(start);
        if (length > kPngMax) return fail("the {} chunk claims a length of {} bytes", type_name(type), length);
        // `left` is at least kChunkOverhead here, so this subtraction cannot wrap. With 20 bytes
        // left, a chunk may claim at most 8 bytes of data.
        if (length > left - kChunkOverhead) return fail("the file ends inside the {} chunk", type_name(type));
        const std::span<const std::uint8_t> data(start + kChunkHeaderSize, length);
        // The CRC covers the name and the data but not the length, so the sum starts four bytes
        // into the chunk and continues over the data.
        const auto computed =
            static_cast<std::uint32_t>(crc32(crc32(0L, start + 4, 4), data.data(), static_cast<uInt>(data.size())));
        if (computed != read_u32(data.data() + length)) return fail("CRC error in the {} chunk", type_name(type));
        // Moves on only after every check has passed, so offset_ stays on a chunk boundary and
        // never goes beyond the end.
        offset_ += std::size_t{length} + kChunkOverhead;
        return std::optional<Chunk>{Chunk{type, data}};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_;
};

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Kept as raw bytes because frame_as_png copies them unchanged into each frame's own IHDR.
    std::array<std::uint8_t, 5> format{};  // bit depth, colour type, compression, filter, interlace
};

// Validates the 13 bytes of an IHDR: two four-byte sizes and five single-byte fields. The canvas
// size that frames are checked against comes from here, so it is refused when zero or above
// kPngMax.
Result<Header> parse_header(const Chunk& chunk) {
    if (chunk.type != kIHDR) return fail("the file does not start with an IHDR chunk");
    if (chunk.data.size() != 13) return fail("the IHDR chunk has {} bytes instead of 13", chunk.data.size());
    Header header;
    header.width = read_u32(chunk.data.data());
    header.height = read_u32(chunk.data.data() + 4);
    std::copy_n(chunk.data.data() + 8, 5, header.format.begin());
    if (header.width == 0 || header.height == 0 || header.width > kPngMax || header.height > kPngMax)
        return fail("invalid image size {}x{}", header.width, header.height);
    const int depth = header.format[0];
    const int colour = header.format[1];
    // Not every depth goes with every colour type: greyscale (0) takes 1 to 16 bits, palette (3)
    // stops at 8, and the others take 8 or 16.
    const bool valid_depth = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                             (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                             ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
    if (!valid_depth) return fail("invalid colour type {} with bit depth {}", colour, depth);
    if (header.format[2] != 0 || header.format[3] != 0 || header.format[4] > 1)
        return fail("unknown compression, filter or interlace method");
    return header;
}

enum class Dispose : std::uint8_t { None = 0, Background = 1, Previous = 2 };
enum class Blend : std::uint8_t { Source = 0, Over = 1 };

struct FrameControl {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t delay_numerator = 0;
    std::uint16_t delay_denominator = 0;
    Dispose dispose = Dispose::None;
    Blend blend = Blend::Source;
};

// Reads an fcTL chunk's fields from offset 4 on; the first four bytes are the sequence number,
// which take_sequence checks separately. On success the rectangle has an area and lies inside the
// canvas, which the composer's pointer arithmetic depends on.
Result<FrameControl> parse_frame_control(const Chunk& chunk, const Header& header) {
    if (chunk.data.size() != 26) return fail("the fcTL chunk has {} bytes instead of 26", chunk.data.size());
    const std::uint8_t* p = chunk.data.data();
    FrameControl control;
    control.width = read_u32(p + 4);
    control.height = read_u32(p + 8);
    control.x = read_u32(p + 12);
    control.y = read_u32(p + 16);
    control.delay_numerator = read_u16(p + 20);
    control.delay_denominator = read_u16(p + 22);
    if (control.width == 0 || control.height == 0) return fail("the frame has no area");
    // Added in 64 bits, since in 32 bits an x of 4294967295 with a width of 2 would wrap to 1 and
    // pass.
    if (std::uint64_t{control.x} + control.width > header.width ||
        std::uint64_t{control.y} + control.height > header.height)
        return fail("the {}x{} frame at ({}, {}) lies outside the {}x{} canvas", control.width, control.height,
                    control.x, control.y, header.width, header.height);
    // Both bytes are range-checked before the casts, so the enums hold only their named values.
    if (p[24] > 2) return fail("unknown dispose operation {}", p[24]);
    if (p[25] > 1) return fail("unknown blend operation {}", p[25]);
    control.dispose = static_cast<Dispose>(p[24]);
    control.blend = static_cast<Blend>(p[25]);
    return control;
}

void append_chunk(std::vector<std::uint8_t>& out, std::uint32_t type, std::span<const std::uint8_t> data) {
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    // An index instead of a pointer, because the appends that follow may reallocate the vector.
    const std::size_t type_at = out.size();
    append_u32(out, type);
    out.insert(out.end(), data.begin(), data.end());
    append_u32(out, static_cast<std::uint32_t>(
                        crc32(crc32(0L, out.data() + type_at, 4), data.data(), static_cast<uInt>(data.size()))));
}

// A plain PNG holding one frame: the file's header at the frame's size, the
// shared chunks, and the frame's compressed data as one IDAT.
std::vector<std::uint8_t> frame_as_png(const Header& header, const FrameControl& control,
                                       const std::vector<Chunk>& shared,
                                       const std::vector<std::span<const std::uint8_t>>& parts) {
    // The pieces are cut from one compressed stream at arbitrary places, so they have to be joined
    // in file order before they can be inflated. Adding up the sizes first lets the copy allocate
    // once.
    std::size_t data_size = 0;
    for (const auto& part : parts) data_size += part.size();
    std::vector<std::uint8_t> data;
    data.reserve(data_size);
    for (const auto& part : parts) data.insert(data.end(), part.begin(), part.end());

    std::vector<std::uint8_t> png(kSignature.begin(), kSignature.end());
    std::vector<std::uint8_t> ihdr;
    // The frame's own size replaces the canvas size here, since the compressed rows are those of
    // the frame's rectangle.
    append_u32(ihdr, control.width);
    append_u32(ihdr, control.height);
    ihdr.insert(ihdr.end(), header.format.begin(), header.format.end());
    append_chunk(png, kIHDR, ihdr);
    for (const Chunk& chunk : shared) append_chunk(png, chunk.type, chunk.data);
    append_chunk(png, kIDAT, data);
    append_chunk(png, kIEND, {});
    return png;
}

// Straight-alpha "over", exact in integers and rounded to nearest: the
// colours are weighted by the alpha each contributes to the result.
void blend_pixel_over(std::uint8_t* under, const std::uint8_t* over) {
    const std::uint32_t alpha_over = over[3];
    if (alpha_over == 255) {
        std::memcpy(under, over, 4);
        return;
    }
    if (alpha_over == 0) return;
    // Example: colour 100 at alpha 128 over colour 200 at alpha 255 gives weights 32640 and 32385,
    // a total of 65025, the colour 150 and the alpha 255. The total is at most 65025, so the
    // products fit 32 bits, and at least 255, since alpha_over is not zero here, so the division
    // is defined.
    const std::uint32_t weight_under = std::uint32_t{under[3]} * (255 - alpha_over);  // scaled by 255
    const std::uint32_t weight_over = alpha_over * 255;
    const std::uint32_t total = weight_over + weight_under;
    for (int c = 0; c < 3; ++c)
        under[c] = static_cast<std::uint8_t>((over[c] * weight_over + under[c] * weight_under + total / 2) / total);
    under[3] = static_cast<std::uint8_t>((total + 127) / 255);
}

// Takes a frame index counted from zero and reports it counted from one, as the cause under the
// common headline.
std::unexpected<Error> frame_failure(std::size_t frame, const std::string& reason) {
    return fail_with_cause(std::string(kFrameError), fmt::format("frame {}: {}", frame + 1, reason));
}

// Composes the frames onto one canvas as the format prescribes: the canvas
// starts transparent; each frame's rectangle is replaced or blended, the
// canvas is the frame shown, and then the rectangle is kept, cleared or put
// back as its dispose operation says.
class ApngComposer {
public:
    ApngComposer(const Header& header, std::vector<Chunk> shared, std::uint32_t announced, std::size_t max_bytes,
                 FrameSink sink, SinkBudget budget)
        : header_(header),
          shared_(std::move(shared)),
          announced_(announced),
          collector_(max_bytes, std::move(sink), budget) {}

    std::size_t frames() const { return collector_.size(); }
    // Counts frames already composed, not those merely read. With zero frames announced it is true
    // from the start.
    bool complete() const { return collector_.size() >= announced_; }

    // Decodes one frame and composes it. The order matters: reserve the budget, decode, save the
    // rectangle if it must come back, draw, hand out the canvas, and dispose last. `control` is
    // taken by value because the first frame's dispose operation may be replaced.
    Status add(FrameControl control, const std::vector<std::span<const std::uint8_t>>& parts) {
        const std::size_t index = collector_.size();
        if (parts.empty()) return frame_failure(index, "the frame has no image data");
        // Frames are decoded one at a time, so a frame is never bigger than
        // the canvas that all of them share.
        if (!canvas_) {
            if (auto checked = check_decode_size(header_.width, header_.height); !checked)
                return frame_failure(index, checked.error().message());
            // The canvas, the rectangle "previous" disposal saves and the
            // decoded frame can each be as big as the canvas, all at once.
            if (auto reserved = collector_.reserve_working(header_.width, header_.height, 3); !reserved)
                return frame_failure(index, reserved.error().message());
        }
        // Reserved at canvas size even for a small rectangle, because what the collector receives
        // is a copy of the whole canvas.
        if (auto reserved = collector_.reserve_frame(header_.width, header_.height); !reserved)
            return frame_failure(index, reserved.error().message());

        auto image = detail::decode_png_with_libpng(frame_as_png(header_, control, shared_, parts));
        if (!image) return frame_failure(index, image.error().message());
        // draw copies rows using both the control chunk's size and the image's, so a mismatch
        // would read or write outside the rectangle.
        if (image->width != control.width || image->height != control.height ||
            image->pixels.size() != image->row_bytes() * image->height)
            return frame_failure(index, "the decoded frame does not have the size its control chunk gives");

        if (!canvas_) {
            // The size has a value here, since reserve_frame has already accepted the same
            // dimensions. The new vector is filled with zeros, which is the transparent canvas the
            // first frame is drawn on.
            const std::size_t bytes = *rgba_byte_size(header_.width, header_.height);
            canvas_ = RgbaImage{header_.width, header_.height, std::vector<std::uint8_t>(bytes)};
        }
        // Nothing comes before the first frame to go back to.
        if (index == 0 && control.dispose == Dispose::Previous) control.dispose = Dispose::Background;
        // Must come before draw, which overwrites the pixels to be put back.
        if (control.dispose == Dispose::Previous) save(control);
        draw(control, *image);

        // The fraction is in seconds, and a zero denominator stands for 100. The collector wants
        // milliseconds, hence the factor of 1000: 1/25 becomes 1000/25, or 40 ms, and 5/0 becomes
        // 5000/100, or 50 ms.
        const std::uint64_t denominator = control.delay_denominator == 0 ? 100 : control.delay_denominator;
        // Passes a copy, as the canvas is still needed for the next frame. Disposal follows the
        // hand-over, so it affects what the next frame is drawn on and not the frame shown.
        if (auto added = collector_.add(*canvas_, 1000 * std::uint64_t{control.delay_numerator}, denominator); !added)
            return added;
        dispose(control);
        return {};
    }

    Result<Animation> finish() && { return std::move(collector_).finish("APNG contains no frames"); }

private:
    // Needs an existing canvas and a position inside it; parse_frame_control has checked the
    // rectangles used here.
    std::uint8_t* canvas_at(std::uint32_t x, std::uint32_t y) { return canvas_->row(y) + std::size_t{x} * 4; }

    void draw(const FrameControl& control, const RgbaImage& image) {
        for (std::uint32_t row = 0; row < control.height; ++row) {
            std::uint8_t* under = canvas_at(control.x, control.y + row);
            const std::uint8_t* over = image.row(row);
            // Source replaces the alpha too, so a transparent pixel in the frame makes a hole in
            // the canvas, where Over would leave the old pixel.
            if (control.blend == Blend::Source) {
                std::memcpy(under, over, image.row_bytes());
                continue;
            }
            for (std::uint32_t column = 0; column < control.width; ++column)
                blend_pixel_over(under + std::size_t{column} * 4, over + std::size_t{column} * 4);
        }
    }

    // Packs the rectangle's rows without gaps, width x 4 bytes each, which is the stride dispose
    // uses to read them back. Clearing the vector keeps its memory for the next frame.
    void save(const FrameControl& control) {
        saved_.clear();
        for (std::uint32_t row = 0; row < control.height; ++row) {
            const std::uint8_t* start = canvas_at(control.x, control.y + row);
            saved_.insert(saved_.end(), start, start + std::size_t{control.width} * 4);
        }
    }

    // Works on the rectangle of the frame just shown, not on the whole canvas. Background clears
    // to transparent black, Previous restores what save stored for this same frame, and None
    // leaves the pixels alone.
    void dispose(const FrameControl& control) {
        const std::size_t row_bytes = std::size_t{control.width} * 4;
        for (std::uint32_t row = 0; row < control.height; ++row) {
            std::uint8_t* start = canvas_at(control.x, control.y + row);
            if (control.dispose == Dispose::Background) std::memset(start, 0, row_bytes);
            if (control.dispose == Dispose::Previous) std::memcpy(start, saved_.data() + row * row_bytes, row_bytes);
        }
    }

    Header header_;
    std::vector<Chunk> shared_;
    std::uint32_t announced_;
    // Empty until the first frame has been decoded; afterwards it carries the composed picture
    // from frame to frame.
    std::optional<RgbaImage> canvas_;
    // Meaningful only between save and dispose of one frame whose operation is Previous.
    std::vector<std::uint8_t> saved_;
    FrameCollector collector_;
};

// Everything up to the first IDAT chunk: what the decoder needs before it
// can produce a single row.
struct Prelude {
    Header header;
    std::vector<Chunk> shared;
    // Without it the file is an ordinary PNG, which load_from_bytes reports as not animated.
    std::optional<Chunk> animation_control;
    std::optional<Chunk> default_frame_control;  // an fcTL before the image data
    // Recorded instead of returned at once, so that a file without an acTL chunk is still reported
    // as not animated and not as damaged.
    std::optional<std::string> misplaced;        // a second fcTL or an fdAT before the image data
    // Kept because the reader has already moved past this chunk when decode_frames takes over.
    Chunk first_data;
};

Result<Prelude> read_prelude(std::span<const std::uint8_t> bytes, ChunkReader& reader) {
    // Has to come before the first reader.next(), which assumes that the signature's bytes are
    // present.
    if (bytes.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), bytes.begin()))
        return fail("not a PNG file (no PNG signature)");
    auto first = reader.next();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return fail("the file ends before its IHDR chunk");
    auto header = parse_header(**first);
    if (!header) return std::unexpected(std::move(header.error()));

    Prelude prelude{*header, {}, {}, {}, {}, {}};
    for (;;) {
        auto chunk = reader.next();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // Both the end of the data and an IEND mean that no IDAT was found, so there is nothing to
        // decode.
        if (!*chunk || (*chunk)->type == kIEND) return fail("the file has no image data");
        const Chunk& c = **chunk;
        if (c.type == kIDAT) {
            prelude.first_data = c;
            return prelude;
        }
        if (c.type == kacTL) {
            // Only the first counts, as for every chunk that may appear once.
            if (!prelude.animation_control) prelude.animation_control = c;
        } else if (c.type == kfcTL) {
            if (prelude.default_frame_control) prelude.misplaced = "a second fcTL chunk before the image data";
            prelude.default_frame_control = c;
        } else if (c.type == kfdAT) {
            prelude.misplaced = "an fdAT chunk before the image data";
        } else if (std::find(kSharedChunks.begin(), kSharedChunks.end(), c.type) != kSharedChunks.end()) {
            // File order is kept, and frame_as_png writes these chunks back in the same order.
            prelude.shared.push_back(c);
        }
    }
}

// Checks a sequence number of an fcTL or fdAT chunk: they count 0, 1, 2, ...
// across both kinds, in file order.
Status take_sequence(std::span<const std::uint8_t> data, std::uint32_t& expected) {
    // The first four bytes of both kinds hold the number. A file whose default image is a frame
    // may run fcTL 0, fcTL 1, fdAT 2, fdAT 3, fcTL 4; a gap or a repeat is an error. `expected`
    // advances only on a match.
    if (data.size() < 4) return fail("a chunk too short for its sequence number");
    const std::uint32_t sequence = read_u32(data.data());
    if (sequence != expected) return fail("sequence number {} where {} was expected", sequence, expected);
    ++expected;
    return {};
}

// Reads on from the first IDAT to the last announced frame. A frame has no end marker of its own:
// its pieces collect in `parts` until the next fcTL or the IEND shows that it is finished, and
// then it is composed.
Result<Animation> decode_frames(const Prelude& prelude, std::uint32_t announced, ChunkReader& reader,
                                std::size_t max_bytes, FrameSink sink, SinkBudget budget) {
    ApngComposer composer(prelude.header, prelude.shared, announced, max_bytes, std::move(sink), budget);
    if (prelude.misplaced) return frame_failure(0, *prelude.misplaced);

    std::uint32_t sequence = 0;
    std::optional<FrameControl> current;
    bool current_is_default = false;
    std::vector<std::span<const std::uint8_t>> parts;

    // An fcTL before the image data makes the default image the first frame. Without one,
    // `current` stays empty and the IDAT data is skipped.
    if (prelude.default_frame_control) {
        if (auto taken = take_sequence(prelude.default_frame_control->data, sequence); !taken)
            return frame_failure(0, taken.error().message());
        auto control = parse_frame_control(*prelude.default_frame_control, prelude.header);
        if (!control) return frame_failure(0, control.error().message());
        // The default image is compressed at the size in the IHDR, so its frame cannot be a
        // smaller or shifted rectangle.
        if (control->x != 0 || control->y != 0 || control->width != prelude.header.width ||
            control->height != prelude.header.height)
            return frame_failure(0, "the default image's frame does not cover the whole canvas");
        current = *control;
        current_is_default = true;
        parts.push_back(prelude.first_data.data);
    }

    // True at first because the prelude stopped at an IDAT. Any other kind of chunk ends the run,
    // and an IDAT after that is refused.
    bool in_image_data = true;
    while (!composer.complete()) {
        const std::size_t frame = composer.frames();
        auto next = reader.next();
        if (!next) return frame_failure(frame, next.error().message());
        if (!*next) return frame_failure(frame, "the file ends before its IEND chunk");
        const Chunk& chunk = **next;
        if (chunk.type == kIDAT) {
            if (!in_image_data) return frame_failure(frame, "IDAT chunks are not consecutive");
            if (current_is_default) parts.push_back(chunk.data);
            continue;
        }
        in_image_data = false;
        if (chunk.type == kfcTL || chunk.type == kIEND) {
            // `current` is empty when the first fcTL follows a default image that is not part of
            // the animation, so there is nothing to compose yet.
            if (current) {
                if (auto added = composer.add(*current, parts); !added)
                    return std::unexpected(std::move(added.error()));
                current.reset();
                current_is_default = false;
                parts.clear();
            }
            // Tested after the add, so chunks beyond the announced number of frames are not
            // parsed, and damage in them does not matter.
            if (chunk.type == kIEND || composer.complete()) break;
            if (auto taken = take_sequence(chunk.data, sequence); !taken)
                return frame_failure(composer.frames(), taken.error().message());
            auto control = parse_frame_control(chunk, prelude.header);
            if (!control) return frame_failure(composer.frames(), control.error().message());
            current = *control;
        } else if (chunk.type == kfdAT) {
            // The default image's data comes in IDAT chunks, so an fdAT needs an fcTL that came
            // after them.
            if (!current || current_is_default) return frame_failure(frame, "an fdAT chunk outside a frame");
            if (auto taken = take_sequence(chunk.data, sequence); !taken)
                return frame_failure(frame, taken.error().message());
            // Drops the sequence number, leaving compressed data; take_sequence has made sure that
            // the four bytes exist.
            parts.push_back(chunk.data.subspan(4));
        }
    }
    // A file that announces 5 frames and holds 3 fails as "frame 4", though a sink has already
    // received the first three. With no frames at all, finish reports that instead.
    if (composer.frames() > 0 && !composer.complete())
        return frame_failure(composer.frames(),
                             fmt::format("the file holds {} frames but announces {}", composer.frames(), announced));
    return std::move(composer).finish();
}

// Whether the PNG that `stream` holds is an animated PNG whose default image
// is not part of its animation: an acTL chunk, and no fcTL chunk, before the
// image data. Only the chunks' headers are peeked, up to `reach` bytes.
bool hides_default_image(ByteStream& stream, std::size_t reach) {
    auto start = stream.peek(kSignature.size());
    if (!start || !std::ranges::equal(*start, kSignature)) return false;
    // Only the chunks' lengths and names are read: the decode checks
    // everything else, and the image data may reach far beyond `reach`.
    bool animated = false;
    // Each peek starts at the beginning of the stream, so the window requested grows with the
    // offset. A chunk's data is stepped over by its length, and a step beyond `reach` ends the
    // loop with false.
    for (std::size_t offset = kSignature.size(); offset + kChunkHeaderSize <= reach;) {
        auto head = stream.peek(offset + kChunkHeaderSize);
        if (!head || head->size() < offset + kChunkHeaderSize) return false;
        const ChunkHeader chunk = read_chunk_header(head->data() + offset);
        if (chunk.type == kIDAT) return animated;
        // An fcTL here means the default image is itself the first frame, so an ordinary decode
        // already shows the right picture.
        if (chunk.type == kfcTL || chunk.length > kPngMax) return false;
        if (chunk.type == kacTL) animated = true;
        offset += std::size_t{chunk.length} + kChunkOverhead;
    }
    return false;
}

}  // namespace

Result<Animation> AnimatedPng::load_from_bytes(std::span<const std::uint8_t> bytes, std::size_t max_bytes,
                                               FrameSink sink, SinkBudget budget) {
    // The one reader is shared: read_prelude leaves it just behind the first IDAT, and
    // decode_frames goes on from there.
    ChunkReader reader(bytes);
    auto prelude = read_prelude(bytes, reader);
    if (!prelude) return forward_error(prelude, std::string(kCreateError));
    if (!prelude->animation_control) return fail(std::string(kNotAnimated));
    const Chunk& control = *prelude->animation_control;
    if (control.data.size() != 8)
        return fail_with_cause(std::string(kAnimationError),
                               fmt::format("the acTL chunk has {} bytes instead of 8", control.data.size()));
    // Only the frame count is used; the chunk's other four bytes, the number of plays, are not
    // read.
    const std::uint32_t announced = read_u32(control.data.data());
    if (announced > kPngMax)
        return fail_with_cause(std::string(kAnimationError), fmt::format("{} frames announced", announced));
    return decode_frames(*prelude, announced, reader, max_bytes, std::move(sink), budget);
}

Result<RgbaImage> AnimatedPng::first_frame(std::span<const std::uint8_t> bytes) {
    std::optional<RgbaImage> first;
    // Later frames are dropped but still accepted, so the decode runs through the whole animation,
    // and damage in a later announced frame makes this call fail as well.
    auto decoded = load_from_bytes(bytes, kMaxAnimationBytes, [&](AnimationFrame frame) -> Status {
        if (!first) first = std::move(frame.image);
        return {};
    });
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // A decode that succeeds has had at least one frame.
    return std::move(*first);
}

// An empty optional tells the caller to decode the default image as usual, either because none is
// hidden or because the animation is unreadable. An error is returned only when the stream itself
// cannot be peeked.
Result<std::optional<RgbaImage>> apng_still_in_place_of_default(ByteStream& stream, std::size_t reach) {
    if (!hides_default_image(stream, reach)) return std::optional<RgbaImage>{};
    // Peeked, not consumed: the default image is decoded from the stream
    // when the animation cannot be read.
    auto bytes = stream.peek(std::numeric_limits<std::size_t>::max());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto first = AnimatedPng::first_frame(*bytes);
    if (!first) {
        // The last cause is preferred for the log, as the headline message alone does not say what
        // was wrong with the file.
        kLog.debug("The APNG's animation cannot be read, so its default image is shown: {}",
                   first.error().causes().empty() ? first.error().message() : first.error().causes().back());
        return std::optional<RgbaImage>{};
    }
    return std::optional<RgbaImage>(std::move(*first));
}

}  // namespace orvel::media
