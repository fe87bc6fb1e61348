/*
 * Checks how read_exif_orientation finds the orientation in an EXIF block, and that the block
 * survives the trip through JPEG, PNG and WebP files. The first tests feed it blocks made by
 * exif_block, well formed, altered by a byte or cut short, and look at found, orientation and
 * reason. The container test writes a block into an encoded picture, takes it out again with
 * libjpeg, libpng or libwebp's demuxer, and hands the result to the same reader.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/demux.h>

#include "media/exif.hpp"
#include "support/exif_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::media {
namespace {

using testing::Bytes;
using testing::exif_block;
using testing::ExifBlockOptions;
using testing::kExifOrientationEntryEnd;
using testing::TiffByteOrder;

using namespace std::string_view_literals;

constexpr std::size_t kApp1PrefixBytes = 6;

std::string describe(TiffByteOrder order, bool prefix) {
    return std::string(order == TiffByteOrder::BigEndian ? "big-endian" : "little-endian") +
           (prefix ? " after Exif\\0\\0" : "");
}

TEST(ExifOrientation, ReadsEachValueInBothByteOrdersWithAndWithoutPrefix) {
    for (auto order : {TiffByteOrder::LittleEndian, TiffByteOrder::BigEndian}) {
        for (bool prefix : {false, true}) {
            for (std::uint32_t value = 1; value <= 8; ++value) {
                SCOPED_TRACE(describe(order, prefix) + ", value " + std::to_string(value));
                const auto result = read_exif_orientation(exif_block(value, {order, prefix}));
                EXPECT_TRUE(result.found) << result.reason;
                // The cast relies on the Orientation enumerators having the numbers 1 to 8 of the
                // tag's values.
                EXPECT_EQ(result.orientation, static_cast<Orientation>(value));
                EXPECT_EQ(result.reason, "");
            }
        }
    }
}

TEST(ExifOrientation, AcceptsTheValueWrittenAsLong) {
    for (auto order : {TiffByteOrder::LittleEndian, TiffByteOrder::BigEndian}) {
        // Type 4 is a four-byte LONG. In big-endian order 6 is then stored as 00 00 00 06, so
        // reading only the first two bytes as a SHORT would give 0.
        const auto result = read_exif_orientation(exif_block(6, {.byte_order = order, .orientation_type = 4}));
        EXPECT_TRUE(result.found) << result.reason;
        EXPECT_EQ(result.orientation, Orientation::Rotate90Clockwise);
    }
}

Bytes with_byte(Bytes block, std::size_t offset, std::uint8_t value) {
    block.at(offset) = value;
    return block;
}

// A string_view literal carries its length, so NUL bytes inside the text reach the block; a plain
// C string would end at the first one.
Bytes text(std::string_view characters) { return Bytes(characters.begin(), characters.end()); }

struct RefusedCase {
    const char* name;
    Bytes block;
    const char* reason;  // a part of the reason given
};

TEST(ExifOrientation, RefusesBlocksWithoutAUsableTagAndSaysWhy) {
    // The orientation entry is the third in IFD0 at offset 8: its count
    // starts at byte 8 + 2 + 2 * 12 + 4.
    constexpr std::size_t kOrientationCount = 38;
    // The patched offsets 38 and 1 count from the TIFF header of a little-endian block without the
    // prefix: 2 goes into the low byte of the count, and M turns the mark II into IM. 65542 is
    // 0x10006, which cut to 16 bits would pass as a valid 6. The IFD0 offset 4 lies inside the
    // 8-byte header, and 0xffffffff would wrap round in 32-bit arithmetic if the size of an entry
    // were added to it.
    const RefusedCase cases[] = {
        {"no orientation tag", exif_block(1, {.with_orientation = false}), "no orientation tag"},
        {"a BYTE value", exif_block(6, {.orientation_type = 1}), "type 1"},
        {"a RATIONAL value", exif_block(6, {.byte_order = TiffByteOrder::BigEndian, .orientation_type = 5}), "type 5"},
        {"two values", with_byte(exif_block(6), kOrientationCount, 2), "holds 2 values"},
        {"value 0", exif_block(0), "value 0 is not"},
        {"value 9", exif_block(9, {.byte_order = TiffByteOrder::BigEndian}), "value 9 is not"},
        {"a LONG value beyond a SHORT", exif_block(0x10006, {.orientation_type = 4}), "value 65542 is not"},
        {"IFD0 offset pointing at itself", exif_block(6, {.ifd0_offset = 4}), "into the TIFF header"},
        {"IFD0 offset past the end", exif_block(6, {.ifd0_offset = 1000}), "past the end"},
        {"IFD0 offset at the very end", exif_block(6, {.ifd0_offset = 0xffffffff}), "past the end"},
        {"mixed byte-order marks", with_byte(exif_block(6), 1, 'M'), "no TIFF header"},
        {"an XMP packet", text("http://ns.example/xap/1.0/\0<x:xmpmeta/>"sv), "no TIFF header"},
        {"the prefix alone", text("Exif\0\0"sv), "too few"},
        {"nothing", {}, "too few"},
    };
    for (const auto& [name, block, reason] : cases) {
        SCOPED_TRACE(name);
        const auto result = read_exif_orientation(block);
        EXPECT_FALSE(result.found);
        EXPECT_EQ(result.orientation, Orientation::Normal);
        EXPECT_NE(result.reason.find(reason), std::string::npos) << result.reason;
    }
}

// Only IFD0 is read: a link from it back to itself is never followed.
TEST(ExifOrientation, IgnoresAnIfdLinkingToItself) {
    // 8 is the offset of IFD0 itself, so a reader that walked the chain of directories to its end
    // would never finish.
    const auto result = read_exif_orientation(exif_block(8, {.app1_prefix = true, .next_ifd = 8}));
    EXPECT_TRUE(result.found) << result.reason;
    EXPECT_EQ(result.orientation, Orientation::Rotate90CounterClockwise);
}

TEST(ExifOrientation, ReadsTheEntriesThatFitWhenTheCountOverstates) {
    for (auto order : {TiffByteOrder::LittleEndian, TiffByteOrder::BigEndian}) {
        SCOPED_TRACE(describe(order, false));
        // 65535 entries of 12 bytes would need 786420 bytes, far more than the block has, so the
        // search must stop at the end of the data and not at the declared count.
        const auto found = read_exif_orientation(exif_block(3, {.byte_order = order, .declared_entries = 0xffff}));
        EXPECT_TRUE(found.found) << found.reason;
        EXPECT_EQ(found.orientation, Orientation::Rotate180);

        const auto missing = read_exif_orientation(
            exif_block(3, {.byte_order = order, .with_orientation = false, .declared_entries = 0xffff}));
        EXPECT_FALSE(missing.found);
        EXPECT_NE(missing.reason.find("that fit"), std::string::npos) << missing.reason;
    }
}

// A block cut anywhere is read as far as it goes: never past its end (the
// sanitizer builds catch that), and the tag is found exactly when its entry
// is whole.
TEST(ExifOrientation, BlockCutAtEveryLength) {
    for (auto order : {TiffByteOrder::LittleEndian, TiffByteOrder::BigEndian}) {
        for (bool prefix : {false, true}) {
            SCOPED_TRACE(describe(order, prefix));
            const Bytes whole = exif_block(7, {order, prefix});
            // The entry end is counted from the TIFF header, so the prefix moves it on by six
            // bytes.
            const std::size_t entry_end = kExifOrientationEntryEnd + (prefix ? kApp1PrefixBytes : 0);
            for (std::size_t length = 0; length <= whole.size(); ++length) {
                // A copy of exactly `length` bytes, so reading past it is a fault.
                const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
                const auto result = read_exif_orientation(cut);
                EXPECT_EQ(result.found, length >= entry_end) << "cut at " << length << ": " << result.reason;
                EXPECT_EQ(result.orientation, result.found ? Orientation::Transverse : Orientation::Normal);
            }
        }
    }
}

// --- The block as each container carries it --------------------------------
// Taken out of the file by the library each decoder uses, as a decoder would.

std::vector<Bytes> jpeg_app1_segments(const Bytes& jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager must be in place before jpeg_create_decompress, which already reports
    // through it. The standard one ends the process on a fatal error, so pass only well-formed
    // JPEGs.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // libjpeg drops application segments unless asked to keep them.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    std::vector<Bytes> segments;
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK)
        for (auto* marker = info.marker_list; marker; marker = marker->next)
            if (marker->marker == JPEG_APP0 + 1)
                segments.emplace_back(marker->data, marker->data + marker->data_length);
    // This frees marker_list too, which is why the segments were copied out first.
    jpeg_destroy_decompress(&info);
    return segments;
}

struct PngInput {
    const Bytes* png;
    std::size_t offset = 0;
};

void read_png_input(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // png_error does not return: it jumps to the setjmp in read_png_exif, so the copy below never
    // runs past the data.
    if (input->offset + length > input->png->size()) png_error(png, "read past the end");
    std::memcpy(out, input->png->data() + input->offset, length);
    input->offset += length;
}

// The eXIf chunk's bytes as libpng hands them over after the header chunks.
bool read_png_exif(png_structp png, png_infop info, PngInput& input, Bytes& exif) {
    // A libpng error comes back to this line with a nonzero value. The function holds only plain
    // locals, and the vector and the libpng structures belong to the caller, so the jump skips no
    // destructor here and cleanup still happens there.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &input, read_png_input);
    png_read_info(png, info);
    png_uint_32 size = 0;
    png_bytep data = nullptr;
    // The data belongs to the info struct and is copied before that is destroyed. Without an eXIf
    // chunk exif stays empty and the read still counts as a success.
    if (png_get_eXIf_1(png, info, &size, &data) != 0) exif.assign(data, data + size);
    return true;
}

Bytes png_exif(const Bytes& file) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngInput input{&file};
    Bytes exif;
    const bool read = read_png_exif(png, info, input, exif);
    png_destroy_read_struct(&png, &info, nullptr);
    EXPECT_TRUE(read);
    return exif;
}

Bytes webp_exif(const Bytes& file) {
    const WebPData data{file.data(), file.size()};
    WebPDemuxer* demuxer = WebPDemux(&data);
    Bytes exif;
    WebPChunkIterator chunk;
    // Chunk numbers start at 1, so this is the first EXIF chunk. The iterator is released only if
    // the lookup succeeded, and after its bytes have been copied.
    if (demuxer && WebPDemuxGetChunk(demuxer, "EXIF", 1, &chunk)) {
        exif.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demuxer);
    return exif;
}

TEST(ExifInContainers, EachFormatCarriesTheBlockToTheReader) {
    const auto picture = testing::photo_like_image(16, 8);
    // JPEG keeps EXIF in an APP1 segment behind the prefix.
    const auto jpeg = testing::encode_jpeg_with_app1(
        picture, exif_block(6, {.byte_order = TiffByteOrder::BigEndian, .app1_prefix = true}));
    auto segments = jpeg_app1_segments(jpeg);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(read_exif_orientation(segments[0]).orientation, Orientation::Rotate90Clockwise);

    testing::PngOptions png_options;
    png_options.exif = exif_block(8);
    const Bytes png_block = png_exif(testing::encode_png(picture, png_options));
    EXPECT_EQ(png_block, png_options.exif);
    EXPECT_EQ(read_exif_orientation(png_block).orientation, Orientation::Rotate90CounterClockwise);

    for (bool prefix : {false, true}) {
        SCOPED_TRACE(prefix ? "WebP with the prefix" : "WebP");
        const Bytes block = exif_block(3, {.byte_order = TiffByteOrder::BigEndian, .app1_prefix = prefix});
        const Bytes webp_block = webp_exif(testing::encode_webp_with_exif(picture, block, false));
        // The container returns the block unchanged with or without the prefix, so the reader has
        // to accept both forms.
        EXPECT_EQ(webp_block, block);
        EXPECT_EQ(read_exif_orientation(webp_block).orientation, Orientation::Rotate180);
    }
}

}  // namespace
}  // namespace orvel::media
