/*
 * Keeps an animation as LZ4-packed tiles that changed from one frame to the next, and works out
 * which tiles a buffer needs to show a given frame. FrameDeltaEncoder turns whole frames into
 * FrameDeltas, and CompactFrames holds them in play order: the first covers the whole picture,
 * later ones hold changes, and an optional loop delta leads from the last frame back to the first.
 * plan_update walks back through these deltas for each tile and names the frame and position to
 * unpack. Tile numbers ascend within a delta, which the lookups depend on.
 */
#include "media/frame_store.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <lz4.h>

namespace orvel::media {
namespace {

constexpr std::size_t kBytesPerPixel = 4;

// Rounds up, so a partly filled tile at the edge counts: one pixel more than a tile gives 2, and a
// length of 0 gives 0.
std::uint32_t tiles_across(std::uint32_t length) { return (length + TileGrid::kTileSize - 1) / TileGrid::kTileSize; }

}  // namespace

TileGrid::TileGrid(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), columns_(tiles_across(width)), rows_(tiles_across(height)) {}

// Tiles are numbered row by row from the top left: with 3 columns, tile 4 is the second in the
// second row. Those in the last column and row are clipped to the frame. `tile` must lie inside
// the grid, as below the last row the subtraction from height_ could wrap.
TileGrid::Rect TileGrid::rect(std::uint32_t tile) const {
    const std::uint32_t x = (tile % columns_) * kTileSize;
    const std::uint32_t y = (tile / columns_) * kTileSize;
    return Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                static_cast<std::uint16_t>(std::min(kTileSize, width_ - x)),
                static_cast<std::uint16_t>(std::min(kTileSize, height_ - y))};
}

std::size_t TileGrid::tile_bytes(std::uint32_t tile) const {
    const Rect r = rect(tile);
    return std::size_t{r.width} * r.height * kBytesPerPixel;
}

// Writes the tile's rows to `out` without gaps, the layout that copy_in reads back. The sizes are
// not checked here: `frame` must be a whole frame and `out` must have room for tile_bytes(tile).
void TileGrid::copy_out(std::uint32_t tile, std::span<const std::uint8_t> frame, std::span<std::uint8_t> out) const {
    const Rect r = rect(tile);
    const std::size_t stride = std::size_t{width_} * kBytesPerPixel;
    const std::size_t row = std::size_t{r.width} * kBytesPerPixel;
    for (std::uint32_t y = 0; y < r.height; ++y)
        std::memcpy(out.data() + y * row, frame.data() + (r.y + y) * stride + r.x * kBytesPerPixel, row);
}

void TileGrid::copy_in(std::uint32_t tile, std::span<const std::uint8_t> pixels, std::span<std::uint8_t> frame) const {
    const Rect r = rect(tile);
    const std::size_t stride = std::size_t{width_} * kBytesPerPixel;
    const std::size_t row = std::size_t{r.width} * kBytesPerPixel;
    for (std::uint32_t y = 0; y < r.height; ++y)
        std::memcpy(frame.data() + (r.y + y) * stride + r.x * kBytesPerPixel, pixels.data() + y * row, row);
}

