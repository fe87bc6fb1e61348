#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::media {

// One picture of a video, made for one output: target-sized, each pixel
// B, G, R, A (opaque where the video has no alpha), rows from the top
// without gaps: what an X server's 32-bit ZPixmap and a Wayland ARGB8888
// buffer take as they are on a little-endian machine.
struct VideoFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    // When it is shown: from the first frame of the first pass through the
    // file, growing across passes.
    std::chrono::nanoseconds time{0};
    // Which pass through the file it belongs to, 0 for the first.
    std::uint64_t pass = 0;

    static constexpr std::size_t kBytesPerPixel = 4;
    std::size_t row_bytes() const { return std::size_t{width} * kBytesPerPixel; }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

}  // namespace orvel::media
