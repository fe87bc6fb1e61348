/*
 * Checks the arithmetic and byte handling behind sending an image to the X server, without needing
 * a server. A screen is cut into bands of rows that each fit one request, and each band is then
 * converted from the image's byte order to the screen's. The last tests pin the wording of error
 * messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "x11/connection.hpp"

namespace orvel::x11 {
namespace {

// The request length counts units of four bytes, as the X protocol does, and a row takes width * 4
// bytes. For 65535 and 1920 that gives (262140 - 28) / 7680, rounded down to 34 rows.
struct RowsCase {
    std::uint32_t max_request_length;
    std::uint32_t width;
    std::uint32_t rows;
};

// A result of zero rows would mean no progress when splitting a screen, hence the minimum of one
// even where a row does not fit.
TEST(RowsPerPutImage, FitsAsManyRowsAsTheRequestLengthAllowsButAtLeastOne) {
    const std::vector<RowsCase> cases{
        {65535, 1920, 34},  // the usual server and a full-HD screen
        {65535, 64, 1023},  // (262140 - 28) / 256
        {4096, 1024, 3},    // the smallest maximum the protocol permits
        {1948, 1920, 1},    // exactly one row: 1948 * 4 - 28 = 7764 >= 7680
        {100, 1920, 1},     // not even one row fits
        {7, 10, 1},         // the fixed part alone fills the request
        {0, 10, 1},         // a server claiming nothing must not underflow
        {65535, 0, 1},      // no division by a zero-width row
    };
    for (const RowsCase& c : cases) {
        EXPECT_EQ(rows_per_put_image(c.max_request_length, c.width), c.rows)
            << "M=" << c.max_request_length << " W=" << c.width;
    }
}

// The bands must join without gap or overlap: 31 * 34 = 1054 rows, which leaves 26 of the 1080 for
// the last band.
TEST(PlanRowBands, FullHdScreenIsThirtyOneBandsOfThirtyFourAndOneOfTwentySix) {
    const std::vector<RowBand> bands = plan_row_bands(65535, 1920, 1080);
    ASSERT_EQ(bands.size(), 32u);
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(bands[i], (RowBand{static_cast<std::uint32_t>(i * 34), 34}));
    EXPECT_EQ(bands.back(), (RowBand{1054, 26}));
}

// Ten units are 40 bytes, far less than a row of 7680, so the minimum of one row applies and three
// rows give three bands.
TEST(PlanRowBands, TinyRequestLengthSendsOneRowPerRequest) {
    EXPECT_EQ(plan_row_bands(10, 1920, 3), (std::vector<RowBand>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST(PlanRowBands, EmptyScreenHasNoBands) {
    EXPECT_TRUE(plan_row_bands(65535, 1920, 0).empty());
}

// The buffer is filled with 0xEE first, so a byte that convert_band leaves unwritten shows up as a
// mismatch. Output starts at the band's first row, not at the top of the screen.
std::vector<std::uint8_t> convert(const media::RgbaImage& image, std::uint32_t screen_width, RowBand band) {
    std::vector<std::uint8_t> out(std::size_t{screen_width} * band.rows * 4, 0xEE);
    convert_band(image, screen_width, band, out);
    return out;
}

TEST(ConvertBand, ReordersEachPixelToBlueGreenRedAlpha) {
    const media::RgbaImage image{2, 1, {0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0}};
    EXPECT_EQ(convert(image, 2, {0, 1}), (std::vector<std::uint8_t>{0x33, 0x22, 0x11, 0x44, 0xC0, 0xB0, 0xA0, 0xD0}));
}

// Band {1, 2} starts at row 1 and spans two rows, so the first four bytes of the image are
// skipped.
TEST(ConvertBand, TakesTheRowsOfItsBand) {
    const media::RgbaImage image{1, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    EXPECT_EQ(convert(image, 1, {1, 2}), (std::vector<std::uint8_t>{7, 6, 5, 8, 11, 10, 9, 12}));
}

// Width and height are what the image claims; pixels may hold fewer bytes than that.
struct MismatchCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> pixels;
    std::uint32_t screen_width;
    RowBand band;
    std::vector<std::uint8_t> expected;
};

TEST(ConvertBand, ImagesOfAnotherSizeAreCroppedOrPaddedWithBlackWithoutReadingPastTheirPixels) {
    constexpr std::uint8_t k = 0xFF;  // opaque alpha of the padding
    // Copied pixels keep their own alpha, here 4 or 8, while padding is opaque black.
    const MismatchCase cases[]{
        {"narrower", 1, 1, {1, 2, 3, 4}, 2, {0, 1}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"wider", 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, {0, 1}, {3, 2, 1, 4, 7, 6, 5, 8}},
        {"shorter", 1, 1, {1, 2, 3, 4}, 1, {0, 2}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"band below the image", 1, 1, {1, 2, 3, 4}, 1, {5, 1}, {0, 0, 0, k}},
        // Claims two rows but carries one and a half: the partial row is not read.
        {"truncated pixels", 1, 2, {1, 2, 3, 4, 5, 6}, 1, {0, 2}, {3, 2, 1, 4, 0, 0, 0, k}},
        {"empty", 0, 0, {}, 2, {0, 1}, {0, 0, 0, k, 0, 0, 0, k}},
    };
    for (const MismatchCase& c : cases) {
        const media::RgbaImage image{c.width, c.height, c.pixels};
        EXPECT_EQ(convert(image, c.screen_width, c.band), c.expected) << c.name;
    }
}

TEST(X11Error, MessagesCarryTheLibraryTextAsCause) {
    const Error failed = X11Error::connection_failed(":7", "invalid display name");
    EXPECT_EQ(failed.message(),
              "Failed to connect to X server at ':7': invalid display name. Is the X server running?");
    // The library's text is also kept apart from the full sentence, so callers can get at it
    // without parsing the message.
    EXPECT_EQ(failed.causes(), std::vector<std::string>{"invalid display name"});
    EXPECT_EQ(X11Error::protocol("boom").message(), "X11 operation failed: boom");
    EXPECT_EQ(X11Error::reply("boom").message(), "X11 reply error: boom");
    EXPECT_TRUE(X11Error::no_display().causes().empty());
}

TEST(ReplyErrorText, NamesCoreErrors) {
    // Zero-initialised, so the minor code is 0 and the request reads as 53.0.
    xcb_generic_error_t error{};
    error.error_code = 11;
    error.major_code = 53;
    error.resource_id = 0x400001;
    EXPECT_EQ(reply_error_text(error), "BadAlloc (error 11) in request 53.0, resource 0x400001");
}

}  // namespace
}  // namespace orvel::x11