// Compares all four bytes of a pixel, so a change in alpha alone counts, and stops at the first
// row that differs.
bool TileGrid::differs(std::uint32_t tile, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    const Rect r = rect(tile);
    const std::size_t stride = std::size_t{width_} * kBytesPerPixel;
    const std::size_t row = std::size_t{r.width} * kBytesPerPixel;
    for (std::uint32_t y = 0; y < r.height; ++y) {
        const std::size_t at = (r.y + y) * stride + r.x * kBytesPerPixel;
        if (std::memcmp(a.data() + at, b.data() + at, row) != 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

Result<FrameDelta> FrameDelta::encode(const TileGrid& grid, std::span<const std::uint8_t> frame,
                                      std::span<const std::uint8_t> previous) {
    // An empty `previous` means there is no earlier frame, and every tile is stored. Otherwise it
    // must be as large as `frame`, because differs reads both at the same offsets.
    if (frame.size() != grid.frame_bytes() || (!previous.empty() && previous.size() != grid.frame_bytes()))
        return fail("A {}x{} frame needs {} bytes, not {}", grid.width(), grid.height(), grid.frame_bytes(),
                    frame.size());
    FrameDelta delta;
    try {
        const std::size_t largest = std::size_t{TileGrid::kTileSize} * TileGrid::kTileSize * kBytesPerPixel;
        std::vector<std::uint8_t> tile(largest);
        std::vector<char> packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(largest))));
        for (std::uint32_t index = 0; index < grid.count(); ++index) {
            if (!previous.empty() && !grid.differs(index, frame, previous)) continue;
            const std::size_t size = grid.tile_bytes(index);
            grid.copy_out(index, frame, tile);
            // For a tile of 1000 bytes the bound below is 800: a packed length of 799 is kept,
            // while 800 falls back to the raw pixels.
            const int length = LZ4_compress_default(reinterpret_cast<const char*>(tile.data()), packed.data(),
                                                    static_cast<int>(size), static_cast<int>(packed.size()));
            // A tile that packs to more than four fifths of its size is kept
            // as it is: unpacking such a tile costs several times a copy, and
            // for the noise and dithering that pack that badly, packing saved
            // a tenth of the memory at twice the playback CPU. Its stored
            // length then equals its size, which is how unpack tells.
            if (length > 0 && static_cast<std::size_t>(length) < size / 5 * 4)
                delta.bytes_.insert(delta.bytes_.end(), packed.data(), packed.data() + length);
            else
                delta.bytes_.insert(delta.bytes_.end(), tile.data(), tile.data() + size);
            delta.tiles_.push_back(index);
            // Each entry is where that tile's bytes stop, and the next tile starts there. Ends of
            // 300 and 500 put the second tile at bytes 300 to 499.
            delta.ends_.push_back(static_cast<std::uint32_t>(delta.bytes_.size()));
        }
        // byte_size counts capacity, so room left over from growing would be held, and counted,
        // for as long as the delta lives.
        delta.bytes_.shrink_to_fit();
        delta.tiles_.shrink_to_fit();
        delta.ends_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory for a {}x{} frame's changes", grid.width(), grid.height());
    }
    return delta;
}

std::optional<std::size_t> FrameDelta::find(std::uint32_t tile) const {
    // Gives the index within this delta, not the tile number: with tiles 3, 7 and 9 stored, 7 is
    // found at 1 and 8 is not found.
    const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), tile);
    if (found == tiles_.end() || *found != tile) return std::nullopt;
    return static_cast<std::size_t>(found - tiles_.begin());
}

Status FrameDelta::unpack(const TileGrid& grid, std::size_t position, std::span<std::uint8_t> out) const {
    if (position >= tiles_.size() || tiles_[position] >= grid.count()) return fail("No changed tile at {}", position);
    std::vector<std::uint8_t> unused;  // rows without gaps need no scratch
    return unpack_rows(grid, position, out, std::size_t{grid.rect(tiles_[position]).width} * kBytesPerPixel, unused);
}

Status FrameDelta::unpack_rows(const TileGrid& grid, std::size_t position, std::span<std::uint8_t> out,
                               std::size_t stride, std::vector<std::uint8_t>& scratch) const {
    if (position >= tiles_.size() || tiles_[position] >= grid.count()) return fail("No changed tile at {}", position);
    const TileGrid::Rect rect = grid.rect(tiles_[position]);
    const std::size_t row = std::size_t{rect.width} * kBytesPerPixel;
    const std::size_t size = row * rect.height;
    const std::size_t begin = position == 0 ? 0 : ends_[position - 1];
    const std::size_t end = ends_[position];
    if (end < begin || end > bytes_.size()) return fail("Tile {} is damaged", tiles_[position]);
    // The last row needs no gap after it: three rows of 40 bytes at a stride of 100 need 240
    // bytes, not 300.
    if (stride < row || out.size() < (rect.height - 1) * stride + row)
        return fail("No room for tile {}", tiles_[position]);
    const std::size_t length = end - begin;
    const std::uint8_t* rows = bytes_.data() + begin;
    if (length != size) {
        // Packed: unpacked straight into place when its rows have no gaps
        // there, else beside it first.
        std::uint8_t* target = out.data();
        if (stride != row) {
            scratch.resize(size);
            target = scratch.data();
        }
        const int unpacked = LZ4_decompress_safe(reinterpret_cast<const char*>(rows), reinterpret_cast<char*>(target),
                                                 static_cast<int>(length), static_cast<int>(size));
        // Catches both LZ4's negative error codes and a result that is too short. When unpacking
        // in place, `out` may already be partly overwritten by then.
        if (unpacked != static_cast<int>(size)) return fail("Tile {} is damaged", tiles_[position]);
        if (target == out.data()) return {};
        rows = target;
    }
    // Reached for raw tiles and for those unpacked into scratch. Bytes of `out` between the rows
    // stay as they were.
    for (std::uint32_t y = 0; y < rect.height; ++y) std::memcpy(out.data() + y * stride, rows + y * row, row);
    return {};
}

