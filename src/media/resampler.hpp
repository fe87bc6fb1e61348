#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Lanczos (a = 3) weights of one axis, for the output samples
// [start, start + size()) of a resampling from source_size to resized_size
// samples. When shrinking, the kernel is widened by the shrink factor so every
// source sample contributes. Each run of weights sums to exactly
// kernels::kWeightOne, and zero weights at either end of a run are dropped.
struct AxisFilter {
    std::vector<std::uint32_t> first;        // first source sample of each output sample
    std::vector<std::uint32_t> taps;         // how many source samples it reads
    std::vector<std::size_t> weight_offset;  // where its weights start in `weights`
    std::vector<std::int16_t> weights;

    std::uint32_t size() const { return static_cast<std::uint32_t>(first.size()); }
};

AxisFilter make_lanczos_filter(std::uint32_t source_size, std::uint32_t resized_size, std::uint32_t start,
                               std::uint32_t count);

// The part of a resampled image to produce: the source is resized to
// resized_width x resized_height, and only the rectangle at (x, y) of
// width x height of that result is computed. Cropping modes pay only for what
// they keep.
struct ResampleWindow {
    std::uint32_t resized_width = 0;
    std::uint32_t resized_height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Receives the rows a resampling or placement produces, in order.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Row `y` counted from the top of the window; `rgba` holds the window's
    // width * 4 bytes and is only valid during the call.
    virtual void put_row(std::uint32_t y, const std::uint8_t* rgba) = 0;
};

// Streams `source` through a separable Lanczos resampling (vertical pass,
// then horizontal) and hands each row of `window` to `sink`. Only the source
// rows the window needs are decoded, and only a ring of them is held at a
// time. A source may be asked to decode at a reduced size first when it stays
// at least the resized size. When the resized size equals the source's
// own size, the pixels are copied unchanged.
Status resample_rows(RowSource& source, const ResampleWindow& window, RowSink& sink);

}  // namespace orvel::media
