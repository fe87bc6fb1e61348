/*
 * Wraps row sources in layers that keep the one-row-at-a-time contract. One layer averages blocks
 * of pixels into a smaller picture, the other checks limits before passing a read or skip down.
 * BinnedRowSource counts the inner rows it has used; that count cuts the last block short and
 * freezes the block size once reading has begun. A source with no skip of its own falls back on
 * reading rows into a scratch buffer.
 */
#include "media/row_source.hpp"

#include <algorithm>
#include <vector>

#include "media/decode_limits.hpp"

namespace orvel::media {

Status RowSource::skip_rows(std::uint32_t count) {
    std::vector<std::uint8_t> scratch(std::size_t{width()} * RgbaImage::kBytesPerPixel);
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto status = read_row(scratch.data()); !status) return status;
    return {};
}

void BinnedRowSource::reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) {
    inner_.reduce_to_at_least(min_width, min_height);
    if (min_width == 0 || min_height == 0 || inner_rows_read_ > 0) return;
    // The inner size is read after its own reduction, which may have changed it. For 8000x6000 and
    // a minimum of 1000x1000, across is 4 and down is 3, so blocks of 3 give 2667x2000. A quotient
    // of 0 becomes factor 1, which passes rows through.
    const std::uint64_t across = inner_.width() / (std::uint64_t{min_width} * 2);
    const std::uint64_t down = inner_.height() / (std::uint64_t{min_height} * 2);
    factor_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(across, down)));
}

Status BinnedRowSource::read_row(std::uint8_t* row) {
    if (factor_ == 1) {
        ++inner_rows_read_;
        return inner_.read_row(row);
    }
    const std::uint32_t inner_width = inner_.width();
    const std::uint32_t out_width = width();
    inner_row_.resize(std::size_t{inner_width} * RgbaImage::kBytesPerPixel);
    sums_.assign(std::size_t{out_width} * 4, 0);
    // The bottom block may be short: with 10 inner rows and a factor of 4, the third block has 2.
    // The inner min keeps the subtraction from wrapping.
    const std::uint32_t rows = std::min(factor_, inner_.height() - std::min(inner_.height(), inner_rows_read_));
    if (rows == 0) return fail("Read past the last row of the image");
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (auto status = inner_.read_row(inner_row_.data()); !status) return status;
        ++inner_rows_read_;
        const std::uint8_t* pixel = inner_row_.data();
        for (std::uint32_t x = 0; x < inner_width; ++x, pixel += 4) {
            std::uint64_t* sum = &sums_[std::size_t{x / factor_} * 4];
            const std::uint32_t alpha = pixel[3];
            sum[0] += std::uint64_t{pixel[0]} * alpha;
            sum[1] += std::uint64_t{pixel[1]} * alpha;
            sum[2] += std::uint64_t{pixel[2]} * alpha;
            sum[3] += alpha;
        }
    }
    for (std::uint32_t x = 0; x < out_width; ++x, row += 4) {
        const std::uint64_t* sum = &sums_[std::size_t{x} * 4];
        const std::uint32_t columns = std::min(factor_, inner_width - x * factor_);
        const std::uint64_t count = std::uint64_t{columns} * rows;
        // Colour is divided by the alpha sum, alpha by the pixel count, both rounded to nearest.
        // One opaque pixel of red 200 among three transparent ones gives red 200 and alpha (255 +
        // 2) / 4 = 64.
        for (int c = 0; c < 3; ++c)
            row[c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + sum[3] / 2) / sum[3]);
        row[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
    }
    return {};
}

Status BinnedRowSource::skip_rows(std::uint32_t count) {
    const std::uint64_t inner_count = std::uint64_t{count} * factor_;
    const std::uint32_t left = inner_.height() - std::min(inner_.height(), inner_rows_read_);
    // Skipping the short last block asks for a full factor of rows, so the count is limited to
    // what is left.
    const auto skipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(inner_count, left));
    inner_rows_read_ += skipped;
    return inner_.skip_rows(skipped);
}

Status GuardedRowSource::check() {
    if (cancelled_ && *cancelled_) return fail("Load cancelled");
    if (std::chrono::steady_clock::now() > deadline_)
        return fail("Decoding took longer than the {} s allowed", decode_limits().streamed_time.count());
    if (!size_checked_) {
        // Left until the first read or skip because a reduction may still shrink the source. The
        // flag is set only on success, so an oversized source is refused on each call.
        if (auto within = check_streamed_size(inner_.width(), inner_.height()); !within) return within;
        size_checked_ = true;
    }
    return {};
}

Status GuardedRowSource::read_row(std::uint8_t* row) {
    if (auto allowed = check(); !allowed) return allowed;
    return inner_.read_row(row);
}

Status GuardedRowSource::skip_rows(std::uint32_t count) {
    if (auto allowed = check(); !allowed) return allowed;
    return inner_.skip_rows(count);
}

}  // namespace orvel::media
