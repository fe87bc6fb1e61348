#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/row_source.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Runs a row producer on a worker thread a few rows ahead of its consumer, so
// decoding overlaps the work done on the rows (the machine this runs on has
// few cores, and a decoder and the resampler are each single-threaded). The
// producer is called only on the worker, with a buffer of row_bytes, once per
// row, in order; it stops at the first failure. Should no thread be
// available, rows are produced on the caller's thread instead.
class RowPrefetcher {
public:
    using Producer = std::function<Status(std::uint8_t* row)>;

    RowPrefetcher(std::size_t row_bytes, std::uint32_t rows, Producer produce);
    // Stops the worker after the row it is producing and waits for it.
    ~RowPrefetcher();
    RowPrefetcher(const RowPrefetcher&) = delete;
    RowPrefetcher& operator=(const RowPrefetcher&) = delete;

    // The next row, valid until the following call; fails with the
    // producer's error once it reaches the row that failed.
    Result<const std::uint8_t*> next();

private:
    static constexpr std::uint32_t kRingRows = 16;

    void run();
    std::uint8_t* slot(std::uint32_t row) { return ring_.data() + (row % kRingRows) * row_bytes_; }

    std::size_t row_bytes_;
    std::uint32_t rows_;
    Producer produce_;
    std::vector<std::uint8_t> ring_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t produced_ = 0;
    std::uint32_t consumed_ = 0;
    std::optional<Error> error_;  // the failure of row `produced_`
    bool stopping_ = false;
    std::thread worker_;
};

// Decodes another source's rows on a worker thread. Rows skipped before the
// first read are skipped by the worker, so a decoder's cheap skipping still
// applies; a reduction request is passed on until decoding starts. A source
// reduced below kBackgroundDecodePixels by then is read on the caller's
// thread.
class PrefetchedRowSource final : public RowSource {
public:
    explicit PrefetchedRowSource(std::unique_ptr<RowSource> inner) : inner_(std::move(inner)) {}

    std::uint32_t width() const override { return inner_->width(); }
    std::uint32_t height() const override { return inner_->height(); }
    Orientation orientation() const override { return inner_->orientation(); }
    void reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) override;
    Status read_row(std::uint8_t* row) override;
    Status skip_rows(std::uint32_t count) override;

private:
    Status start();

    std::unique_ptr<RowSource> inner_;
    bool started_ = false;
    std::uint32_t skip_first_ = 0;
    std::unique_ptr<RowPrefetcher> prefetcher_;
};

}  // namespace orvel::media
