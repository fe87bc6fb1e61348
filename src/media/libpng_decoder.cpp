#include "media/libpng_decoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "media/decode_limits.hpp"
#include "media/png_format.hpp"
#include "media/row_prefetcher.hpp"

namespace orvel::media {
namespace {

// libpng reports errors by longjmp. The jump lands in one of the small
// guarded_* functions below, whose frames hold nothing with a destructor, so
// no C++ object is ever skipped.

struct PngIo {
    ReplayStream* input = nullptr;
    char message[256] = {};
};

void read_png_data(png_structp png, png_bytep out, std::size_t length) {
    auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
    if (!io->input->read({out, length})) png_error(png, "Unexpected end of file");
}

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
    std::snprintf(io->message, sizeof io->message, "%s", message ? message : "unknown libpng error");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {
    // Warnings concern data libpng has already recovered from; the program
    // does not print on a library's behalf.
}

bool guarded_read_info(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    return true;
}

// Asks libpng for 8-bit RGBA whatever the file holds.
bool guarded_prepare_rgba(png_structp png, png_infop info, int* passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool guarded_read_row(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool guarded_read_image(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

class LibpngReader {
public:
    explicit LibpngReader(std::unique_ptr<ReplayStream> input) : input_(std::move(input)) {
        io_.input = input_.get();
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io_, on_png_error, on_png_warning);
        if (png_) info_ = png_create_info_struct(png_);
        if (png_ && info_) {
            png_set_read_fn(png_, &io_, read_png_data);
            // Dimensions are only bounded by the decode size limit.
            png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
            // Skip every ancillary chunk but tRNS unread: none of them changes
            // the pixels produced here, and libpng allocates a text chunk's
            // declared length before reading a byte of it, even past its own
            // size cap, so a file of a few bytes could make it take 2 GiB.
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
            // But for eXIf, which says how the picture is turned.
            static const png_byte kExif[] = "eXIf";
            png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_AS_DEFAULT, kExif, 1);
        }
    }
    ~LibpngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
    LibpngReader(const LibpngReader&) = delete;
    LibpngReader& operator=(const LibpngReader&) = delete;

    // Reads the header and sets up the RGBA conversion.
    Status start() {
        if (!png_ || !info_) return png_failure("out of memory");
        if (!guarded_read_info(png_, info_)) return png_failure(io_.message);
        width_ = png_get_image_width(png_, info_);
        height_ = png_get_image_height(png_, info_);
        if (!guarded_prepare_rgba(png_, info_, &passes_)) return png_failure(io_.message);
        if (png_get_rowbytes(png_, info_) != std::size_t{width_} * RgbaImage::kBytesPerPixel)
            return png_failure("unexpected row layout after conversion");
        return {};
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool interlaced() const { return passes_ > 1; }

    Orientation orientation() const {
        png_uint_32 size = 0;
        png_bytep exif = nullptr;
        if (png_get_eXIf_1(png_, info_, &size, &exif) == 0 || exif == nullptr) return Orientation::Normal;
        return png_orientation({exif, size});
    }

    Status read_row(std::uint8_t* row) {
        if (!guarded_read_row(png_, row)) return png_failure(io_.message);
        return {};
    }

    // Holds the whole picture: bounded by the declared size. Rows read one
    // by one are bounded where they are consumed.
    Result<RgbaImage> read_image() {
        if (auto status = check_decode_size(width_, height_); !status) return std::unexpected(status.error());
        RgbaImage image{width_, height_, std::vector<std::uint8_t>(*rgba_byte_size(width_, height_))};
        std::vector<png_bytep> rows(height_);
        for (std::uint32_t y = 0; y < height_; ++y) rows[y] = image.row(y);
        if (!guarded_read_image(png_, rows.data())) return png_failure(io_.message);
        return image;
    }

private:
    std::unique_ptr<ReplayStream> input_;
    PngIo io_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    int passes_ = 1;
};

class LibpngRowSource final : public RowSource {
public:
    explicit LibpngRowSource(std::unique_ptr<LibpngReader> reader) : reader_(std::move(reader)) {}

    std::uint32_t width() const override { return reader_->width(); }
    std::uint32_t height() const override { return reader_->height(); }
    Orientation orientation() const override { return reader_->orientation(); }
    Status read_row(std::uint8_t* row) override { return reader_->read_row(row); }

private:
    std::unique_ptr<LibpngReader> reader_;
};

}  // namespace

Result<std::unique_ptr<RowSource>> open_with_libpng(std::unique_ptr<ReplayStream> input, bool background) {
    auto reader = std::make_unique<LibpngReader>(std::move(input));
    if (auto status = reader->start(); !status) return std::unexpected(status.error());
    // Interlaced rows only come out complete after the last pass, so those
    // images are decoded whole.
    if (reader->interlaced()) {
        auto image = reader->read_image();
        if (!image) return std::unexpected(image.error());
        return std::make_unique<OwnedImageRowSource>(std::move(*image), reader->orientation());
    }
    if (auto status = check_streamed_size(reader->width(), reader->height()); !status)
        return std::unexpected(status.error());
    const std::uint64_t pixels = std::uint64_t{reader->width()} * reader->height();
    std::unique_ptr<RowSource> source = std::make_unique<LibpngRowSource>(std::move(reader));
    if (background && pixels >= kBackgroundDecodePixels)
        source = std::make_unique<PrefetchedRowSource>(std::move(source));
    return source;
}

namespace detail {

Result<RgbaImage> decode_png_with_libpng(std::span<const std::uint8_t> bytes) {
    MemoryStream stream(bytes);
    LibpngReader reader(std::make_unique<ReplayStream>(std::vector<std::uint8_t>{}, stream));
    if (auto status = reader.start(); !status) return std::unexpected(status.error());
    return reader.read_image();
}

}  // namespace detail
}  // namespace orvel::media
