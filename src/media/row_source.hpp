#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/image.hpp"
#include "media/orientation.hpp"
#include "util/error.hpp"

namespace orvel::media {

// A picture handed out one RGBA row at a time, top to bottom. Decoders that
// can stream implement it so the scaler never needs the whole decoded source;
// the rest decode fully and are read through `ImageRowSource`.
class RowSource {
public:
    virtual ~RowSource() = default;

    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // How the stored rows are to be turned to show the picture upright, as
    // the file says (EXIF); width() and height() are the stored ones.
    virtual Orientation orientation() const { return Orientation::Normal; }

    // Asks for a cheaper, smaller decode that is still at least
    // min_width x min_height. Only meaningful before the first row is read;
    // width() and height() report the result. Most sources ignore it.
    virtual void reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) {
        (void)min_width;
        (void)min_height;
    }

    // Writes the next row, width() * 4 bytes, to `row`.
    virtual Status read_row(std::uint8_t* row) = 0;

    // Passes over `count` rows. Sources whose format allows it skip the work
    // of producing pixels nobody looks at.
    virtual Status skip_rows(std::uint32_t count);
};

// Reads rows out of an image that is already decoded; borrows the image.
class ImageRowSource final : public RowSource {
public:
    explicit ImageRowSource(const RgbaImage& image) : image_(image) {}

    std::uint32_t width() const override { return image_.width; }
    std::uint32_t height() const override { return image_.height; }

    Status read_row(std::uint8_t* row) override {
        if (next_ >= image_.height) return fail("Read past the last row of the image");
        std::memcpy(row, image_.row(next_++), image_.row_bytes());
        return {};
    }

    Status skip_rows(std::uint32_t count) override {
        next_ += count;
        return {};
    }

private:
    const RgbaImage& image_;
    std::uint32_t next_ = 0;
};

// Owns a decoded image and reads rows out of it.
class OwnedImageRowSource final : public RowSource {
public:
    explicit OwnedImageRowSource(RgbaImage image, Orientation orientation = Orientation::Normal)
        : image_(std::move(image)), rows_(image_), orientation_(orientation) {}

    std::uint32_t width() const override { return image_.width; }
    std::uint32_t height() const override { return image_.height; }
    Orientation orientation() const override { return orientation_; }
    Status read_row(std::uint8_t* row) override { return rows_.read_row(row); }
    Status skip_rows(std::uint32_t count) override { return rows_.skip_rows(count); }

private:
    RgbaImage image_;
    ImageRowSource rows_;
    Orientation orientation_;
};

// Another source's rows averaged over square blocks of k x k pixels, so
// that a picture many times larger than its scaled size reaches the
// resampler at a few times that size: the resampler then holds a few short
// rows instead of hundreds of long ones, and does a fraction of the work.
// The source's own cheaper decode (a JPEG's scaled IDCT) is asked for
// first; the blocks make up the rest, always leaving at least twice the
// pixels asked for, so that the resampler's filter still shapes the look.
// Averages are weighted by alpha, so transparent pixels lend no colour.
class BinnedRowSource final : public RowSource {
public:
    explicit BinnedRowSource(RowSource& inner) : inner_(inner) {}

    std::uint32_t width() const override { return (inner_.width() + factor_ - 1) / factor_; }
    std::uint32_t height() const override { return (inner_.height() + factor_ - 1) / factor_; }
    void reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) override;
    Status read_row(std::uint8_t* row) override;
    Status skip_rows(std::uint32_t count) override;

    std::uint32_t factor() const { return factor_; }

private:
    RowSource& inner_;
    std::uint32_t factor_ = 1;
    std::uint32_t inner_rows_read_ = 0;
    std::vector<std::uint8_t> inner_row_;
    // Per output pixel: the sums of colour times alpha, and of alpha.
    std::vector<std::uint64_t> sums_;
};

// Another source's rows, given up between rows once `cancelled` (when
// given) turns true or `deadline` passes; before the first row it checks
// that the source, as reduced by then, is within the streamed bounds. What a
// streamed decode may cost is bounded here, whatever the header claims.
class GuardedRowSource final : public RowSource {
public:
    GuardedRowSource(RowSource& inner, const std::atomic<bool>* cancelled,
                     std::chrono::steady_clock::time_point deadline)
        : inner_(inner), cancelled_(cancelled), deadline_(deadline) {}

    std::uint32_t width() const override { return inner_.width(); }
    std::uint32_t height() const override { return inner_.height(); }
    void reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) override {
        inner_.reduce_to_at_least(min_width, min_height);
    }
    Status read_row(std::uint8_t* row) override;
    Status skip_rows(std::uint32_t count) override;

private:
    Status check();

    RowSource& inner_;
    const std::atomic<bool>* cancelled_;
    std::chrono::steady_clock::time_point deadline_;
    bool size_checked_ = false;
};

}  // namespace orvel::media