// Unless the delta covers the whole picture, `frame` must already hold the frame it was encoded
// against, since unchanged tiles are left alone. A failure midway leaves the earlier tiles
// replaced.
Status FrameDelta::apply(const TileGrid& grid, std::span<std::uint8_t> frame) const {
    if (frame.size() != grid.frame_bytes()) return fail("The frame does not have the grid's size");
    std::vector<std::uint8_t> tile;
    for (std::size_t position = 0; position < tiles_.size(); ++position) {
        tile.resize(grid.tile_bytes(tiles_[position]));
        if (auto unpacked = unpack(grid, position, tile); !unpacked) return unpacked;
        grid.copy_in(tiles_[position], tile, frame);
    }
    return {};
}

std::size_t FrameDelta::byte_size() const {
    return bytes_.capacity() + (tiles_.capacity() + ends_.capacity()) * sizeof(std::uint32_t);
}

// ---------------------------------------------------------------------------

Status CompactFrames::add(FrameDelta delta, std::chrono::nanoseconds delay) {
    // plan_tile ends its walk at the first frame and must find every tile there.
    if (deltas_.empty() && delta.tiles().size() != grid_.count()) return fail("The first frame must be whole");
    // Tiles ascend, so testing the last one covers them all.
    if (!delta.tiles().empty() && delta.tiles().back() >= grid_.count())
        return fail("The frame's changes do not fit the grid");
    byte_size_ += delta.byte_size();
    deltas_.push_back(std::move(delta));
    delays_.push_back(delay);
    return {};
}

void CompactFrames::close_loop(FrameDelta delta) {
    // A second call replaces the loop delta, so the old one's size is taken off first.
    if (loop_) byte_size_ -= loop_->byte_size();
    byte_size_ += delta.byte_size();
    loop_ = std::move(delta);
}

const FrameDelta& CompactFrames::changes(std::size_t frame, bool whole) const {
    // The first frame has two forms: its changes from the last frame, used when playback wraps,
    // and the whole picture, used when asked for or when the loop is not closed.
    if (frame == 0 && loop_ && !whole) return *loop_;
    return deltas_[frame];
}

// ---------------------------------------------------------------------------

Result<FrameDelta> FrameDeltaEncoder::add(std::vector<std::uint8_t> frame) {
    auto changes = FrameDelta::encode(grid_, frame, previous_);
    if (!changes) return changes;
    try {
        // Copied, because `frame` itself moves into previous_ below; close_loop needs the first
        // frame again.
        if (first_.empty()) first_ = frame;
    } catch (const std::bad_alloc&) {
        return fail("Not enough memory to keep a {}x{} frame", grid_.width(), grid_.height());
    }
    // Replaced only after success, so that after a failure the next frame is still compared with
    // the last one encoded.
    previous_ = std::move(frame);
    return changes;
}

Result<std::optional<FrameDelta>> FrameDeltaEncoder::close_loop() {
    if (first_.empty()) return std::optional<FrameDelta>{};
    // Compares the first frame with the last; for a single frame both are the same and the delta
    // holds no tiles. The two buffers are freed even when this fails, and a later add starts over
    // with a whole frame.
    auto changes = FrameDelta::encode(grid_, first_, previous_);
    // Assigning {} would keep the capacity: two whole frames.
    std::vector<std::uint8_t>().swap(first_);
    std::vector<std::uint8_t>().swap(previous_);
    if (!changes) return std::unexpected(std::move(changes.error()));
    return std::optional<FrameDelta>(std::move(*changes));
}

