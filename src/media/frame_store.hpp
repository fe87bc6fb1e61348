#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace orvel::media {

// A frame of 4-byte pixels cut into square tiles (smaller at the right and
// bottom edges), numbered row by row. The tile is the unit in which frames
// are compared, stored, uploaded and repainted: large enough that a tile's
// compressed bytes and its upload request carry little overhead, small
// enough that a moving inset changes few of them.
class TileGrid {
public:
    static constexpr std::uint32_t kTileSize = 64;

    struct Rect {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };

    TileGrid() = default;
    TileGrid(std::uint16_t width, std::uint16_t height);

    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }
    std::uint32_t columns() const { return columns_; }
    std::uint32_t rows() const { return rows_; }
    std::uint32_t count() const { return columns_ * rows_; }
    // The bytes of a whole frame, width x height x 4.
    std::size_t frame_bytes() const { return std::size_t{width_} * height_ * 4; }

    Rect rect(std::uint32_t tile) const;
    // The bytes of one tile's pixels, its rows without gaps.
    std::size_t tile_bytes(std::uint32_t tile) const;

    // Copies one tile out of a whole frame (rows of width x 4 bytes) into
    // `tile` (tile_bytes), and back.
    void copy_out(std::uint32_t tile, std::span<const std::uint8_t> frame, std::span<std::uint8_t> out) const;
    void copy_in(std::uint32_t tile, std::span<const std::uint8_t> pixels, std::span<std::uint8_t> frame) const;
    // Whether the tile's pixels differ between two whole frames.
    bool differs(std::uint32_t tile, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;

private:
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::uint32_t columns_ = 0;
    std::uint32_t rows_ = 0;
};

// The tiles of one frame that differ from the frame before it, each
// compressed on its own with LZ4 (kept as it is where that saves little),
// so that any tile can be unpacked on its own straight to where it goes.
// Measured on screen-sized frames, LZ4 unpacks three times faster than
// zstd's fastest levels for a store a quarter larger, and unpacking is what
// every frame of playback pays. Immutable once made; move-only in practice
// (it holds the bytes).
class FrameDelta {
public:
    // The tiles of `frame` that differ from `previous`; every tile when
    // `previous` is empty (a whole frame). Both are whole frames of `grid`.
    // Fails only when memory runs out.
    static Result<FrameDelta> encode(const TileGrid& grid, std::span<const std::uint8_t> frame,
                                     std::span<const std::uint8_t> previous);

    // The changed tiles, ascending.
    std::span<const std::uint32_t> tiles() const { return tiles_; }
    // The position of `tile` in tiles(), if it changed.
    std::optional<std::size_t> find(std::uint32_t tile) const;
    // Unpacks the changed tile at `position` into `out`, which holds exactly
    // its tile_bytes. Fails on bytes this class did not write.
    Status unpack(const TileGrid& grid, std::size_t position, std::span<std::uint8_t> out) const;
    // The same into rows `stride` bytes apart (a wider image the tile is
    // part of); a packed tile goes through `scratch` then.
    Status unpack_rows(const TileGrid& grid, std::size_t position, std::span<std::uint8_t> out, std::size_t stride,
                       std::vector<std::uint8_t>& scratch) const;
    // Unpacks every changed tile into the whole frame `frame`.
    Status apply(const TileGrid& grid, std::span<std::uint8_t> frame) const;
    // The memory the delta holds.
    std::size_t byte_size() const;

private:
    std::vector<std::uint32_t> tiles_;
    // Where each tile's bytes end in bytes_; a tile whose stored length is
    // its tile_bytes is kept as it is.
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint8_t> bytes_;
};

// An animation's frames, all of one grid, held compactly: the first whole,
// every later one as its delta from the one before, and, once the last is
// known, the delta from the last back to the first, so that looping costs
// what changes too.
class CompactFrames {
public:
    explicit CompactFrames(TileGrid grid) : grid_(grid) {}

    const TileGrid& grid() const { return grid_; }
    std::size_t size() const { return deltas_.size(); }
    std::span<const std::chrono::nanoseconds> delays() const { return delays_; }
    // The memory every delta holds together.
    std::size_t byte_size() const { return byte_size_; }

    // Appends a frame: the first must be whole. Fails when the grid differs.
    Status add(FrameDelta delta, std::chrono::nanoseconds delay);
    // Sets the delta from the last frame to the first.
    void close_loop(FrameDelta delta);
    bool loop_closed() const { return loop_.has_value(); }

    // The changes that lead to `frame` from the one before it in play
    // order; for the first frame that is the loop's delta, or the whole
    // frame when `whole` or when the loop is not closed.
    const FrameDelta& changes(std::size_t frame, bool whole = false) const;

private:
    TileGrid grid_;
    std::vector<FrameDelta> deltas_;
    std::vector<std::chrono::nanoseconds> delays_;
    std::optional<FrameDelta> loop_;
    std::size_t byte_size_ = 0;
};

// Turns whole frames, one after another, into the deltas CompactFrames
// keeps. Holds the frame before and the first frame meanwhile.
class FrameDeltaEncoder {
public:
    explicit FrameDeltaEncoder(TileGrid grid) : grid_(grid) {}

    // The changes of `frame`, a whole frame of the grid, from the one added
    // before; the first is whole. Fails when memory runs out.
    Result<FrameDelta> add(std::vector<std::uint8_t> frame);
    // The changes from the last frame added back to the first; nothing
    // before the first frame. Lets go of the frames it held.
    Result<std::optional<FrameDelta>> close_loop();

private:
    TileGrid grid_;
    std::vector<std::uint8_t> first_;
    std::vector<std::uint8_t> previous_;
};

// What a buffer must do with one tile to hold the target frame.
struct TileStep {
    enum class From {
        // The other buffer, which shows a frame whose tile is the target's.
        Front,
        // The store: unpack changes(frame, whole).tiles()[position].
        Store,
    };
    std::uint32_t tile = 0;
    From from = From::Store;
    std::size_t frame = 0;
    bool whole = false;
    std::size_t position = 0;
};

// How a buffer holding frame `held` (nothing: unknown pixels) is brought to
// frame `target`, while the other buffer holds `front` (nothing: unknown
// pixels). A tile is left alone when the held frame has it already, taken
// from the front buffer when that has it, and unpacked from the store
// otherwise, from the latest frame up to the target that changed it; so
// skipping frames costs no more than showing the last of them.
struct UpdatePlan {
    // In tile order.
    std::vector<TileStep> steps;
    // The tiles in which the target differs from the front: what changes
    // on screen when the buffers swap. In tile order.
    std::vector<std::uint32_t> repaint;
};
UpdatePlan plan_update(const CompactFrames& frames, std::optional<std::size_t> held, std::optional<std::size_t> front,
                       std::size_t target);

}  // namespace orvel::media
