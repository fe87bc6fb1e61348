/*
 * Resizes an image row by row and delivers only the requested window of the result. Each axis gets
 * a table of weight runs; source rows are then read in order into a ring buffer, and for every
 * output row the vertical kernel blends its run of rows before the horizontal kernel produces the
 * pixels handed to the sink. Memory therefore grows with the longest run of rows, not with the
 * image height. The source may first be asked to shrink itself, and if its size then equals the
 * target, rows are copied unfiltered. A failed read or skip ends the work and is returned.
 */
#include "media/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "media/resample_kernels.hpp"

namespace orvel::media {
namespace {

constexpr double kLobes = 3.0;

// A sinc windowed by a wider sinc: 1 at the centre, about 0.61 at 0.5, about -0.14 at 1.5, and 0
// from 3 outwards. Zero needs its own case because the formula would divide 0 by 0.
double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -kLobes || x >= kLobes) return 0.0;
    const double pi_x = std::numbers::pi * x;
    return kLobes * std::sin(pi_x) * std::sin(pi_x / kLobes) / (pi_x * pi_x);
}

// Rounds normalised weights to fixed point so that they still sum to exactly
// one; the rounding error goes to the heaviest weight, where it matters least.
void quantize_weights(const std::vector<double>& raw, double total, std::size_t nearest,
                      std::vector<std::int32_t>& out) {
    out.assign(raw.size(), 0);
    // Written as a negated comparison so that a NaN total also lands here. The output pixel then
    // simply takes the nearest source pixel at full weight.
    if (!(total > 0.0) || !std::isfinite(total)) {
        out[nearest] = kernels::kWeightOne;
        return;
    }
    std::int32_t sum = 0;
    std::size_t heaviest = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        // Dividing by the total also makes up for taps cut off at the image border, which would
        // otherwise darken the edges.
        const double scaled = std::round(raw[k] / total * kernels::kWeightOne);
        out[k] = static_cast<std::int32_t>(std::clamp(scaled, -32768.0, 32767.0));
        sum += out[k];
        if (raw[k] > raw[heaviest]) heaviest = k;
    }
    // Three equal weights round to 5461 each and sum to 16383, so the first becomes 5462. The
    // clamp keeps the result within int16 for the later narrowing.
    out[heaviest] = std::clamp(out[heaviest] + kernels::kWeightOne - sum, -32768, 32767);
}

// Lets a decoder that can do it cheaply (JPEG's scaled IDCT) produce fewer
// pixels, as long as the resampler still has at least as many as it makes:
// the scaled IDCT averages whole blocks, which is a good shrink in itself,
// and decoding a quarter or a sixteenth of the pixels is most of the cost.
void offer_reduction(RowSource& source, const ResampleWindow& window) {
    const std::uint32_t min_width = window.resized_width;
    const std::uint32_t min_height = window.resized_height;
    if (min_width < source.width() && min_height < source.height()) source.reduce_to_at_least(min_width, min_height);
}

// Needs a source already at the resized size. Whole rows are decoded and the window's columns
// picked by offset; the row buffer is reused, so the pointer given to the sink holds that row only
// until the next read.
Status copy_window(RowSource& source, const ResampleWindow& window, RowSink& sink) {
    std::vector<std::uint8_t> row(std::size_t{source.width()} * RgbaImage::kBytesPerPixel);
    if (auto status = source.skip_rows(window.y); !status) return status;
    for (std::uint32_t y = 0; y < window.height; ++y) {
        if (auto status = source.read_row(row.data()); !status) return status;
        sink.put_row(y, row.data() + std::size_t{window.x} * RgbaImage::kBytesPerPixel);
    }
    return {};
}

struct SampleRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Gives the half-open span of source positions touched by any run. The filter must have entries:
// an empty one yields a begin above its end.
SampleRange source_range(const AxisFilter& filter) {
    SampleRange range{std::numeric_limits<std::uint32_t>::max(), 0};
    for (std::uint32_t i = 0; i < filter.size(); ++i) {
        range.begin = std::min(range.begin, filter.first[i]);
        range.end = std::max(range.end, filter.first[i] + filter.taps[i]);
    }
    return range;
}

// Source rows are read in order and each output row needs a run of them; the
// ring must hold every row from the start of the current run to the furthest
// row read so far.
std::uint32_t ring_rows(const AxisFilter& rows) {
    // Runs [0, 4) and [2, 7) need max(4, 7 - 2) = 5 rows. The running maximum matters because a
    // trimmed run can end before an earlier one did, while the rows beyond it are already in the
    // ring.
    std::uint32_t furthest = 0;
    std::uint32_t needed = 1;
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        furthest = std::max(furthest, rows.first[i] + rows.taps[i]);
        needed = std::max(needed, furthest - rows.first[i]);
    }
    return needed;
}

}  // namespace

