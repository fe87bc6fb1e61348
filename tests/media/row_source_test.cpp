/*
 * Checks two row sources that wrap another one: the first shrinks a picture by averaging square
 * blocks, the second passes rows on until a limit is hit. Rows are pulled from top to bottom into
 * a caller's buffer of four bytes per pixel. Reading and skipping move the same position forward,
 * so each case starts with a new inner source. The reduction is set before the size is asked for
 * or a row is read, because both depend on it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "media/decode_limits.hpp"
#include "media/row_source.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::media {
namespace {

using testing::Rgba;

// Drains the source from its current position, so it expects one on which nothing has been read or
// skipped. The single row buffer is overwritten by each read, hence the copy into pixels in
// between.
std::vector<Rgba> read_rows(RowSource& source) {
    std::vector<Rgba> pixels;
    std::vector<std::uint8_t> row(std::size_t{source.width()} * 4);
    for (std::uint32_t y = 0; y < source.height(); ++y) {
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(source.read_row(row.data()));
        for (std::uint32_t x = 0; x < source.width(); ++x)
            pixels.push_back({row[x * 4], row[x * 4 + 1], row[x * 4 + 2], row[x * 4 + 3]});
    }
    return pixels;
}

TEST(BinnedRows, BlocksAverageByAlphaAndTheEdgesAverageWhatTheyHave) {
    // 5x5 in blocks of two: the last column and the last row are blocks of
    // their own size.
    RgbaImage image = testing::solid_image(5, 5, {100, 0, 0, 255});
    testing::set_pixel(image, 1, 0, {200, 0, 0, 255});
    testing::set_pixel(image, 0, 1, {0, 0, 0, 0});  // transparent: lends no colour
    // The top right block is one column wide and two rows tall: this pixel and the (100, 0, 0)
    // below it average to (50, 45, 0).
    testing::set_pixel(image, 4, 0, {0, 90, 0, 255});
    // The bottom right block is this pixel alone, so it must come out unchanged.
    testing::set_pixel(image, 4, 4, {0, 0, 30, 255});
    ImageRowSource inner(image);
    BinnedRowSource binned(inner);
    binned.reduce_to_at_least(1, 1);
    ASSERT_EQ(binned.factor(), 2u);
    // Sizes round up, so the leftover column still gets a block: 5 / 2 becomes 3.
    ASSERT_EQ(binned.width(), 3u);
    ASSERT_EQ(binned.height(), 3u);
    const std::vector<Rgba> pixels = read_rows(binned);
    const std::vector<Rgba> expected{
        // (100+200+100)/3 by alpha; alpha (255*3+0)/4
        {133, 0, 0, 191}, {100, 0, 0, 255}, {50, 45, 0, 255},  //
        {100, 0, 0, 255}, {100, 0, 0, 255}, {100, 0, 0, 255},  //
        {100, 0, 0, 255}, {100, 0, 0, 255}, {0, 0, 30, 255},
    };
    EXPECT_EQ(pixels, expected);
}

TEST(BinnedRows, LeavesTwiceWhatWasAskedAndSkipsWholeBlocks) {
    RgbaImage image = testing::solid_image(40, 30, {10, 20, 30, 255});
    // Only the very last row differs, so the result shows whether the final block was reached and
    // read in full.
    for (std::uint32_t x = 0; x < 40; ++x) testing::set_pixel(image, x, 29, {250, 0, 0, 255});
    ImageRowSource inner(image);
    BinnedRowSource binned(inner);
    binned.reduce_to_at_least(4, 3);  // 40/8 = 5, 30/6 = 5: blocks of five
    EXPECT_EQ(binned.factor(), 5u);
    EXPECT_EQ(binned.width(), 8u);
    EXPECT_EQ(binned.height(), 6u);
    ASSERT_TRUE(binned.skip_rows(5));  // 25 rows of the source
    std::vector<std::uint8_t> row(std::size_t{binned.width()} * 4);
    ASSERT_TRUE(binned.read_row(row.data()));  // the last five rows
    // Four rows of 10 and one of 250 give 290 / 5 = 58. A skip that stopped a block short would
    // give 10.
    EXPECT_EQ(row[0], (4 * 10 + 250) / 5);
}

TEST(GuardedRows, GivesUpOnCancellationOnTimeAndOnTooManyPixels) {
    const RgbaImage image = testing::solid_image(4, 4, {1, 2, 3, 255});
    std::vector<std::uint8_t> row(16);
    // Far enough ahead that the deadline plays no part in the cases that use it.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);

    ImageRowSource fine(image);
    // A null flag means there is nothing to cancel the load.
    GuardedRowSource guarded(fine, nullptr, later);
    EXPECT_TRUE(guarded.read_row(row.data()));

    std::atomic<bool> cancelled{true};
    ImageRowSource cancelled_rows(image);
    auto stopped = GuardedRowSource(cancelled_rows, &cancelled, later).read_row(row.data());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Load cancelled");

    ImageRowSource late_rows(image);
    // The deadline has passed before the first call, and skip_rows must notice it just as read_row
    // does.
    auto late =
        GuardedRowSource(late_rows, nullptr, std::chrono::steady_clock::now() - std::chrono::seconds(1)).skip_rows(1);
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message().find("Decoding took longer than"), std::string::npos);

    // A source that says it has more pixels than allowed is stopped before
    // its first row.
    class Endless final : public RowSource {
    public:
        // 65536 x 65536 is 4294967296 pixels, four times the limit. The product wraps to 0 in 32
        // bits, so the guard has to count in a wider type.
        std::uint32_t width() const override { return 65536; }
        std::uint32_t height() const override { return 65536; }
        // Succeeds without touching the buffer, so the error below can only come from the guard.
        Status read_row(std::uint8_t*) override { return {}; }
    } endless;
    auto refused = GuardedRowSource(endless, nullptr, later).read_row(row.data());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("A 65536x65536 image has more than the 1073741824 pixels"),
              std::string::npos)
        << refused.error().message();
}

}  // namespace
}  // namespace orvel::media
