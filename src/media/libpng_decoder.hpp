#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/byte_stream.hpp"
#include "media/image.hpp"
#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Bytes already taken from a stream while looking at the file, followed by
// the rest of the stream: what libpng reads when the fast reader declines.
class ReplayStream {
public:
    ReplayStream(std::vector<std::uint8_t> consumed, ByteStream& rest) : consumed_(std::move(consumed)), rest_(rest) {}

    // Copies exactly out.size() bytes; false if the data ends first or the
    // stream fails.
    bool read(std::span<std::uint8_t> out) {
        const std::size_t replayed = std::min(out.size(), consumed_.size() - offset_);
        if (replayed > 0) std::memcpy(out.data(), consumed_.data() + offset_, replayed);
        offset_ += replayed;
        if (replayed == out.size()) return true;
        auto copied = rest_.read(out.subspan(replayed));
        return copied && *copied == out.size() - replayed;
    }

private:
    std::vector<std::uint8_t> consumed_;
    std::size_t offset_ = 0;
    ByteStream& rest_;
};

// Opens PNG data of any flavour through libpng, reading `input` as rows are
// asked for. Interlaced images are decoded whole at once; with `background`,
// big ones are read ahead on a worker thread.
Result<std::unique_ptr<RowSource>> open_with_libpng(std::unique_ptr<ReplayStream> input, bool background);

namespace detail {

// Decodes through libpng alone. Non-interlaced 8-bit images without a
// palette or transparency chunk normally take a faster reader; tests check
// the two agree.
Result<RgbaImage> decode_png_with_libpng(std::span<const std::uint8_t> bytes);

}  // namespace detail
}  // namespace orvel::media
