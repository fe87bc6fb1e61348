/*
 * Tests how frames are kept as per-tile changes and how a buffer is brought to a wanted frame from
 * them. `make_frames` produces a reproducible sequence, `store` encodes it into `CompactFrames`,
 * and `follow` carries out the steps `plan_update` returns, so the result can be compared byte for
 * byte with the original frame. The remaining tests look at single parts: the tile grid, the
 * encoding of one delta and the rule for the first frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "media/frame_store.hpp"

namespace orvel::media {
namespace {

using Frame = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// 150x100 gives a 3x2 grid whose right column and bottom row are narrower
// than a whole tile, so edge tiles are covered by every test.
const TileGrid kGrid(150, 100);

void paint_tile(const TileGrid& grid, Frame& frame, std::uint32_t tile, std::mt19937& random, bool noise) {
    std::vector<std::uint8_t> pixels(grid.tile_bytes(tile));
    const auto shade = static_cast<std::uint8_t>(random());
    // Smooth tiles step up by one every 64 bytes and wrap at 256, which leaves long runs to
    // compress; noise draws a new value for each byte and leaves none.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = noise ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(shade + i / 64);
    grid.copy_in(tile, pixels, frame);
}

// Frames where each changes a few tiles of the one before, some with noise
// (stored as they are), some smooth (compressed), and one frame that
// changes nothing at all.
std::vector<Frame> make_frames(std::size_t count) {
    // The fixed seed makes repeated calls with the same count return the same frames, so a failing
    // case can be run again unchanged.
    std::mt19937 random(7);
    std::vector<Frame> frames;
    Frame frame(kGrid.frame_bytes());
    // Even tiles start as noise and odd ones smooth, so the first frame already holds both kinds.
    for (std::uint32_t tile = 0; tile < kGrid.count(); ++tile) paint_tile(kGrid, frame, tile, random, tile % 2 == 0);
    frames.push_back(frame);
    for (std::size_t index = 1; index < count; ++index) {
        // Frame 3 is pushed as an exact copy of frame 2, so its delta holds no tiles. The case
        // "frame_without_changes" plays across it.
        if (index != 3) {
            for (std::uint32_t tile = 0; tile < kGrid.count(); ++tile)
                if (random() % 3 == 0) paint_tile(kGrid, frame, tile, random, random() % 2 == 0);
        }
        frames.push_back(frame);
    }
    return frames;
}

CompactFrames store(const std::vector<Frame>& frames, bool close_loop) {
    CompactFrames compact(kGrid);
    for (std::size_t index = 0; index < frames.size(); ++index) {
        // An empty span means there is no previous frame, which makes the first delta hold every
        // tile. Later frames are encoded against their direct predecessor, so they have to be
        // added in order.
        const std::span<const std::uint8_t> previous =
            index == 0 ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>(frames[index - 1]);
        auto delta = FrameDelta::encode(kGrid, frames[index], previous);
        EXPECT_TRUE(delta.has_value());
        EXPECT_TRUE(compact.add(std::move(*delta), milliseconds(40)).has_value());
    }
    if (close_loop) {
        // This delta leads from the last frame back to the first. Without it the store knows no
        // direct step across the end of the loop.
        auto loop = FrameDelta::encode(kGrid, frames.front(), frames.back());
        EXPECT_TRUE(loop.has_value());
        compact.close_loop(std::move(*loop));
    }
    return compact;
}

// Carries out the plan the way a player does: tiles from the front buffer
// or unpacked from the store into the held buffer.
void follow(const CompactFrames& compact, const std::vector<TileStep>& steps, const Frame& front, Frame& held) {
    std::vector<std::uint8_t> tile;
    for (const TileStep& step : steps) {
        // Tiles at the right and bottom edges are smaller, so the scratch buffer is resized for
        // each step.
        tile.resize(kGrid.tile_bytes(step.tile));
        if (step.from == TileStep::From::Front) {
            kGrid.copy_out(step.tile, front, tile);
        } else {
            const FrameDelta& changes = compact.changes(step.frame, step.whole);
            // `position` is an index into the delta's own list of tiles, not a tile number. A
            // delta that holds only tile 4 has it at position 0.
            ASSERT_EQ(changes.tiles()[step.position], step.tile);
            ASSERT_TRUE(changes.unpack(kGrid, step.position, tile).has_value());
        }
        kGrid.copy_in(step.tile, tile, held);
    }
}

struct UpdateCase {
    const char* name;
    // The frame the buffer to be painted already holds; no value means its contents are unknown.
    std::optional<std::size_t> held;
    // The frame now shown, from which tiles may be copied; no value again means unknown.
    std::optional<std::size_t> front;
    std::size_t target;
    bool close_loop;
};

class PlanUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(PlanUpdate, BuffersEndUpHoldingExactlyTheTargetFrame) {
    const UpdateCase& c = GetParam();
    const std::vector<Frame> frames = make_frames(8);
    const CompactFrames compact = store(frames, c.close_loop);
    // Unknown contents are garbage, not zeros, so that a tile wrongly left
    // alone shows.
    Frame held = c.held ? frames[*c.held] : Frame(kGrid.frame_bytes(), 0xA5);
    const Frame front = c.front ? frames[*c.front] : Frame(kGrid.frame_bytes(), 0x5A);
    // The plan sees only frame numbers, not pixels, so it has to be right on the strength of the
    // stored deltas alone.
    const UpdatePlan plan = plan_update(compact, c.held, c.front, c.target);
    follow(compact, plan.steps, front, held);
    EXPECT_EQ(held, frames[c.target]);
    // Nothing is copied from a front buffer of unknown content.
    if (!c.front) {
        for (const TileStep& step : plan.steps) EXPECT_EQ(step.from, TileStep::From::Store);
    }
    // Every tile that is not repainted looks the same on the front.
    for (std::uint32_t tile = 0; tile < kGrid.count(); ++tile) {
        // The check runs one way: a tile missing from `repaint` must match the front buffer, while
        // repainting a tile that happens to match is allowed.
        if (std::find(plan.repaint.begin(), plan.repaint.end(), tile) != plan.repaint.end()) continue;
        EXPECT_FALSE(kGrid.differs(tile, front, held)) << "tile " << tile << " differs but is not repainted";
    }
}

// The three values are held, front and target among frames 0 to 7. In steady playing, 4, 5, 6, the
// held buffer is two frames behind its target. With 6, 7, 0 the target lies across the end of the
// loop, which is tried with the loop delta and without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanUpdate,
    ::testing::Values(UpdateCase{"fresh_buffers_first_frame", std::nullopt, std::nullopt, 0, true},
                      UpdateCase{"fresh_buffers_later_frame", std::nullopt, std::nullopt, 5, false},
                      UpdateCase{"second_frame_into_a_fresh_back", std::nullopt, 0, 1, true},
                      UpdateCase{"steady_playing", 4, 5, 6, true}, UpdateCase{"frame_without_changes", 2, 3, 4, true},
                      UpdateCase{"skipping_three_frames", 1, 2, 6, true},
                      UpdateCase{"looping_with_the_loop_delta", 6, 7, 0, true},
                      UpdateCase{"looping_past_the_first_frame", 6, 7, 1, true},
                      UpdateCase{"looping_before_the_last_frame_was_known", 6, 7, 0, false},
                      UpdateCase{"target_already_held", 5, 4, 5, true},
                      UpdateCase{"target_on_the_front", 2, 3, 3, true},
                      UpdateCase{"held_newer_than_front", 6, 2, 4, true},
                      UpdateCase{"jumping_back_past_the_held_frame", 0, 4, 1, true},
                      UpdateCase{"jumping_back_before_the_loop_is_known", 0, 4, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanUpdate, SteadyPlayingTouchesOnlyTilesChangedInTheLastTwoFrames) {
    const std::vector<Frame> frames = make_frames(8);
    const CompactFrames compact = store(frames, true);
    // Starts at 2 because the held buffer is two frames back.
    for (std::size_t target = 2; target < frames.size(); ++target) {
        for (const TileStep& step : plan_update(compact, target - 2, target - 1, target).steps) {
            const bool changed_now = kGrid.differs(step.tile, frames[target], frames[target - 1]);
            const bool changed_before = kGrid.differs(step.tile, frames[target - 1], frames[target - 2]);
            EXPECT_TRUE(changed_now || changed_before) << "tile " << step.tile << " of frame " << target;
            // A tile changed in the target frame is outdated on the front and must come from the
            // store. One changed only in the frame before is already right on the front, so
            // copying it avoids unpacking.
            EXPECT_EQ(step.from == TileStep::From::Store, changed_now) << "tile " << step.tile;
        }
    }
}

TEST(FrameDelta, KeepsOnlyChangedTilesAndCompressesWhatCompresses) {
    Frame flat(kGrid.frame_bytes(), 40);
    Frame changed = flat;
    std::mt19937 random(3);
    paint_tile(kGrid, changed, 4, random, true);  // noise does not compress

    auto whole = FrameDelta::encode(kGrid, flat, {});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->tiles().size(), kGrid.count());
    // The frame is 150 * 100 * 4 = 60000 bytes, so the six flat tiles together must take less than
    // 3000.
    EXPECT_LT(whole->byte_size(), kGrid.frame_bytes() / 20);

    auto delta = FrameDelta::encode(kGrid, changed, flat);
    ASSERT_TRUE(delta.has_value());
    ASSERT_EQ(std::vector<std::uint32_t>(delta->tiles().begin(), delta->tiles().end()), std::vector<std::uint32_t>{4});
    // Tile 4 is 64 x 36 pixels, or 9216 bytes. Noise cannot shrink, so the delta takes at least
    // that much.
    EXPECT_GE(delta->byte_size(), kGrid.tile_bytes(4));
    Frame applied = flat;
    ASSERT_TRUE(delta->apply(kGrid, applied).has_value());
    EXPECT_EQ(applied, changed);

    auto nothing = FrameDelta::encode(kGrid, changed, changed);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->tiles().empty());
}

TEST(FrameDelta, RefusesFramesOfAnotherSize) {
    // Sixteen bytes are far from the size the grid expects, and the encoder must refuse them
    // before reading tiles out of them.
    const Frame small(16);
    EXPECT_FALSE(FrameDelta::encode(kGrid, small, {}).has_value());
}

// Tiles are numbered row by row, so with three columns tile 5 is column 2 of row 1. It starts at
// (128, 64) and keeps 150 - 128 = 22 by 100 - 64 = 36 pixels.
TEST(TileGrid, EdgeTilesAreCutToTheFrame) {
    EXPECT_EQ(kGrid.columns(), 3u);
    EXPECT_EQ(kGrid.rows(), 2u);
    EXPECT_EQ(kGrid.rect(0), (TileGrid::Rect{0, 0, 64, 64}));
    EXPECT_EQ(kGrid.rect(2), (TileGrid::Rect{128, 0, 22, 64}));
    EXPECT_EQ(kGrid.rect(5), (TileGrid::Rect{128, 64, 22, 36}));
    EXPECT_EQ(kGrid.tile_bytes(5), 22u * 36u * 4u);
}

TEST(CompactFrames, TheFirstFrameMustBeWhole) {
    const std::vector<Frame> frames = make_frames(2);
    // Encoded against frame 0, this delta holds just the changed tiles. As the first entry it
    // would have nothing to build on, so `add` has to refuse it.
    auto partial = FrameDelta::encode(kGrid, frames[1], frames[0]);
    ASSERT_TRUE(partial.has_value());
    CompactFrames compact(kGrid);
    EXPECT_FALSE(compact.add(std::move(*partial), milliseconds(40)).has_value());
}

}  // namespace
}  // namespace orvel::media
