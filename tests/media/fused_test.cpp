/*
 * Checks that loading a picture already scaled through ImageLoader gives the same pixels as a full
 * decode followed by scale_image. fixtures supplies encoded pictures for the decoder paths, and
 * the tests run them through the scale modes and target sizes, collected into an image or streamed
 * row by row into a RowCollector. Where a JPEG may be decoded at a reduced scale the exact
 * comparison is skipped, and a separate test bounds the average difference. Loading from a file
 * and loading with a cancel flag are checked against plain loads from bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "media/loader.hpp"
#include "media/resampler.hpp"
#include "media/scaler.hpp"
#include "support/exif_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/process.hpp"

namespace orvel::media {
namespace {

using config::ScaleMode;
using testing::Bytes;
using testing::photo_like_image;

struct Fixture {
    const char* name;
    Bytes bytes;
};

// A JPEG may be decoded at 7/8 scale or less when that still leaves the
// resized size; the pixels then legitimately differ.
bool jpeg_may_reduce(const Fixture& fixture, const RgbaImage& decoded, std::uint32_t width, std::uint32_t height,
                     ScaleMode mode) {
    // ff d8 opens a JPEG file; for other formats the comparison stays exact.
    if (fixture.bytes.size() < 2 || fixture.bytes[0] != 0xff || fixture.bytes[1] != 0xd8) return false;
    if (mode == ScaleMode::Center || mode == ScaleMode::Tile) return false;
    const ScalePlan plan = plan_scale(decoded.width, decoded.height, width, height, mode);
    // Tells whether the resized size still fits in the picture at 7/8 scale, rounded up on each
    // side. A 600 x 900 picture comes to 525 x 788, so a resize to 525 x 700 may use a reduced
    // decode and one to 526 x 700 may not. The 64-bit product keeps large sizes from overflowing.
    return (std::uint64_t{decoded.width} * 7 + 7) / 8 >= plan.window.resized_width &&
           (std::uint64_t{decoded.height} * 7 + 7) / 8 >= plan.window.resized_height;
}

// Sources for every decoder path: the plain PNG reader, libpng (palette,
// interlaced), JPEG with and without chroma subsampling, GIF and WebP. The
// big ones are decoded on a worker thread.
std::vector<Fixture> fixtures() {
    const RgbaImage small = photo_like_image(97, 61, 11, true);
    // Two colours fit a palette, and the second is translucent, so the palette's alpha is tested
    // as well.
    RgbaImage few_colours = testing::solid_image(60, 90, {10, 20, 30, 255});
    for (std::uint32_t y = 0; y < 90; ++y)
        for (std::uint32_t x = 0; x < 60; ++x)
            if ((x / 7 + y / 5) % 3 == 0) testing::set_pixel(few_colours, x, y, {250, 200, 0, 128});
    const RgbaImage tall = photo_like_image(600, 900, 12);
    const RgbaImage big = photo_like_image(1100, 1000, 13, true);
    std::vector<std::uint8_t> indices(60 * 40);
    // Runs of three pixels step through the four palette entries, and each row starts one entry
    // further on. Entry 2 is the transparent one, so the GIF has holes.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>((i / 3 + i / 60) % 4);
    return {
        {"png rgba", testing::encode_png(small)},
        {"png rgb, tall", testing::encode_png(tall, {testing::PngColour::Rgb})},
        {"png rgba, big", testing::encode_png(big)},
        {"png palette", testing::encode_png(few_colours, {testing::PngColour::Palette})},
        {"png interlaced", testing::encode_png(small, {testing::PngColour::Rgba, 8, true})},
        {"jpeg 4:2:0, tall", testing::encode_jpeg(tall, 90)},
        {"jpeg 4:4:4", testing::encode_jpeg(small, 90, testing::JpegColour::Rgb)},
        {"jpeg progressive, big", testing::encode_jpeg(big, 90, testing::JpegColour::YCbCr420, true)},
        {"jpeg grey", testing::encode_jpeg(small, 90, testing::JpegColour::Grey)},
        {"gif", testing::encode_gif(60, 40, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
                                    {{.width = 60, .height = 40, .indices = indices, .transparent_index = 2}})},
        {"webp", testing::encode_webp(small)},
    };
}

// Targets that enlarge, shrink (by less than the factor that lets JPEG
// decode at a reduced scale) and crop across or down.
constexpr std::pair<std::uint32_t, std::uint32_t> kTargets[] = {{640, 360}, {360, 640}, {200, 150}, {1001, 3}};

TEST(FusedLoading, SamePixelsAsDecodingThenScaling) {
    for (const auto& fixture : fixtures()) {
        // With no hint the format has to be told from the bytes. The full decode is done once and
        // reused for each mode and size.
        auto decoded = ImageLoader::load_bytes(fixture.bytes, FormatHint::None);
        ASSERT_TRUE(decoded) << fixture.name << ": " << decoded.error().report();
        for (ScaleMode mode : config::kAllScaleModes) {
            for (auto [width, height] : kTargets) {
                if (jpeg_may_reduce(fixture, *decoded, width, height, mode)) continue;  // covered below
                SCOPED_TRACE(::testing::Message()
                             << fixture.name << ", " << config::to_string(mode) << " " << width << "x" << height);
                const RgbaImage expected = scale_image(*decoded, width, height, mode);
                auto fused = ImageLoader::load_bytes_scaled(fixture.bytes, FormatHint::None, width, height, mode);
                ASSERT_TRUE(fused) << fused.error().report();
                ASSERT_EQ(fused->width, expected.width);
                ASSERT_EQ(fused->height, expected.height);
                ASSERT_TRUE(fused->pixels == expected.pixels);
            }
        }
    }
}

// Collects streamed rows into a picture of the target's size, and notes
// rows that come out of order or more than once.
class RowCollector final : public RowSink {
public:
    // The picture starts as zeros, fully transparent, so a row that never arrives differs from the
    // opaque black of on_screen.
    RowCollector(std::uint32_t width, std::uint32_t height)
        : picture_{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)} {}
    void put_row(std::uint32_t y, const std::uint8_t* rgba) override {
        // rows_ is also the next row expected, and one mismatch leaves in_order_ false for good.
        // If row 4 comes twice, the second finds rows_ at 5 and fails.
        in_order_ = in_order_ && y == rows_;
        ++rows_;
        if (y < picture_.height) std::memcpy(picture_.row(y), rgba, picture_.row_bytes());
    }
    const RgbaImage& picture() const { return picture_; }
    std::uint32_t rows() const { return rows_; }
    bool in_order() const { return in_order_; }

private:
    RgbaImage picture_;
    std::uint32_t rows_ = 0;
    bool in_order_ = true;
};

// The scaled picture as the screen shows it: at the top-left corner,
// opaque black where it does not reach.
RgbaImage on_screen(const RgbaImage& scaled, std::uint32_t width, std::uint32_t height) {
    RgbaImage screen = testing::solid_image(width, height, {0, 0, 0, 255});
    // The smaller of both sizes is copied each way, so a picture larger than the screen is cropped
    // and a smaller one leaves black on the right and below.
    for (std::uint32_t y = 0; y < std::min(height, scaled.height); ++y)
        std::memcpy(screen.row(y), scaled.row(y), std::size_t{std::min(width, scaled.width)} * 4);
    return screen;
}

// Streamed rows are the rows of the collected picture, every mode, every
// decoder path, turned pictures and damaged ones included (rows before the
// damage may have gone on; the error is the same).
TEST(FusedLoading, StreamedRowsAreTheCollectedPicturesRows) {
    std::vector<Fixture> sources = fixtures();
    // Value 6 asks for a quarter turn, so the 120 x 80 picture stands 80 x 120 before scaling, and
    // its rows are columns of the encoded one.
    sources.push_back({"jpeg turned", testing::encode_jpeg_with_app1(photo_like_image(120, 80, 16),
                                                                     testing::exif_block(6, {.app1_prefix = true}))});
    Bytes cut = testing::encode_png(photo_like_image(300, 200, 17), {testing::PngColour::Rgb});
    cut.resize(cut.size() / 2);
    sources.push_back({"png cut short", cut});
    for (const auto& fixture : sources) {
        for (ScaleMode mode : config::kAllScaleModes) {
            for (auto [width, height] : kTargets) {
                SCOPED_TRACE(::testing::Message()
                             << fixture.name << ", " << config::to_string(mode) << " " << width << "x" << height);
                auto collected = ImageLoader::load_bytes_scaled(fixture.bytes, FormatHint::None, width, height, mode);
                RowCollector rows(width, height);
                auto streamed =
                    ImageLoader::stream_bytes_scaled(fixture.bytes, FormatHint::None, width, height, mode, rows);
                // This is checked before the result, so the order must also hold for rows sent
                // before an error.
                EXPECT_TRUE(rows.in_order());
                ASSERT_EQ(bool(streamed), bool(collected));
                if (!collected) {
                    EXPECT_EQ(streamed.error().report(), collected.error().report());
                    continue;
                }
                // The sink gets a row for each line of the target, including lines the picture
                // does not reach.
                EXPECT_EQ(rows.rows(), height);
                ASSERT_TRUE(rows.picture().pixels == on_screen(*collected, width, height).pixels);
            }
        }
    }
}

TEST(FusedLoading, FromAFileLikeFromBytes) {
    testing::TempDir dir;
    const Bytes jpeg = testing::encode_jpeg(photo_like_image(1300, 900, 14), 90);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before it is loaded.
    std::ofstream(dir.file("photo.jpg"), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    auto from_file = ImageLoader::load_file_scaled(dir.file("photo.jpg"), 1920, 1080, ScaleMode::Fill);
    auto from_bytes = ImageLoader::load_bytes_scaled(jpeg, FormatHint::Jpeg, 1920, 1080, ScaleMode::Fill);
    ASSERT_TRUE(from_file && from_bytes);
    EXPECT_EQ(from_file->pixels, from_bytes->pixels);

    auto missing = ImageLoader::load_file_scaled(dir.file("nope.jpg"), 1920, 1080, ScaleMode::Fill);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read file: " + dir.file("nope.jpg"));
}

TEST(FusedLoading, ARaisedCancelFlagStopsTheDecodeAndALoweredOneChangesNothing) {
    for (const auto& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        std::atomic<bool> cancelled = false;
        auto plain = ImageLoader::load_bytes_scaled(fixture.bytes, FormatHint::None, 640, 360, ScaleMode::Fill);
        auto watched =
            ImageLoader::load_bytes_scaled(fixture.bytes, FormatHint::None, 640, 360, ScaleMode::Fill, &cancelled);
        ASSERT_TRUE(plain && watched);
        EXPECT_TRUE(plain->pixels == watched->pixels);

        // The flag is raised before the call, so the outcome does not depend on how far a decode
        // has come.
        cancelled = true;
        auto stopped =
            ImageLoader::load_bytes_scaled(fixture.bytes, FormatHint::None, 640, 360, ScaleMode::Fill, &cancelled);
        ASSERT_FALSE(stopped);
        EXPECT_NE(stopped.error().report().find("Load cancelled"), std::string::npos) << stopped.error().report();
    }
}

// Shrinking a JPEG by more than four lets it decode at a reduced DCT scale;
// the result differs from the full decode only by resampling noise.
TEST(FusedLoading, ReducedJpegDecodeStaysCloseToTheFullOne) {
    // 1600 to 200 is a factor of 8 and 1200 to 120 a factor of 10, both well above four.
    const RgbaImage source = photo_like_image(1600, 1200, 15);
    const Bytes jpeg = testing::encode_jpeg(source, 90);
    auto full = ImageLoader::load_bytes(jpeg, FormatHint::Jpeg);
    ASSERT_TRUE(full);
    for (ScaleMode mode : {ScaleMode::Fill, ScaleMode::Fit, ScaleMode::Stretch}) {
        SCOPED_TRACE(config::to_string(mode));
        const RgbaImage expected = scale_image(*full, 200, 120, mode);
        auto fused = ImageLoader::load_bytes_scaled(jpeg, FormatHint::Jpeg, 200, 120, mode);
        ASSERT_TRUE(fused);
        ASSERT_EQ(fused->width, expected.width);
        ASSERT_EQ(fused->height, expected.height);
        double total = 0;
        // The sizes were asserted equal above, so one index serves both pictures. The bytes become
        // int before the subtraction and cannot wrap; the mean over all channels, alpha included,
        // must stay below 2 on the scale of 255. A result of 200 x 120 has 96000 bytes, so its
        // total must stay below 192000.
        for (std::size_t i = 0; i < expected.pixels.size(); ++i)
            total += std::abs(expected.pixels[i] - fused->pixels[i]);
        EXPECT_LT(total / static_cast<double>(expected.pixels.size()), 2.0);
    }
}

}  // namespace
}  // namespace orvel::media
