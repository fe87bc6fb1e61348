/*
 * Tests image loading from the name of a file to its RGBA pixels. Fixtures encode known images in
 * memory, `ImageLoader` decodes them with a format hint or by sniffing, and the pixels are
 * compared exactly for lossless formats and within a tolerance for lossy ones. PNG results are
 * also compared with libpng's. The failure tests damage valid files or patch their headers, then
 * check the message and the cause, since both are part of what callers see.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "media/loader.hpp"
#include "media/png_decoder.hpp"
#include "support/animation_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "support/process.hpp"

namespace orvel::media {
namespace {

using testing::Bytes;
using testing::photo_like_image;
using testing::pixel_at;
using testing::Rgba;
using testing::set_pixel;
using testing::solid_image;

void write_bytes(const std::string& path, const Bytes& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read back as soon as the function returns. Binary mode keeps the bytes as they
    // are.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Declared ahead because `png_header_only` calls it before its definition.
std::uint32_t crc_of(const Bytes& bytes, std::size_t offset, std::size_t length);

// Largest difference of any channel between two images of the same size.
int max_difference(const RgbaImage& a, const RgbaImage& b) {
    int worst = 0;
    // The two bytes are promoted to `int` before the subtraction, so 10 - 20 gives -10 and not
    // 246.
    for (std::size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
    return worst;
}

TEST(GuessFormat, ByExtensionOfTheLastComponent) {
    // The part after the last dot decides, in any letter case. A name that is only a dot and a
    // suffix, such as ".png", has no extension, while "..png" has the stem "." and does. A dot in
    // a directory name does not count, and bytes that are not valid text match no format.
    const std::pair<const char*, FormatHint> cases[] = {
        {"A.JPG", FormatHint::Jpeg},
        {"photo.jpeg", FormatHint::Jpeg},
        {"/walls/sea.png", FormatHint::Png},
        {"anim.Gif", FormatHint::Gif},
        {"x.WebP", FormatHint::WebP},
        {"old.bmp", FormatHint::Bmp},
        {"scan.tif", FormatHint::Tiff},
        {"scan.TIFF", FormatHint::Tiff},
        {"archive.tar.gz", FormatHint::None},
        {".png", FormatHint::None},
        {"image.", FormatHint::None},
        {"README", FormatHint::None},
        {"..png", FormatHint::Png},
        {"dir.png/notes", FormatHint::None},
        {"a.p\xffg", FormatHint::None},
        {"photo.jpg.txt", FormatHint::None},
        {"", FormatHint::None},
    };
    for (const auto& [path, hint] : cases) {
        EXPECT_EQ(ImageLoader::guess_format(path), hint) << path;
        // Recognising a format is not the same as reading it: "old.bmp" yields the hint `Bmp`, yet
        // it is not supported because no decoder exists for it.
        EXPECT_EQ(ImageLoader::is_supported_format(path), ImageLoader::decodes(hint)) << path;
    }
    EXPECT_FALSE(ImageLoader::is_supported_format("old.bmp"));
    EXPECT_FALSE(ImageLoader::is_supported_format("scan.tiff"));
}

// What listings offer and what the decoders read must be the same formats.
TEST(ImageLoaderDecodes, NamesExactlyTheFormatsThatHaveADecoder) {
    const RgbaImage source = solid_image(5, 4, {10, 200, 30, 255});
    const Bytes gif = testing::encode_gif(5, 4, {{10, 200, 30}},
                                          {{.width = 5, .height = 4, .indices = std::vector<std::uint8_t>(20, 0)}});
    // BMP and TIFF get little more than their signatures, since loading has to fail for want of a
    // decoder whatever follows.
    const std::pair<FormatHint, Bytes> cases[] = {
        {FormatHint::Png, testing::encode_png(source)},
        {FormatHint::Jpeg, testing::encode_jpeg(source)},
        {FormatHint::Gif, gif},
        {FormatHint::WebP, testing::encode_webp(source)},
        {FormatHint::Bmp, {'B', 'M', 0, 0, 0, 0}},
        {FormatHint::Tiff, {'I', 'I', '*', 0}},
    };
    for (const auto& [hint, bytes] : cases) {
        auto image = ImageLoader::load_bytes(bytes, hint);
        // Compared in both directions: a format that is claimed but fails to load is as wrong as
        // one that loads without being claimed.
        EXPECT_EQ(ImageLoader::decodes(hint), image.has_value()) << to_string(hint);
        if (!image) {
            EXPECT_EQ(image.error().causes().front(),
                      fmt::format("Decoding {} images is not supported", to_string(hint)));
        }
    }
    EXPECT_FALSE(ImageLoader::decodes(FormatHint::None));
}

TEST(LoadPng, EveryColourTypeBecomesRgba) {
    RgbaImage source = photo_like_image(37, 23, 2, true);
    // Makes sure that at least one pixel has grey value 0, the value the tRNS case expects to turn
    // transparent.
    set_pixel(source, 0, 0, {0, 0, 0, 0});
    struct Case {
        const char* name;
        testing::PngOptions options;
    };
    // After the colour type, the options give the bit depth, interlacing and the transparent grey
    // value. The 16-bit cases must come back as the same 8-bit values the source had.
    const Case cases[] = {
        {"rgba", {testing::PngColour::Rgba}},
        {"rgb", {testing::PngColour::Rgb}},
        {"grey", {testing::PngColour::Grey}},
        {"grey alpha", {testing::PngColour::GreyAlpha}},
        {"rgba 16-bit", {testing::PngColour::Rgba, 16}},
        {"grey 16-bit", {testing::PngColour::Grey, 16}},
        {"rgba interlaced", {testing::PngColour::Rgba, 8, true}},
        {"grey with tRNS", {testing::PngColour::Grey, 8, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = ImageLoader::load_bytes(testing::encode_png(source, c.options), FormatHint::Png);
        ASSERT_TRUE(image) << image.error().report();
        ASSERT_EQ(image->width, 37u);
        ASSERT_EQ(image->height, 23u);
        for (std::uint32_t y = 0; y < 23; ++y)
            for (std::uint32_t x = 0; x < 37; ++x) {
                const Rgba in = pixel_at(source, x, y);
                const bool grey =
                    c.options.colour == testing::PngColour::Grey || c.options.colour == testing::PngColour::GreyAlpha;
                const bool alpha =
                    c.options.colour == testing::PngColour::Rgba || c.options.colour == testing::PngColour::GreyAlpha;
                // The grey fixtures carry the red channel of the source, so red is expected in all
                // three colour channels. A source pixel {80, 90, 100, 128} becomes {80, 80, 80,
                // 255} as grey and {80, 80, 80, 128} as grey with alpha.
                Rgba expected = grey ? Rgba{in[0], in[0], in[0], 255} : Rgba{in[0], in[1], in[2], 255};
                if (alpha) expected[3] = in[3];
                // With tRNS, transparency depends on the grey value alone: every pixel of value 0
                // turns transparent but keeps its black colour.
                if (c.options.grey_transparency && in[0] == 0) expected[3] = 0;
                ASSERT_EQ(pixel_at(*image, x, y), expected) << x << "," << y;
            }
    }
}

TEST(LoadPng, PaletteWithTransparency) {
    // Three palette entries with alpha 255, 128 and 0 show that palette transparency is carried
    // over as a full range, not as on or off.
    RgbaImage source = solid_image(16, 8, {255, 0, 0, 255});
    for (std::uint32_t x = 0; x < 16; ++x) set_pixel(source, x, 3, {0, 0, 255, 128});
    set_pixel(source, 5, 5, {0, 0, 0, 0});
    auto image = ImageLoader::load_bytes(testing::encode_png(source, {testing::PngColour::Palette}), FormatHint::Png);
    ASSERT_TRUE(image) << image.error().report();
    EXPECT_EQ(image->pixels, source.pixels);
}

// Plain 8-bit files take a reader of our own; libpng is the reference.
TEST(LoadPng, FastReaderMatchesLibpng) {
    // Width 1 leaves no pixel to the left within a row, and 3 and 17 give row lengths that are no
    // multiple of 16 bytes, where code that works in blocks has to deal with a remainder.
    for (std::uint32_t width : {1u, 3u, 17u, 256u}) {
        for (auto colour : {testing::PngColour::Grey, testing::PngColour::GreyAlpha, testing::PngColour::Rgb,
                            testing::PngColour::Rgba}) {
            SCOPED_TRACE(::testing::Message() << width << " colour " << static_cast<int>(colour));
            const Bytes png = testing::encode_png(photo_like_image(width, 41, width, true), {colour});
            auto fast = ImageLoader::load_bytes(png, FormatHint::Png);
            // Called directly, so the reference result does not depend on which reader
            // `load_bytes` picks.
            auto reference = detail::decode_png_with_libpng(png);
            ASSERT_TRUE(fast && reference);
            ASSERT_EQ(fast->pixels, reference->pixels);
        }
    }
}

TEST(LoadPng, EveryFilterTypeMatchesLibpng) {
    std::mt19937 random(3);
    for (auto [colour, channels] : {std::pair{testing::PngColour::Grey, 1u},
                                    {testing::PngColour::GreyAlpha, 2u},
                                    {testing::PngColour::Rgb, 3u},
                                    {testing::PngColour::Rgba, 4u}}) {
        SCOPED_TRACE(channels);
        const std::uint32_t width = 19, height = 15;
        Bytes rows;
        for (std::uint32_t y = 0; y < height; ++y) {
            // A row starts with its filter byte. Fifteen rows run three times through the types 0
            // to 4, and the first row, which has no row above it, uses type 0.
            rows.push_back(static_cast<std::uint8_t>(y % 5));
            // Random bytes are valid input for any filter, because PNG undoes its filters with
            // arithmetic modulo 256. Both readers must arrive at the same pixels.
            for (std::uint32_t i = 0; i < width * channels; ++i) rows.push_back(static_cast<std::uint8_t>(random()));
        }
        const Bytes png = testing::encode_png_filtered(width, height, colour, rows);
        auto fast = ImageLoader::load_bytes(png, FormatHint::Png);
        auto reference = detail::decode_png_with_libpng(png);
        ASSERT_TRUE(fast) << fast.error().report();
        ASSERT_TRUE(reference) << reference.error().report();
        EXPECT_EQ(fast->pixels, reference->pixels);

        // A row is one filter byte plus the pixel bytes, so this hits the filter byte of row 7;
        // for RGB that is (19 * 3 + 1) * 7 = 406. Types end at 4, which makes 5 the first invalid
        // value.
        rows[(width * channels + 1) * 7] = 5;  // no such filter
        auto broken =
            ImageLoader::load_bytes(testing::encode_png_filtered(width, height, colour, rows), FormatHint::Png);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().causes().front(), "Invalid PNG image: bad adaptive filter value");
    }
}

TEST(LoadJpeg, ColourModelsDecodeCloseToTheSource) {
    const RgbaImage source = photo_like_image(64, 48, 4);
    RgbaImage grey_source = source;
    // Copies red into green and blue, since the grey fixture is compared against the red channel
    // of the source.
    for (std::size_t i = 0; i < grey_source.pixels.size(); i += 4)
        grey_source.pixels[i + 1] = grey_source.pixels[i + 2] = grey_source.pixels[i];
    struct Case {
        const char* name;
        testing::JpegColour colour;
        bool progressive;
        const RgbaImage& expected;
        // The largest difference allowed in any single channel. The 4:2:0 cases get more room
        // because they store colour at half the resolution in both directions, which blurs sharp
        // colour changes.
        int tolerance;
    };
    const Case cases[] = {
        {"ycbcr 4:2:0", testing::JpegColour::YCbCr420, false, source, 40},
        {"rgb 4:4:4", testing::JpegColour::Rgb, false, source, 24},
        {"progressive", testing::JpegColour::YCbCr420, true, source, 40},
        {"grey", testing::JpegColour::Grey, false, grey_source, 24},
        {"adobe cmyk", testing::JpegColour::AdobeCmyk, false, source, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image =
            ImageLoader::load_bytes(testing::encode_jpeg(source, 95, c.colour, c.progressive), FormatHint::Jpeg);
        ASSERT_TRUE(image) << image.error().report();
        ASSERT_EQ(image->width, 64u);
        ASSERT_EQ(image->height, 48u);
        EXPECT_LE(max_difference(*image, c.expected), c.tolerance);
        // JPEG carries no alpha, so each pixel has to come out opaque, whatever the colour model.
        for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
    }
}

TEST(LoadGif, FirstFrameOnItsLogicalScreen) {
    const std::vector<std::array<std::uint8_t, 3>> palette{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // The frame covers columns 2 to 5 and rows 1 to 9 of an 8x10 screen, so the checks below have
    // to add its offset: frame pixel (1, 0) appears at (3, 1).
    testing::GifFrame first{.left = 2, .top = 1, .width = 4, .height = 9, .interlaced = true, .transparent_index = 0};
    // The leftmost column is the transparent index 0; the rest cycle through red, green and blue
    // by row. Row 8 gets index 1 + 8 % 3 = 3, blue, so a wrong interlace order would put the wrong
    // colour in a row.
    for (std::uint8_t y = 0; y < 9; ++y)
        for (std::uint8_t x = 0; x < 4; ++x) first.indices.push_back(x == 0 ? 0 : static_cast<std::uint8_t>(1 + y % 3));
    // Fills the whole screen with blue, so drawing it by mistake would show at (7, 9), which the
    // first frame leaves untouched.
    testing::GifFrame second{.width = 8, .height = 10, .indices = std::vector<std::uint8_t>(80, 3)};
    auto image = ImageLoader::load_bytes(testing::encode_gif(8, 10, palette, {first, second}), FormatHint::Gif);
    ASSERT_TRUE(image) << image.error().report();
    ASSERT_EQ(image->width, 8u);
    ASSERT_EQ(image->height, 10u);
    EXPECT_EQ(pixel_at(*image, 0, 0), (Rgba{0, 0, 0, 0}));      // outside the frame
    EXPECT_EQ(pixel_at(*image, 2, 1), (Rgba{0, 0, 0, 0}));      // transparent index
    EXPECT_EQ(pixel_at(*image, 3, 1), (Rgba{255, 0, 0, 255}));  // frame row 0
    EXPECT_EQ(pixel_at(*image, 3, 2), (Rgba{0, 255, 0, 255}));  // frame row 1 (second pass)
    EXPECT_EQ(pixel_at(*image, 5, 9), (Rgba{0, 0, 255, 255}));  // frame row 8
    EXPECT_EQ(pixel_at(*image, 7, 9), (Rgba{0, 0, 0, 0}));      // the second frame is not drawn
}

// Files that bend their format, shown still as common decoders show them.
struct Quirk {
    const char* name;
    Bytes bytes;
    Rgba shown;  // at the centre
};

std::vector<Quirk> quirks() {
    using testing::solid_gif_frame;
    const testing::Palette palette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // Index 0 is red here and index 2, in the file appended below, is blue. The expected red
    // therefore shows that the second header and its frame do not replace the first picture.
    Bytes spliced = testing::encode_animated_gif(4, 4, palette, {solid_gif_frame(0, 0, 4, 4, 0)});
    spliced.pop_back();  // the trailer
    const Bytes second = testing::encode_animated_gif(4, 4, palette, {solid_gif_frame(0, 0, 4, 4, 2)});
    spliced.insert(spliced.end(), second.begin(), second.end());
    const RgbaImage red = solid_image(4, 4, {255, 0, 0, 255});
    const RgbaImage blue = solid_image(4, 4, {0, 0, 255, 255});
    // Green serves only as the default image beside the frames, so a green result would mean that
    // the animation was ignored.
    const RgbaImage green = solid_image(4, 4, {0, 255, 0, 255});
    // A default image whose data reaches far past the look-ahead for acTL.
    const RgbaImage big_red = solid_image(300, 300, {255, 0, 0, 255});
    const RgbaImage big_photo = photo_like_image(300, 300, 3);
    // With several frames the first one is expected, hence blue for the APNG made of blue and then
    // red. A GIF without a colour table comes out as opaque black, not as an error.
    return {
        {"GIF without any colour table",
         testing::without_global_colour_table(
             testing::encode_animated_gif(4, 4, palette, {solid_gif_frame(0, 0, 4, 4, 1)})),
         {0, 0, 0, 255}},
        {"GIF with a second header after its frame", spliced, {255, 0, 0, 255}},
        {"APNG of one frame beside its default image",
         testing::encode_apng(4, 4, {{.image = red}}, green),
         {255, 0, 0, 255}},
        {"APNG of two frames beside its default image",
         testing::encode_apng(4, 4, {{.image = blue}, {.image = red}}, green),
         {0, 0, 255, 255}},
        {"APNG beside a big default image",
         testing::encode_apng(300, 300, {{.image = big_red}}, big_photo),
         {255, 0, 0, 255}},
    };
}

TEST(LoadBytes, ShowsWhatCommonDecodersShow) {
    testing::TempDir dir;
    for (const Quirk& quirk : quirks()) {
        SCOPED_TRACE(quirk.name);
        // Without a hint the loader has to recognise the format from the bytes alone.
        auto image = ImageLoader::load_bytes(quirk.bytes, FormatHint::None);
        ASSERT_TRUE(image) << image.error().report();
        EXPECT_EQ(pixel_at(*image, 2, 2), quirk.shown);
        // From a file, streamed, as `orvel set` reads it.
        write_bytes(dir.file("quirk"), quirk.bytes);
        // The name has no extension, so the format is sniffed here too. Scaling 4x4 to 8x8 moves
        // the centre from (2, 2) to (4, 4), which is why a different pixel is checked below.
        auto scaled = ImageLoader::load_file_scaled(dir.file("quirk"), 8, 8, config::ScaleMode::Fill);
        ASSERT_TRUE(scaled) << scaled.error().report();
        EXPECT_EQ(pixel_at(*scaled, 4, 4), quirk.shown);
    }
}

TEST(LoadWebP, LosslessIsExactAndLossyIsClose) {
    const RgbaImage source = photo_like_image(40, 30, 6, true);
    auto lossless = ImageLoader::load_bytes(testing::encode_webp(source, true), FormatHint::WebP);
    ASSERT_TRUE(lossless) << lossless.error().report();
    // The encoder may change the colour under fully transparent pixels.
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 40; ++x)
            if (pixel_at(source, x, y)[3] != 0) {
                ASSERT_EQ(pixel_at(*lossless, x, y), pixel_at(source, x, y));
            }
    // This source is made without alpha, and leaving the hint out checks the sniffing of WebP
    // along the way.
    auto lossy = ImageLoader::load_bytes(testing::encode_webp(photo_like_image(40, 30, 6), false), FormatHint::None);
    ASSERT_TRUE(lossy) << lossy.error().report();
    // Builds the picture again from the same arguments, which relies on the fixture returning
    // identical pixels each time.
    EXPECT_LE(max_difference(*lossy, photo_like_image(40, 30, 6)), 60);
}

TEST(LoadBytes, SniffsTheFormatWithoutAHint) {
    const RgbaImage source = solid_image(5, 4, {10, 200, 30, 255});
    for (const Bytes& bytes :
         {testing::encode_png(source), testing::encode_jpeg(source),
          testing::encode_gif(5, 4, {{10, 200, 30}},
                              {{.width = 5, .height = 4, .indices = std::vector<std::uint8_t>(20, 0)}}),
          testing::encode_webp(source)}) {
        auto image = ImageLoader::load_bytes(bytes, FormatHint::None);
        ASSERT_TRUE(image) << image.error().report();
        // Green is compared with a margin of 3 because the JPEG copy is lossy; one margin then
        // serves the four formats.
        EXPECT_NEAR(pixel_at(*image, 2, 2)[1], 200, 3);
    }
}

struct FailureCase {
    const char* name;
    Bytes bytes;
    FormatHint hint;
    // The outermost message. It depends only on whether a hint was given; the decoder's own reason
    // is kept as a cause below it.
    const char* message;
};

std::vector<FailureCase> failure_cases() {
    const RgbaImage picture = photo_like_image(64, 64, 8);
    const Bytes png = testing::encode_png(picture, {testing::PngColour::Rgb});
    const Bytes jpeg = testing::encode_jpeg(picture);
    const Bytes gif = testing::encode_gif(4, 4, {{1, 2, 3}},
                                          {{.width = 4, .height = 4, .indices = std::vector<std::uint8_t>(16, 0)}});
    const Bytes webp = testing::encode_webp(picture);
    Bytes bad_crc = png;
    // The offset points at the chunk's length field, so its data starts 8 bytes further on and
    // this flips one bit in the thirteenth data byte. The stored CRC then no longer matches.
    bad_crc[testing::find_png_chunk(png, "IDAT") + 20] ^= 0x40;
    Bytes bad_filter = testing::encode_png(picture, {testing::PngColour::Rgb});
    Bytes bad_jpeg = jpeg;  // a frame header declaring no rows
    // Starts after the two-byte start marker and looks for FF C0, the baseline frame header. The
    // marker, a two-byte length and one byte of precision come before the height, which puts the
    // height at `i + 5` and `i + 6`. The loop bound keeps both inside the buffer.
    for (std::size_t i = 2; i + 6 < bad_jpeg.size(); ++i)
        if (bad_jpeg[i] == 0xff && bad_jpeg[i + 1] == 0xc0) {
            bad_jpeg[i + 5] = bad_jpeg[i + 6] = 0;
            break;
        }
    // Keeps the header intact, so a truncated file is still recognised and fails while its
    // contents are being read.
    auto half = [](const Bytes& bytes) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    };
    const char* hinted = "Failed to decode image with specified format";
    const char* sniffed = "Failed to decode image";
    // A hint is binding: JPEG bytes under a PNG hint fail and are not sniffed again. An empty
    // input fails with the same messages as a damaged one.
    return {
        {"zero bytes, hinted", {}, FormatHint::Png, hinted},
        {"zero bytes, sniffed", {}, FormatHint::None, sniffed},
        {"garbage", Bytes(100, 0x42), FormatHint::None, sniffed},
        {"truncated png", half(png), FormatHint::Png, hinted},
        {"truncated png, sniffed", half(png), FormatHint::None, sniffed},
        {"png with a damaged chunk", bad_crc, FormatHint::Png, hinted},
        {"truncated jpeg", half(jpeg), FormatHint::Jpeg, hinted},
        {"jpeg without rows", bad_jpeg, FormatHint::Jpeg, hinted},
        {"truncated gif", half(gif), FormatHint::Gif, hinted},
        {"truncated webp", half(webp), FormatHint::WebP, hinted},
        {"jpeg bytes named png", jpeg, FormatHint::Png, hinted},
        {"png bytes named jpeg", png, FormatHint::Jpeg, hinted},
        {"bmp has no decoder", {'B', 'M', 0, 0, 0, 0}, FormatHint::Bmp, hinted},
        {"sniffed bmp has no decoder", {'B', 'M', 0, 0, 0, 0}, FormatHint::None, sniffed},
        {"tiff has no decoder", {'I', 'I', '*', 0}, FormatHint::Tiff, hinted},
    };
}

TEST(LoadBytes, FailuresCarryTheDecodingMessageAndACause) {
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        auto image = ImageLoader::load_bytes(c.bytes, c.hint);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message(), c.message);
        // Exactly one cause, so that reports do not repeat a reason or pile up the failed
        // attempts.
        EXPECT_EQ(image.error().causes().size(), 1u) << image.error().report();
        // The scaled path has to fail with the same message as the plain one, so callers can
        // switch between them.
        auto scaled = ImageLoader::load_bytes_scaled(c.bytes, c.hint, 32, 32, config::ScaleMode::Fill);
        ASSERT_FALSE(scaled);
        EXPECT_EQ(scaled.error().message(), c.message);
    }
}

// A 45-byte PNG that declares an enormous image must be refused before any
// pixel memory is allocated.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
    // Starts from a valid 1x1 file and overwrites only the size, so the pixel data that follows is
    // far too short for the size declared.
    RgbaImage tiny = solid_image(1, 1, {0, 0, 0, 255});
    Bytes png = testing::encode_png(tiny, {testing::PngColour::Rgba});
    const std::size_t ihdr = testing::find_png_chunk(png, "IHDR");
    for (int i = 0; i < 4; ++i) {
        // PNG stores numbers with the highest byte first: i = 0 takes the top eight bits. The
        // width sits 8 bytes into the chunk, after its length and type, and the height 4 bytes
        // later.
        png[ihdr + 8 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[ihdr + 12 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    // The CRC covers the type and the 13 data bytes, 17 in total, but not the length. It has to be
    // computed again after the patch, or a reader could reject the file for its checksum before it
    // judges the size.
    const std::uint32_t crc = crc_of(png, ihdr + 4, 17);
    for (int i = 0; i < 4; ++i) png[ihdr + 21 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

// CRC-32 as PNG uses it, one bit at a time: it starts from all ones and the result is inverted.
std::uint32_t crc_of(const Bytes& bytes, std::size_t offset, std::size_t length) {
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = offset; i < offset + length; ++i) {
        crc ^= bytes[i];
        // `0 - (crc & 1)` is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied only when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

TEST(LoadBytes, RefusesImagesBeyondTheDecodeLimit) {
    const std::string limit_text = "more than the 536870912 bytes allowed";
    // 16384 x 8192 x 4 is exactly the limit on what is held whole; one more
    // row is too much. Sizes past the bound on what may stream at all are
    // refused as soon as the header is read, by that bound.
    const std::string pixel_text = "more than the 1073741824 pixels allowed";
    const std::string row_text = "rows longer than the 1048576 pixels allowed";
    const std::string none;
    // 16384 * 8193 * 4 = 536936448 bytes, 65536 over the limit. 100000 * 100000 is 10^10 pixels,
    // past the pixel bound. The largest size breaks the row and pixel bounds alike, and the
    // expected text shows that the row bound is reported.
    for (auto [width, height, expected] : {std::tuple{100000u, 100000u, pixel_text},
                                           {16384u, 8193u, limit_text},
                                           {0x7fffffffu, 0x7fffffffu, row_text},
                                           {16384u, 8192u, none}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        for (FormatHint hint : {FormatHint::Png, FormatHint::None}) {
            auto image = ImageLoader::load_bytes(png_header_only(width, height), hint);
            // Even the size that is allowed fails, because the file holds data for a single pixel.
            // What differs between the cases is the reason given.
            ASSERT_FALSE(image);
            const std::string cause = image.error().causes().front();
            if (expected.empty()) {
                // This size must get past the limits, so the failure may have any cause except one
                // that speaks of what is allowed for decoding.
                EXPECT_EQ(cause.find("allowed for decoding"), std::string::npos) << cause;
            } else {
                EXPECT_NE(cause.find(expected), std::string::npos) << cause;
            }
        }
    }
    // The same for the other decoders, through their own headers.
    Bytes gif = testing::encode_gif(1, 1, {{1, 2, 3}}, {{.width = 1, .height = 1, .indices = {0}}});
    // The screen size follows the six-byte signature as two 16-bit numbers. 65535 * 65535 * 4 is
    // about 17 GB, and the cause expected here is the byte limit.
    gif[6] = gif[7] = gif[8] = gif[9] = 0xff;  // logical screen 65535 x 65535
    auto image = ImageLoader::load_bytes(gif, FormatHint::Gif);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().causes().front().find(limit_text), std::string::npos);
}

TEST(LoadFile, ReadsLikeLoadBytesAndReportsReadErrors) {
    testing::TempDir dir;
    const Bytes png = testing::encode_png(photo_like_image(300, 200, 9));
    write_bytes(dir.file("photo.png"), png);
    auto from_file = ImageLoader::load_file(dir.file("photo.png"));
    ASSERT_TRUE(from_file) << from_file.error().report();
    // The extension of the file name has to have the same effect as the explicit hint.
    EXPECT_EQ(from_file->pixels, ImageLoader::load_bytes(png, FormatHint::Png)->pixels);

    auto missing = ImageLoader::load_file(dir.file("missing.png"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read file: " + dir.file("missing.png"));
    // The system's reason stays a separate cause, while the message names the path. The number is
    // the errno value, 2 for a missing file on Linux.
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // On Linux a directory can be opened for reading and only the read itself fails, so this
    // covers an error that comes after a successful open.
    auto directory = ImageLoader::load_file(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "Failed to read file: " + dir.path());
    EXPECT_EQ(directory.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});

    write_bytes(dir.file("empty.png"), {});
    auto empty = ImageLoader::load_file(dir.file("empty.png"));
    ASSERT_FALSE(empty);
    // An empty file is read without an error, so the failure belongs to decoding, and the file
    // path is appended to that message.
    EXPECT_EQ(empty.error().message(), "Failed to decode image with specified format: " + dir.file("empty.png"));
}

TEST(LoadFile, TheNameDecidesTheDecoder) {
    testing::TempDir dir;
    const Bytes jpeg = testing::encode_jpeg(solid_image(8, 8, {50, 60, 70, 255}));
    write_bytes(dir.file("photo.png"), jpeg);
    write_bytes(dir.file("photo"), jpeg);
    // The ".png" name selects the PNG decoder, and its failure is final even though the same bytes
    // decode as JPEG below.
    auto misnamed = ImageLoader::load_file(dir.file("photo.png"));
    ASSERT_FALSE(misnamed);
    EXPECT_EQ(misnamed.error().message(), "Failed to decode image with specified format: " + dir.file("photo.png"));
    EXPECT_TRUE(ImageLoader::load_bytes(jpeg, FormatHint::None));
    // Without an extension there is no hint, so the contents decide and the same bytes load.
    EXPECT_TRUE(ImageLoader::load_file(dir.file("photo")));
}

}  // namespace
}  // namespace orvel::media
