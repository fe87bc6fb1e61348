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

TEST(PlanRowBands, FullHdScreenIsThirtyOneBandsOfThirtyFourAndOneOfTwentySix) {
    const std::vector<media::RowBand> bands = plan_row_bands(65535, 1920, 1080);
    ASSERT_EQ(bands.size(), 32u);
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(bands[i], (media::RowBand{static_cast<std::uint32_t>(i * 34), 34}));
    EXPECT_EQ(bands.back(), (media::RowBand{1054, 26}));
}

TEST(PlanRowBands, TinyRequestLengthSendsOneRowPerRequest) {
    EXPECT_EQ(plan_row_bands(10, 1920, 3), (std::vector<media::RowBand>{{0, 1}, {1, 1}, {2, 1}}));
}

TEST(PlanRowBands, EmptyScreenHasNoBands) { EXPECT_TRUE(plan_row_bands(65535, 1920, 0).empty()); }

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
