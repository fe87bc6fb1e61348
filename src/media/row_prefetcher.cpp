/*
 * Decodes rows into a ring of slots on a worker thread while the consumer takes them out in the
 * same order. Both sides share two counters, an error and a stop flag under one mutex, and a
 * single condition variable wakes whichever side is waiting. PrefetchedRowSource puts this behind
 * the row source interface: it collects skips until the first read, when start() chooses between
 * direct reads and the prefetcher. Once a worker runs, it alone reads rows from the inner source.
 */
#include "media/row_prefetcher.hpp"

#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "media/decode_limits.hpp"

namespace orvel::media {

RowPrefetcher::RowPrefetcher(std::size_t row_bytes, std::uint32_t rows, Producer produce)
    : row_bytes_(row_bytes), rows_(rows), produce_(std::move(produce)), ring_(row_bytes * kRingRows) {
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // next() produces each row itself.
    }
}

RowPrefetcher::~RowPrefetcher() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void RowPrefetcher::run() {
    for (std::uint32_t row = 0; row < rows_; ++row) {
        {
            // Row 16 reuses the slot of row 0, so it waits until 16 < consumed_ + 15, that is
            // until consumed_ is 2 and the caller has given up row 0.
            std::unique_lock lock(mutex_);
            // The row handed out last stays in use until next() is called
            // again, so one slot is always left alone.
            changed_.wait(lock, [&] { return stopping_ || row < consumed_ + kRingRows - 1; });
            if (stopping_) return;
        }
        // Decoding runs without the mutex, so next() can hand out finished rows meanwhile. The
        // consumer does not touch this slot until produced_ counts it.
        Status status;
        try {
            status = produce_(slot(row));
        } catch (const std::exception&) {
            status = fail("Out of memory");
        }
        {
            std::lock_guard lock(mutex_);
            if (status)
                ++produced_;
            else
                error_ = std::move(status.error());
        }
        changed_.notify_all();
        if (!status) return;
    }
}

Result<const std::uint8_t*> RowPrefetcher::next() {
    if (consumed_ >= rows_) return fail("Read past the last row of the image");
    if (!worker_.joinable()) {
        std::uint8_t* row = slot(consumed_);
        if (auto status = produce_(row); !status) return std::unexpected(std::move(status.error()));
        ++consumed_;
        return row;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return produced_ > consumed_ || error_; });
    // Rows finished before a failure are handed out first. The error is copied, not moved, so
    // later calls fail with it again.
    if (produced_ == consumed_) return std::unexpected(*error_);
    const std::uint8_t* row = slot(consumed_++);
    lock.unlock();
    // Advancing consumed_ has freed the slot of the row handed out before this one, which the
    // worker may be waiting for.
    changed_.notify_all();
    return row;
}

void PrefetchedRowSource::reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) {
    // After the start a new size would no longer match the row length the ring was made for.
    if (!started_) inner_->reduce_to_at_least(min_width, min_height);
}

Status PrefetchedRowSource::start() {
    started_ = true;
    // A decode reduced below the size where a thread pays reads its rows
    // here (a photo for a small screen, decoded at an eighth of its size).
    if (std::uint64_t{inner_->width()} * inner_->height() < kBackgroundDecodePixels)
        return inner_->skip_rows(std::exchange(skip_first_, 0));
    // Clamped so the row count below cannot wrap. If every row is skipped, the count is zero and
    // the first read fails as past the end.
    const std::uint32_t skip = std::min(skip_first_, inner_->height());
    // prefetcher_ is declared after inner_ and so destroyed first, which joins the worker before
    // the source it reads is gone.
    prefetcher_ = std::make_unique<RowPrefetcher>(std::size_t{inner_->width()} * RgbaImage::kBytesPerPixel,
                                                  inner_->height() - skip,
                                                  [this, skip, skipped = false](std::uint8_t* row) mutable -> Status {
                                                      if (!skipped) {
                                                          skipped = true;
                                                          if (auto status = inner_->skip_rows(skip); !status)
                                                              return status;
                                                      }
                                                      return inner_->read_row(row);
                                                  });
    return {};
}

Status PrefetchedRowSource::read_row(std::uint8_t* row) {
    if (!started_)
        if (auto started = start(); !started) return started;
    if (!prefetcher_) return inner_->read_row(row);
    auto next = prefetcher_->next();
    if (!next) return std::unexpected(std::move(next.error()));
    std::memcpy(row, *next, std::size_t{inner_->width()} * RgbaImage::kBytesPerPixel);
    return {};
}

Status PrefetchedRowSource::skip_rows(std::uint32_t count) {
    if (!started_) {
        skip_first_ += count;
        return {};
    }
    if (!prefetcher_) return inner_->skip_rows(count);
    // These rows are still decoded in full, then dropped.
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto next = prefetcher_->next(); !next) return std::unexpected(std::move(next.error()));
    return {};
}

}  // namespace orvel::media
