#pragma once

#include <cstdint>
#include <cstring>

#include "media/image.hpp"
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
    explicit OwnedImageRowSource(RgbaImage image) : image_(std::move(image)), rows_(image_) {}

    std::uint32_t width() const override { return image_.width; }
    std::uint32_t height() const override { return image_.height; }
    Status read_row(std::uint8_t* row) override { return rows_.read_row(row); }
    Status skip_rows(std::uint32_t count) override { return rows_.skip_rows(count); }

private:
    RgbaImage image_;
    ImageRowSource rows_;
};

}  // namespace orvel::media