// ---------------------------------------------------------------------------

namespace {

// Whether `tile` changed anywhere after frame `from` up to and including
// frame `to`, walking back in play order. Unknown history counts as change.
bool changed_between(const CompactFrames& frames, std::uint32_t tile, std::size_t from, std::size_t to) {
    // With 5 frames, going from 3 to 1 looks at the changes of 1, 0 and 4, then stops at 3 without
    // looking at its own, which `from` already includes.
    std::size_t frame = to;
    for (std::size_t steps = 0; frame != from; ++steps) {
        if (steps > frames.size()) return true;
        if (frame == 0 && !frames.loop_closed()) return true;
        if (frames.changes(frame).find(tile)) return true;
        frame = frame == 0 ? frames.size() - 1 : frame - 1;
    }
    return false;
}

// A buffer of unknown content; plain sizes rather than optionals keep the
// per-tile walk simple.
constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

// `step` says how the held buffer gets the tile and is empty when it already has the right pixels.
// `repaint` says whether the front buffer's tile differs, or may differ, from the target's.
struct TilePlan {
    std::optional<TileStep> step;
    bool repaint = true;
};

TilePlan plan_tile(const CompactFrames& frames, std::uint32_t tile, std::size_t held, std::size_t front,
                   std::size_t target) {
    // With a buffer to walk back to, the loop's delta leads into the first
    // frame; otherwise the walk ends at the whole first frame.
    const bool walk_past_first = frames.loop_closed() && (held != kUnknown || front != kUnknown);
    // Goes back from the target to the nearest source of the tile. With target 5, front 4 and held
    // 3, a tile changed in 5 comes from the store; one last changed in 4 is copied from the front;
    // one unchanged since 3 needs nothing.
    std::size_t frame = target;
    for (std::size_t steps = 0;; ++steps) {
        // Both buffers are tested before the frame's own changes: arriving here means no later
        // frame changed the tile, and a buffer holding this frame already includes its changes.
        if (frame == front) {
            if (held == front || (held != kUnknown && !changed_between(frames, tile, held, front)))
                return TilePlan{std::nullopt, false};
            return TilePlan{TileStep{tile, TileStep::From::Front}, false};
        }
        // The held buffer is right, but the front may still show other pixels, for instance when
        // it holds an older frame.
        if (frame == held)
            return TilePlan{std::nullopt, front == kUnknown || changed_between(frames, tile, front, target)};
        // The whole first frame stores every tile in order, so the tile's number is also its
        // position. The step limit ends a walk that has gone round the loop without meeting a
        // buffer or a change.
        if (frame == 0 && (!walk_past_first || steps > frames.size()))
            return TilePlan{TileStep{tile, TileStep::From::Store, 0, true, tile}};
        if (auto position = frames.changes(frame).find(tile))
            return TilePlan{TileStep{tile, TileStep::From::Store, frame, false, *position}};
        frame = frame == 0 ? frames.size() - 1 : frame - 1;
    }
}

}  // namespace

UpdatePlan plan_update(const CompactFrames& frames, std::optional<std::size_t> held, std::optional<std::size_t> front,
                       std::size_t target) {
    UpdatePlan plan;
    if (target >= frames.size()) return plan;
    // An index outside the animation is treated like a missing one: nothing is assumed about that
    // buffer's content.
    const auto known = [&](std::optional<std::size_t> frame) {
        return frame && *frame < frames.size() ? *frame : kUnknown;
    };
    // A tile can land in both lists, in one or in neither: a held buffer that lags behind an
    // up-to-date front gets a step but no repaint.
    for (std::uint32_t tile = 0; tile < frames.grid().count(); ++tile) {
        const TilePlan planned = plan_tile(frames, tile, known(held), known(front), target);
        if (planned.step) plan.steps.push_back(*planned.step);
        if (planned.repaint) plan.repaint.push_back(tile);
    }
    return plan;
}

}  // namespace orvel::media
