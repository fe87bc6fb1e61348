#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace orvel::media {

// The currency between decoders, scaler, compositor and X upload: rows from
// the top without gaps, each pixel R, G, B, A with straight alpha. Moved
// between stages, never shared.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;

    static constexpr std::size_t kBytesPerPixel = 4;

    std::size_t row_bytes() const { return std::size_t{width} * kBytesPerPixel; }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

// The byte size of a width x height RGBA buffer, or nothing when it does not
// fit in size_t. Sizes come from file headers, so every allocation goes
// through this first.
inline std::optional<std::size_t> rgba_byte_size(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max() / RgbaImage::kBytesPerPixel;
    if (width != 0 && height > kMax / width) return std::nullopt;
    return static_cast<std::size_t>(width * height * RgbaImage::kBytesPerPixel);
}

// A zero-filled pixel buffer of `bytes` bytes whose pages are faulted in up
// front in one batch. Fresh memory is costly to touch a page at a time (on a
// virtual machine a page fault costs tens of microseconds); for buffers that
// are written in full anyway this is several times cheaper.
std::vector<std::uint8_t> allocate_pixels(std::size_t bytes);

// Faults in the pages of `pixels`' capacity in one batch (see
// allocate_pixels): from byte `from` on, `length` bytes of it (all of the
// rest by default); for a buffer reserved first and filled later.
void prefault_capacity(std::vector<std::uint8_t>& pixels, std::size_t from = 0,
                       std::size_t length = static_cast<std::size_t>(-1));

}  // namespace orvel::media