AxisFilter make_lanczos_filter(std::uint32_t source_size, std::uint32_t resized_size, std::uint32_t start,
                               std::uint32_t count) {
    AxisFilter filter;
    if (source_size == 0 || resized_size == 0) return filter;
    filter.first.reserve(count);
    filter.taps.reserve(count);
    filter.weight_offset.reserve(count);

    const double scale = static_cast<double>(source_size) / static_cast<double>(resized_size);
    // When shrinking, the kernel is stretched by the scale so that every source pixel contributes;
    // when enlarging it keeps its natural width of three pixels per side.
    const double filter_scale = std::max(scale, 1.0);
    const double support = kLobes * filter_scale;
    std::vector<double> raw;
    std::vector<std::int32_t> quantized;
    // The 64-bit counter keeps `start + count` from wrapping.
    for (std::uint64_t i = start; i < std::uint64_t{start} + count; ++i) {
        // Pixel centres lie at half positions. Halving 8 pixels to 4, output 0 has its centre at
        // 1.0 and support 6, so the run is [0, 7) after cutting the part left of the image.
        const double center = (static_cast<double>(i) + 0.5) * scale;
        const auto low = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
        auto high = static_cast<std::int64_t>(std::min<double>(source_size, std::floor(center + support + 0.5)));
        // Guarantees at least one tap, which the fallback in quantize_weights and the trimming
        // below depend on.
        high = std::max(high, low + 1);

        raw.clear();
        double total = 0.0;
        for (std::int64_t x = low; x < high; ++x) {
            raw.push_back(lanczos3((static_cast<double>(x) + 0.5 - center) / filter_scale));
            total += raw.back();
        }
        const auto nearest = static_cast<std::size_t>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(center) - low, 0, high - low - 1));
        quantize_weights(raw, total, nearest, quantized);

        // Weights that rounded to zero at either end are dropped, but one tap always stays. An
        // axis that keeps its size shrinks to a single tap of full weight this way.
        std::size_t begin = 0;
        std::size_t end = quantized.size();
        while (begin + 1 < end && quantized[begin] == 0) ++begin;
        while (end > begin + 1 && quantized[end - 1] == 0) --end;
        filter.first.push_back(static_cast<std::uint32_t>(low + static_cast<std::int64_t>(begin)));
        filter.taps.push_back(static_cast<std::uint32_t>(end - begin));
        filter.weight_offset.push_back(filter.weights.size());
        for (std::size_t k = begin; k < end; ++k) filter.weights.push_back(static_cast<std::int16_t>(quantized[k]));
    }
    return filter;
}

Status resample_rows(RowSource& source, const ResampleWindow& window, RowSink& sink) {
    if (window.width == 0 || window.height == 0) return {};
    offer_reduction(source, window);
    // Read after the offer, since a reduction can change both dimensions and the filters must
    // match the rows actually delivered.
    const std::uint32_t source_width = source.width();
    const std::uint32_t source_height = source.height();
    if (source_width == 0 || source_height == 0) return fail("The image has no pixels");
    if (source_width == window.resized_width && source_height == window.resized_height)
        return copy_window(source, window, sink);

    // The filters are scaled by the full sizes but built only for the window, so a crop gets the
    // same weights as that part of the whole resized image.
    AxisFilter columns = make_lanczos_filter(source_width, window.resized_width, window.x, window.width);
    const AxisFilter rows = make_lanczos_filter(source_height, window.resized_height, window.y, window.height);
    // The vertical pass only works on the columns the horizontal pass reads.
    const SampleRange used_columns = source_range(columns);
    // The intermediate row starts at the first used column, so positions are rebased: if that is
    // column 100, a run starting at 120 now starts at 20.
    for (auto& first : columns.first) first -= used_columns.begin;
    const SampleRange used_rows = source_range(rows);

    const std::size_t column_offset = std::size_t{used_columns.begin} * RgbaImage::kBytesPerPixel;
    const std::size_t vertical_samples = std::size_t{used_columns.end - used_columns.begin} * RgbaImage::kBytesPerPixel;
    // Each slot takes a full decoded row, and the padding gives the vertical kernel room to read
    // past its end.
    const std::size_t ring_stride = std::size_t{source_width} * RgbaImage::kBytesPerPixel + kernels::kRowPadding;
    const std::uint32_t ring_size = ring_rows(rows);
    std::vector<std::uint8_t> ring(ring_stride * ring_size);
    std::vector<std::int16_t> intermediate(vertical_samples + kernels::kRowPadding);
    std::vector<std::uint8_t> output(std::size_t{window.width} * RgbaImage::kBytesPerPixel + kernels::kRowPadding);
    std::vector<const std::uint8_t*> run;

    // Modulo placement is enough because the rows still needed never span more than `ring_size`,
    // so a new row only overwrites one that no later run uses.
    auto slot = [&](std::uint32_t source_row) { return ring.data() + (source_row % ring_size) * ring_stride; };

    if (auto status = source.skip_rows(used_rows.begin); !status) return status;
    std::uint32_t next_row = used_rows.begin;
    for (std::uint32_t y = 0; y < window.height; ++y) {
        const std::uint32_t first = rows.first[y];
        const std::uint32_t taps = rows.taps[y];
        // `next_row` only moves forward. When enlarging, successive output rows often share a run
        // and nothing is read here.
        for (; next_row < first + taps; ++next_row)
            if (auto status = source.read_row(slot(next_row)); !status) return status;

        run.clear();
        // Pointers are gathered anew for each output row, as a run may wrap around the end of the
        // ring.
        for (std::uint32_t k = 0; k < taps; ++k) run.push_back(slot(first + k) + column_offset);
        kernels::vertical_pass(run.data(), rows.weights.data() + rows.weight_offset[y], taps, vertical_samples,
                               intermediate.data());
        kernels::horizontal_pass(intermediate.data(), window.width, columns.first.data(), columns.taps.data(),
                                 columns.weight_offset.data(), columns.weights.data(), output.data());
        sink.put_row(y, output.data());
    }
    return {};
}

}  // namespace orvel::media
