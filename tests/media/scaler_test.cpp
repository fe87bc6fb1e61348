/*
 * Tests scaling from the plan down to the filter passes. plan_scale works out the resized size,
 * the part of it that is kept and where that lands on the canvas; scale_image yields the pixels
 * for the same inputs. The early tests check the numbers of the plan, the middle ones look at
 * chosen pixels of finished pictures, and the last ones check the filter weights and compare the
 * vector passes with the plain ones. Expected positions in the pixel tests follow from the plan's
 * arithmetic, so a change to rounding or centring shows up in both places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "media/resample_kernels.hpp"
#include "media/resampler.hpp"
#include "media/scaler.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::media {
namespace {

using config::ScaleMode;
using testing::photo_like_image;
using testing::pixel_at;
using testing::Rgba;
using testing::set_pixel;
using testing::solid_image;

constexpr Rgba kOpaqueBlack{0, 0, 0, 255};
constexpr Rgba kTransparent{0, 0, 0, 0};

// 2.5 tells this rounding from half-to-even, which would give 2. Negative, NaN and oversized
// values need handling before the conversion, since casting a double that does not fit to an
// unsigned integer is undefined in C++.
TEST(ScaledLength, RoundsHalfAwayFromZeroAndClamps) {
    EXPECT_EQ(round_scaled_length(2.5), 3u);
    EXPECT_EQ(round_scaled_length(2.4999), 2u);
    EXPECT_EQ(round_scaled_length(-7.0), 0u);
    EXPECT_EQ(round_scaled_length(std::nan("")), 0u);
    EXPECT_EQ(round_scaled_length(1e12), 4294967295u);
    EXPECT_EQ(round_scaled_length(std::numeric_limits<double>::infinity()), 4294967295u);
}

// One input and the whole plan expected for it. The window holds the resized size, then the offset
// and size of the part kept; dest_x and dest_y say where that part starts on the canvas.
struct GeometryCase {
    const char* name;
    std::uint32_t width, height, target_width, target_height;
    ScaleMode mode;
    ResampleWindow window;
    std::uint32_t dest_x, dest_y, canvas_width, canvas_height;
};

// Fill takes the larger of the two ratios and Fit the smaller. For 1000x500 on 1920x1080 these are
// 2.16 and 1.92: Fill resizes to 2160x1080 and drops (2160 - 1920) / 2 = 120 columns on the left,
// while Fit resizes to 1920x960 and starts (1080 - 960) / 2 = 60 rows down. Center keeps the
// source size, and Tile plans a single tile at the origin.
TEST(ScalePlan, GeometryOfEachMode) {
    // clang-format off
    const GeometryCase cases[] = {
        {"fill crops the sides", 1000, 500, 1920, 1080, ScaleMode::Fill,
            {2160, 1080, 120, 0, 1920, 1080}, 0, 0, 1920, 1080},
        {"fill crops top and bottom", 1000, 1000, 1920, 1080, ScaleMode::Fill,
            {1920, 1920, 0, 420, 1920, 1080}, 0, 0, 1920, 1080},
        {"fit letterboxes", 1000, 500, 1920, 1080, ScaleMode::Fit, {1920, 960, 0, 0, 1920, 960}, 0, 60, 1920, 1080},
        {"fit pillarboxes", 500, 1000, 1920, 1080, ScaleMode::Fit, {540, 1080, 0, 0, 540, 1080}, 690, 0, 1920, 1080},
        {"stretch", 1000, 500, 1920, 1080, ScaleMode::Stretch, {1920, 1080, 0, 0, 1920, 1080}, 0, 0, 1920, 1080},
        {"center crops a wide source", 3000, 500, 1920, 1080, ScaleMode::Center,
            {3000, 500, 540, 0, 1920, 500}, 0, 290, 1920, 1080},
        {"center of a small source", 100, 50, 1920, 1080, ScaleMode::Center,
            {100, 50, 0, 0, 100, 50}, 910, 515, 1920, 1080},
        // (1920 - 1921) / 2 truncates to 0: placed at x = 0, last column clipped.
        {"center one pixel too wide", 1921, 100, 1920, 1080, ScaleMode::Center,
            {1921, 100, 0, 0, 1920, 100}, 0, 490, 1920, 1080},
        {"center too tall", 100, 2000, 1920, 1080, ScaleMode::Center,
            {100, 2000, 0, 460, 100, 1080}, 910, 0, 1920, 1080},
        {"tile", 500, 400, 1920, 1080, ScaleMode::Tile, {500, 400, 0, 0, 500, 400}, 0, 0, 1920, 1080},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScalePlan plan = plan_scale(c.width, c.height, c.target_width, c.target_height, c.mode);
        EXPECT_EQ(plan.window.resized_width, c.window.resized_width);
        EXPECT_EQ(plan.window.resized_height, c.window.resized_height);
        EXPECT_EQ(plan.window.x, c.window.x);
        EXPECT_EQ(plan.window.y, c.window.y);
        EXPECT_EQ(plan.window.width, c.window.width);
        EXPECT_EQ(plan.window.height, c.window.height);
        EXPECT_EQ(plan.dest_x, c.dest_x);
        EXPECT_EQ(plan.dest_y, c.dest_y);
        EXPECT_EQ(plan.canvas_width, c.canvas_width);
        EXPECT_EQ(plan.canvas_height, c.canvas_height);
    }
}

// Fit and Center must also return the full target, bars included, not just the area the picture
// covers.
TEST(ScaleImage, ResultSizes) {
    const RgbaImage source = photo_like_image(1000, 500);
    for (auto [mode, width, height] : {std::tuple{ScaleMode::Fill, 1920u, 1080u},
                                       {ScaleMode::Fit, 1920u, 1080u},
                                       {ScaleMode::Stretch, 1920u, 1080u},
                                       {ScaleMode::Center, 1920u, 1080u},
                                       {ScaleMode::Tile, 1920u, 1080u}}) {
        SCOPED_TRACE(config::to_string(mode));
        const RgbaImage result = scale_image(source, 1920, 1080, mode);
        EXPECT_EQ(result.width, width);
        EXPECT_EQ(result.height, height);
        // Four bytes per pixel and no padding between rows.
        EXPECT_EQ(result.pixels.size(), std::size_t{width} * height * 4);
    }
}

// Compared exactly, without a tolerance: weights that summed to slightly more or less than one
// would shift a flat colour.
TEST(ScaleImage, SolidColourSurvivesResampling) {
    const Rgba colour{37, 150, 220, 255};
    const RgbaImage source = solid_image(301, 199, colour);
    for (ScaleMode mode : {ScaleMode::Fill, ScaleMode::Fit, ScaleMode::Stretch}) {
        for (auto [width, height] : {std::pair{1920u, 1080u}, {64u, 48u}, {300u, 7u}}) {
            SCOPED_TRACE(::testing::Message() << config::to_string(mode) << " " << width << "x" << height);
            const RgbaImage result = scale_image(source, width, height, mode);
            // The plan tells which pixels belong to the picture. Fill and Stretch cover the whole
            // target, but Fit leaves bars: at 300x7 the picture is only 301 * 7 / 199, rounded to
            // 11, columns wide, and the rest must be opaque black.
            const ScalePlan plan = plan_scale(301, 199, width, height, mode);
            for (std::uint32_t y = 0; y < result.height; ++y)
                for (std::uint32_t x = 0; x < result.width; ++x) {
                    const bool inside = x >= plan.dest_x && x < plan.dest_x + plan.window.width && y >= plan.dest_y &&
                                        y < plan.dest_y + plan.window.height;
                    ASSERT_EQ(pixel_at(result, x, y), inside ? colour : kOpaqueBlack) << x << "," << y;
                }
        }
    }
}

TEST(ScaleImage, SameSizeIsAnExactCopy) {
    const RgbaImage source = photo_like_image(123, 77, 3, true);
    // Fit is not in this list because it blends onto black, which changes pixels that are not
    // opaque.
    for (ScaleMode mode : {ScaleMode::Fill, ScaleMode::Stretch})
        EXPECT_EQ(scale_image(source, 123, 77, mode).pixels, source.pixels) << config::to_string(mode);
}

TEST(ScaleImage, ShrinkingFiltersInsteadOfSampling) {
    // A one-pixel checkerboard halved must come out as its average, not as
    // whichever pixels a nearest-neighbour pick would hit.
    RgbaImage board = solid_image(64, 64, {0, 0, 0, 255});
    // White falls where x and y are both even or both odd, so each 2x2 block holds two white and
    // two black pixels and averages 127.5. A nearest pick would give 0 or 255.
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = (y % 2); x < 64; x += 2) set_pixel(board, x, y, {255, 255, 255, 255});
    const RgbaImage half = scale_image(board, 32, 32, ScaleMode::Stretch);
    // The outer four pixels are left out, as filter runs near an edge are cut off at the border of
    // the source.
    for (std::uint32_t y = 4; y < 28; ++y)
        for (std::uint32_t x = 4; x < 28; ++x) ASSERT_NEAR(pixel_at(half, x, y)[0], 128, 2) << x << "," << y;
}

TEST(ScaleImage, SmoothGradientStaysSmoothWhenEnlarged) {
    RgbaImage ramp = solid_image(64, 4, {0, 0, 0, 255});
    for (std::uint32_t x = 0; x < 64; ++x)
        for (std::uint32_t y = 0; y < 4; ++y) set_pixel(ramp, x, y, {static_cast<std::uint8_t>(x * 4), 0, 0, 255});
    // Pixel centres lie at half positions, so output x samples the source at (x + 0.5) / 4 - 0.5,
    // and the ramp rises by 4 per source pixel. For x = 100 that is 24.625, or a value of 98.5,
    // the same as 100.5 - 2.
    const RgbaImage wide = scale_image(ramp, 256, 16, ScaleMode::Stretch);
    // Away from the edges the enlarged ramp follows the line it samples.
    for (std::uint32_t x = 16; x < 240; ++x) ASSERT_NEAR(pixel_at(wide, x, 8)[0], (x + 0.5) / 4.0 * 4 - 2, 2.0) << x;
}

TEST(ScaleImage, FitDarkensTransparencyWhileFillAndStretchKeepAlpha) {
    // The transparent half keeps the same colour, so only its alpha tells the halves apart.
    RgbaImage source = solid_image(40, 20, {200, 30, 60, 0});
    for (std::uint32_t x = 0; x < 20; ++x)
        for (std::uint32_t y = 0; y < 20; ++y) set_pixel(source, x, y, {200, 30, 60, 255});
    // Left half opaque, right half fully transparent.
    const RgbaImage fit = scale_image(source, 80, 80, ScaleMode::Fit);
    // Fit doubles the picture to 80x40 and starts it at row 20. Row 40 therefore crosses the
    // picture and row 5 lies in the bar above it.
    EXPECT_EQ(pixel_at(fit, 5, 40), (Rgba{200, 30, 60, 255}));
    EXPECT_EQ(pixel_at(fit, 75, 40), kOpaqueBlack);
    EXPECT_EQ(pixel_at(fit, 40, 5), kOpaqueBlack);  // letterbox
    for (ScaleMode mode : {ScaleMode::Fill, ScaleMode::Stretch}) {
        // Fill enlarges four times to 160x80 and keeps columns 40 to 119, so the seam at column 80
        // lands in the middle of the result, as it does with Stretch. Both edges sampled below are
        // far from it.
        const RgbaImage kept = scale_image(source, 80, 80, mode);
        EXPECT_EQ(pixel_at(kept, kept.width - 1, 40)[3], 0) << config::to_string(mode);
        EXPECT_EQ(pixel_at(kept, 0, 40)[3], 255) << config::to_string(mode);
    }
}

TEST(ScaleImage, CenterBlendsOverOpaqueBlackInSinglePrecision) {
    RgbaImage source = solid_image(2, 1, {200, 100, 50, 128});
    set_pixel(source, 1, 0, {255, 255, 255, 1});
    const RgbaImage result = scale_image(source, 4, 1, ScaleMode::Center);
    // The two source pixels are centred at (4 - 2) / 2 = 1, so columns 0 and 3 stay background.
    EXPECT_EQ(pixel_at(result, 0, 0), kOpaqueBlack);
    // 200/255 * 128/255 * 255, truncated; the alpha sum rounds just under one.
    EXPECT_EQ(pixel_at(result, 1, 0), (Rgba{100, 50, 25, 254}));
    // 255 * 1/255 gives 1 in each channel. Here the alpha sum does reach 255, unlike in the pixel
    // before.
    EXPECT_EQ(pixel_at(result, 2, 0), (Rgba{1, 1, 1, 255}));
    EXPECT_EQ(pixel_at(result, 3, 0), kOpaqueBlack);
}

TEST(ScaleImage, CenterCropsAWideSource) {
    // Red and green together number the columns of row 0, since x % 251 and x / 251 identify x. A
    // crop that is off by one column cannot match by chance.
    RgbaImage source = solid_image(3000, 500, {10, 20, 30, 255});
    for (std::uint32_t x = 0; x < 3000; ++x)
        set_pixel(source, x, 0, {static_cast<std::uint8_t>(x % 251), static_cast<std::uint8_t>(x / 251), 7, 255});
    set_pixel(source, 2459, 499, {99, 98, 97, 255});
    const RgbaImage result = scale_image(source, 1920, 1080, ScaleMode::Center);
    EXPECT_EQ(pixel_at(result, 0, 290), pixel_at(source, 540, 0));
    EXPECT_EQ(pixel_at(result, 1000, 290), pixel_at(source, 1540, 0));
    // The crop starts at source column 540 and the picture at canvas row 290, so the marked pixel
    // at 2459, 499 lands at 1919, 789, the last one visible. Rows 289 and 790 are the first
    // outside.
    EXPECT_EQ(pixel_at(result, 1919, 789), (Rgba{99, 98, 97, 255}));
    EXPECT_EQ(pixel_at(result, 500, 289), kOpaqueBlack);
    EXPECT_EQ(pixel_at(result, 500, 790), kOpaqueBlack);
}

TEST(ScaleImage, CenterOfASourceOnePixelTooWideClipsTheLastColumn) {
    RgbaImage source = solid_image(1921, 2, {1, 2, 3, 255});
    set_pixel(source, 0, 0, {50, 0, 0, 255});
    set_pixel(source, 1919, 0, {60, 0, 0, 255});
    set_pixel(source, 1920, 0, {70, 0, 0, 255});
    // Two rows centred in four start at row 1. Seeing 50 at column 0 and 60 at column 1919 shows
    // that the column lost is the right one, not the left.
    const RgbaImage result = scale_image(source, 1920, 4, ScaleMode::Center);
    EXPECT_EQ(pixel_at(result, 0, 1), (Rgba{50, 0, 0, 255}));
    EXPECT_EQ(pixel_at(result, 1919, 1), (Rgba{60, 0, 0, 255}));
}

TEST(ScaleImage, TileRepeatsExactlyAndClipsAtTheEdges) {
    RgbaImage source = photo_like_image(500, 400, 5);
    set_pixel(source, 7, 9, {1, 2, 3, 0});  // fully transparent: leaves the canvas empty
    const RgbaImage result = scale_image(source, 1920, 1080, ScaleMode::Tile);
    // The points include both ends of the first tile, the start of a later one at 1500, 800, and
    // the canvas corner, which falls inside a clipped tile at 419, 279.
    for (auto [x, y] : {std::pair{0u, 0u}, {499u, 399u}, {1500u, 800u}, {1919u, 1079u}, {1000u, 0u}, {250u, 1079u}})
        ASSERT_EQ(pixel_at(result, x, y), pixel_at(source, x % 500, y % 400)) << x << "," << y;
    // The hole at 7, 9 seen one tile across and two down: 500 + 7 and 2 * 400 + 9.
    EXPECT_EQ(pixel_at(result, 507, 809), kTransparent);
}

TEST(ScaleImage, DegenerateInputsDoNotFail) {
    const RgbaImage empty{0, 0, {}};
    const RgbaImage thin{0, 10, {}};
    for (ScaleMode mode : config::kAllScaleModes) {
        SCOPED_TRACE(config::to_string(mode));
        // With nothing to draw, the bare canvas shows: transparent for Tile, opaque black for the
        // other modes.
        const Rgba expected = mode == ScaleMode::Tile ? kTransparent : kOpaqueBlack;
        for (const RgbaImage* source : {&empty, &thin}) {
            const RgbaImage result = scale_image(*source, 8, 4, mode);
            ASSERT_EQ(result.width, 8u);
            ASSERT_EQ(result.height, 4u);
            EXPECT_EQ(pixel_at(result, 7, 3), expected);
        }
        // A target without width gives an empty picture, even though the height asked for is 5.
        const RgbaImage no_target = scale_image(photo_like_image(10, 10), 0, 5, mode);
        EXPECT_EQ(no_target.width, 0u);
        EXPECT_TRUE(no_target.pixels.empty());
    }
}

TEST(ScaleImage, ExtremeAspectRatiosStayWithinTheTarget) {
    const RgbaImage needle = photo_like_image(1, 3000);
    // Filling the width takes a factor of 64, so the full resized height would be 192000 rows, of
    // which 48 are kept.
    const RgbaImage filled = scale_image(needle, 64, 48, ScaleMode::Fill);
    EXPECT_EQ(filled.width, 64u);
    EXPECT_EQ(filled.height, 48u);
    // The fitted height is 64 / 3000, about 0.02 of a row, which plain rounding takes to 0. The
    // test asks only for the full canvas and a background corner.
    const RgbaImage fitted = scale_image(photo_like_image(3000, 1), 64, 48, ScaleMode::Fit);
    EXPECT_EQ(fitted.width, 64u);
    EXPECT_EQ(pixel_at(fitted, 0, 0), kOpaqueBlack);
}

TEST(CompositeOver, ClipsAtEveryEdge) {
    RgbaImage canvas = solid_image(4, 4, kTransparent);
    const RgbaImage image = solid_image(3, 3, {9, 9, 9, 255});
    // At x = -2 only the image's last column is on the canvas, and at y = 3 only its first row, so
    // exactly one pixel changes.
    composite_over(canvas, image, -2, 3);
    EXPECT_EQ(pixel_at(canvas, 0, 3), (Rgba{9, 9, 9, 255}));
    EXPECT_EQ(pixel_at(canvas, 1, 3), kTransparent);
    EXPECT_EQ(pixel_at(canvas, 0, 2), kTransparent);
    composite_over(canvas, image, 10, 10);  // entirely outside: nothing happens
}

// Weights are fixed-point integers, and rounding them one by one can leave a run slightly off, so
// the exact sum matters. The pairs cover shrinking, enlarging from only three pixels, and a single
// output drawn from 100000. Runs must also end inside the source, or a pass would read beyond it.
TEST(LanczosFilter, EveryRunSumsToOne) {
    for (auto [source, resized] : {std::pair{4000u, 1920u}, {1000u, 2160u}, {7u, 3u}, {3u, 1000u}, {100000u, 1u}}) {
        const AxisFilter filter = make_lanczos_filter(source, resized, 0, std::min(resized, 500u));
        for (std::uint32_t i = 0; i < filter.size(); ++i) {
            std::int32_t sum = 0;
            for (std::uint32_t k = 0; k < filter.taps[i]; ++k) sum += filter.weights[filter.weight_offset[i] + k];
            ASSERT_EQ(sum, kernels::kWeightOne) << source << "->" << resized << " at " << i;
            ASSERT_LE(filter.first[i] + filter.taps[i], source);
        }
    }
}

// The vector passes must agree bit for bit with the plain ones, including
// negative weights, odd tap counts and saturation.
TEST(ResampleKernels, VectorAndPlainPassesAgree) {
    // A fixed seed, so a failure repeats with the same data.
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xff); };
    for (std::uint32_t taps : {1u, 2u, 3u, 7u, 13u}) {
        SCOPED_TRACE(taps);
        const std::size_t count = 4 * 37 + 12;
        std::vector<std::vector<std::uint8_t>> rows(taps, std::vector<std::uint8_t>(count + kernels::kRowPadding));
        std::vector<const std::uint8_t*> pointers;
        for (auto& row : rows) {
            for (auto& value : row) value = byte();
            pointers.push_back(row.data());
        }
        // Arbitrary weights, within the bound the passes are made for.
        const int span = 2 * kernels::kWeightOne / static_cast<int>(taps);
        // Weights run from -span/4 to just under 3/4 of span. As taps * span is at most two times
        // one, the sum stays below 1.5 times one, yet can pass one and push bright values beyond
        // the range of a byte.
        std::vector<std::int16_t> weights(taps);
        for (auto& w : weights) w = static_cast<std::int16_t>(static_cast<int>(random() % span) - span / 4);
        std::vector<std::int16_t> plain(count + kernels::kRowPadding), vector(count + kernels::kRowPadding);
        kernels::vertical_pass_scalar(pointers.data(), weights.data(), taps, count, plain.data());
        kernels::vertical_pass(pointers.data(), weights.data(), taps, count, vector.data());
        // Only the first count values are compared; what a pass leaves in the padding does not
        // matter.
        ASSERT_TRUE(std::equal(plain.begin(), plain.begin() + count, vector.begin()));

        const std::uint32_t pixels = 29;
        std::vector<std::int16_t> in(std::size_t{pixels + taps} * 4 + kernels::kRowPadding);
        // Values from -6000 to 25999, so the second pass also meets negative input, as negative
        // weights in the first can produce.
        for (auto& value : in) value = static_cast<std::int16_t>(static_cast<int>(random() % 32000) - 6000);
        std::vector<std::uint32_t> first(pixels), tap_counts(pixels, taps);
        // With every offset 0, all output pixels share the one set of weights. Their runs start
        // one pixel apart, and the last, from 28, ends within the pixels + taps that the input
        // holds.
        std::vector<std::size_t> offsets(pixels, 0);
        for (std::uint32_t i = 0; i < pixels; ++i) first[i] = i;
        std::vector<std::uint8_t> plain_out(pixels * 4), vector_out(pixels * 4);
        kernels::horizontal_pass_scalar(in.data(), pixels, first.data(), tap_counts.data(), offsets.data(),
                                        weights.data(), plain_out.data());
        kernels::horizontal_pass(in.data(), pixels, first.data(), tap_counts.data(), offsets.data(), weights.data(),
                                 vector_out.data());
        ASSERT_EQ(plain_out, vector_out);
    }
}

}  // namespace
}  // namespace orvel::media
