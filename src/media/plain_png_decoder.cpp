#include "media/plain_png_decoder.hpp"

#include <algorithm>
#include <cstring>

#include <libdeflate.h>
#include <zlib.h>

#include "media/decode_limits.hpp"
#include "media/png_format.hpp"
#include "media/row_prefetcher.hpp"

// The fast reader, for non-interlaced 8-bit grey, grey+alpha, RGB and RGBA
// without a transparency chunk: the common photographic case. libpng's
// scalar unfiltering costs as much as inflating; here zlib inflates (on a
// worker thread for big images) while the caller's thread undoes the filters.
// Inflating the whole image at once with libdeflate is faster in isolation,
// but the buffer for all of it costs more in page faults than it saves.

namespace orvel::media {
namespace {

enum : std::uint8_t { kGrey = 0, kRgb = 2, kGreyAlpha = 4, kRgba = 6 };

std::uint32_t read_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct InflaterDeleter {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};

// Produces the filtered rows (filter byte first) by inflating the image data
// chunk by chunk as it streams in, checking each chunk's CRC as libpng does.
// zlib is asked for a batch of rows at a time, which it inflates noticeably
// faster than row by row; a failure still surfaces only at the first row it
// actually spoils.
class IdatInflater {
public:
    static Result<std::unique_ptr<IdatInflater>> open(ByteStream& stream, std::uint32_t first_length,
                                                      std::size_t stride, std::uint32_t rows) {
        auto inflater = std::unique_ptr<IdatInflater>(new IdatInflater(stream, first_length, stride, rows));
        auto* z = new z_stream{};
        if (inflateInit(z) != Z_OK) {
            delete z;
            return png_failure("cannot start zlib");
        }
        inflater->z_.reset(z);
        return inflater;
    }

    Status inflate_row(std::uint8_t* row) {
        if (next_in_batch_ == rows_in_batch_) {
            if (failure_) return std::unexpected(*failure_);
            inflate_batch();
            if (rows_in_batch_ == 0) return std::unexpected(*failure_);
        }
        std::memcpy(row, batch_.data() + next_in_batch_ * stride_, stride_);
        ++next_in_batch_;
        return {};
    }

private:
    static constexpr std::uint32_t kBatchRows = 16;

    IdatInflater(ByteStream& stream, std::uint32_t first_length, std::size_t stride, std::uint32_t rows)
        : stream_(stream),
          chunk_left_(first_length),
          crc_(libdeflate_crc32(0, "IDAT", 4)),
          stride_(stride),
          rows_left_(rows),
          batch_(stride * std::min(kBatchRows, rows)) {}

    void inflate_batch() {
        const std::uint32_t wanted = std::min(kBatchRows, rows_left_);
        z_stream& z = *z_;
        z.next_out = batch_.data();
        z.avail_out = static_cast<uInt>(stride_ * wanted);
        Status status;
        while (z.avail_out > 0 && status) {
            if (z.avail_in == 0) {
                status = feed();
                continue;
            }
            const int result = inflate(&z, Z_SYNC_FLUSH);
            if (result == Z_STREAM_END && z.avail_out > 0) status = png_failure("Not enough image data");
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                status = png_failure(z.msg ? z.msg : "corrupt compressed data");
        }
        if (!status) failure_ = std::move(status.error());
        rows_in_batch_ = static_cast<std::uint32_t>((stride_ * wanted - z.avail_out) / stride_);
        next_in_batch_ = 0;
        rows_left_ -= rows_in_batch_;
    }

    // Gives zlib the next piece of image data, moving on to the next IDAT
    // chunk when one is used up.
    Status feed() {
        while (chunk_left_ == 0) {
            if (auto status = next_chunk(); !status) return status;
        }
        auto piece = stream_.next(std::min<std::size_t>(chunk_left_, 1 << 20));
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (piece->empty()) return png_failure("Unexpected end of file");
        crc_ = libdeflate_crc32(crc_, piece->data(), piece->size());
        chunk_left_ -= static_cast<std::uint32_t>(piece->size());
        z_->next_in = const_cast<Bytef*>(piece->data());
        z_->avail_in = static_cast<uInt>(piece->size());
        return {};
    }

    Status next_chunk() {
        std::array<std::uint8_t, 12> framing{};  // CRC of this chunk, header of the next
        auto copied = stream_.read(framing);
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (*copied < 4) return png_failure("Unexpected end of file");
        if (read_be32(framing.data()) != crc_) return png_failure("IDAT: CRC error");
        if (*copied < 12 || std::memcmp(framing.data() + 8, "IDAT", 4) != 0)
            return png_failure("Not enough image data");
        chunk_left_ = read_be32(framing.data() + 4);
        if (chunk_left_ > 0x7fffffff) return png_failure("IDAT: chunk length exceeds the limit");
        crc_ = libdeflate_crc32(0, "IDAT", 4);
        return {};
    }

    ByteStream& stream_;
    std::uint32_t chunk_left_;
    std::uint32_t crc_;
    std::size_t stride_;
    std::uint32_t rows_left_;
    std::vector<std::uint8_t> batch_;
    std::uint32_t rows_in_batch_ = 0;
    std::uint32_t next_in_batch_ = 0;
    std::optional<Error> failure_;  // what stopped the last batch short
    std::unique_ptr<z_stream, InflaterDeleter> z_;
};

// Undoing the filters writes into a separate row: writing in place would
// make the next pixel's load wait on the store just made.
template <std::size_t Bpp>
void unfilter_sub(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    std::memcpy(out, in, Bpp);
    for (std::size_t i = Bpp; i < length; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - Bpp]);
}

void unfilter_up(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
}

template <std::size_t Bpp>
void unfilter_average(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev, std::size_t length) {
    for (std::size_t i = 0; i < Bpp; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
    for (std::size_t i = Bpp; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] + ((out[i - Bpp] + prev[i]) >> 1));
}

// Written without branches: on photographs the choice is unpredictable.
inline int paeth(int left, int up, int up_left) {
    const int distance_left = std::abs(up - up_left);
    const int distance_up = std::abs(left - up_left);
    const int distance_up_left = std::abs(left + up - 2 * up_left);
    const int up_or_up_left = distance_up <= distance_up_left ? up : up_left;
    return distance_left <= distance_up && distance_left <= distance_up_left ? left : up_or_up_left;
}

template <std::size_t Bpp>
void unfilter_paeth(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev, std::size_t length) {
    for (std::size_t i = 0; i < Bpp; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
    for (std::size_t i = Bpp; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(in[i] + paeth(out[i - Bpp], prev[i], prev[i - Bpp]));
}

template <std::size_t Bpp>
bool unfilter_row(std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* prev,
                  std::size_t length) {
    switch (filter) {
        case 0: std::memcpy(out, in, length); return true;
        case 1: unfilter_sub<Bpp>(in, out, length); return true;
        case 2: unfilter_up(in, out, prev, length); return true;
        case 3: unfilter_average<Bpp>(in, out, prev, length); return true;
        case 4: unfilter_paeth<Bpp>(in, out, prev, length); return true;
        default: return false;
    }
}

bool unfilter(std::uint32_t channels, std::uint8_t filter, const std::uint8_t* in, std::uint8_t* out,
              const std::uint8_t* prev, std::size_t length) {
    switch (channels) {
        case 1: return unfilter_row<1>(filter, in, out, prev, length);
        case 2: return unfilter_row<2>(filter, in, out, prev, length);
        case 3: return unfilter_row<3>(filter, in, out, prev, length);
        default: return unfilter_row<4>(filter, in, out, prev, length);
    }
}

void expand_to_rgba(std::uint8_t colour_type, const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    switch (colour_type) {
        case kGrey:
            for (std::uint32_t x = 0; x < width; ++x, out += 4) {
                out[0] = out[1] = out[2] = in[x];
                out[3] = 255;
            }
            break;
        case kGreyAlpha:
            for (std::uint32_t x = 0; x < width; ++x, out += 4, in += 2) {
                out[0] = out[1] = out[2] = in[0];
                out[3] = in[1];
            }
            break;
        case kRgb:
            for (std::uint32_t x = 0; x < width; ++x, out += 4, in += 3) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255;
            }
            break;
        default: std::memcpy(out, in, std::size_t{width} * 4); break;
    }
}

class PlainPngRowSource final : public RowSource {
public:
    PlainPngRowSource(const PlainPngHeader& header, std::unique_ptr<IdatInflater> inflater, bool background)
        : header_(header),
          length_(std::size_t{header.width} * header.channels),
          inflater_(std::move(inflater)),
          filtered_(length_ + 1),
          current_(length_),
          previous_(length_) {
        const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
        if (background && pixels >= kBackgroundDecodePixels)
            prefetcher_ = std::make_unique<RowPrefetcher>(
                length_ + 1, header.height, [this](std::uint8_t* row) { return inflater_->inflate_row(row); });
    }

    std::uint32_t width() const override { return header_.width; }
    std::uint32_t height() const override { return header_.height; }
    Orientation orientation() const override { return png_orientation(header_.exif); }

    Status read_row(std::uint8_t* row) override {
        if (auto status = next_unfiltered(); !status) return status;
        expand_to_rgba(header_.colour_type, previous_.data(), header_.width, row);
        return {};
    }

    // Every row feeds the filters of the next, so skipping still unfilters;
    // only the conversion is saved.
    Status skip_rows(std::uint32_t count) override {
        for (std::uint32_t i = 0; i < count; ++i)
            if (auto status = next_unfiltered(); !status) return status;
        return {};
    }

private:
    // Leaves the next unfiltered row in previous_.
    Status next_unfiltered() {
        if (next_row_ >= header_.height) return png_failure("read past the last row");
        const std::uint8_t* filtered = filtered_.data();
        if (prefetcher_) {
            auto row = prefetcher_->next();
            if (!row) return std::unexpected(std::move(row.error()));
            filtered = *row;
        } else if (auto status = inflater_->inflate_row(filtered_.data()); !status) {
            return status;
        }
        // Above the first row the filters see zeros.
        if (next_row_ == 0) std::ranges::fill(previous_, 0);
        if (!unfilter(header_.channels, filtered[0], filtered + 1, current_.data(), previous_.data(), length_))
            return png_failure("bad adaptive filter value");
        std::swap(current_, previous_);
        ++next_row_;
        return {};
    }

    PlainPngHeader header_;
    std::size_t length_;
    std::unique_ptr<IdatInflater> inflater_;
    std::vector<std::uint8_t> filtered_;
    std::vector<std::uint8_t> current_;
    std::vector<std::uint8_t> previous_;
    std::uint32_t next_row_ = 0;
    // Declared last: destroyed first, stopping the worker before the
    // inflater it uses goes away.
    std::unique_ptr<RowPrefetcher> prefetcher_;
};

}  // namespace

Result<std::optional<PlainPngHeader>> scan_plain_png(ByteStream& stream, std::vector<std::uint8_t>& consumed) {
    // Grows `consumed` only by the bytes that actually arrive: a chunk's
    // length is the file's claim, and a file of a few bytes may claim 2 GiB.
    auto take = [&](std::size_t count) -> Result<bool> {
        while (count > 0) {
            auto piece = stream.next(count);
            if (!piece) return std::unexpected(std::move(piece.error()));
            if (piece->empty()) return false;
            consumed.insert(consumed.end(), piece->begin(), piece->end());
            count -= piece->size();
        }
        return true;
    };
    auto crc_ok = [&](std::size_t chunk_start, std::uint32_t length) {
        const std::uint8_t* chunk = consumed.data() + chunk_start;
        return libdeflate_crc32(0, chunk + 4, std::size_t{length} + 4) == read_be32(chunk + 8 + length);
    };
    using Scan = std::optional<PlainPngHeader>;

    auto ok = take(8 + 25);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok || !std::equal(kPngSignature.begin(), kPngSignature.end(), consumed.begin())) return Scan{};
    const std::uint8_t* ihdr = consumed.data() + 8;
    if (read_be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0 || !crc_ok(8, 13)) return Scan{};
    PlainPngHeader header;
    header.width = read_be32(ihdr + 8);
    header.height = read_be32(ihdr + 12);
    const std::uint8_t depth = ihdr[16];
    header.colour_type = ihdr[17];
    const bool plain = ihdr[18] == 0 && ihdr[19] == 0 && ihdr[20] == 0;
    if (header.width == 0 || header.height == 0 || header.width > 0x7fffffff || header.height > 0x7fffffff ||
        depth != 8 || !plain)
        return Scan{};
    switch (header.colour_type) {
        case kGrey: header.channels = 1; break;
        case kGreyAlpha: header.channels = 2; break;
        case kRgb: header.channels = 3; break;
        case kRgba: header.channels = 4; break;
        default: return Scan{};
    }

    for (;;) {
        const std::size_t chunk_start = consumed.size();
        ok = take(8);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (!*ok) return Scan{};
        const std::uint32_t length = read_be32(consumed.data() + chunk_start);
        const std::uint8_t* type = consumed.data() + chunk_start + 4;
        if (length > 0x7fffffff) return Scan{};
        if (std::memcmp(type, "IDAT", 4) == 0) {
            header.first_idat_length = length;
            return Scan{header};
        }
        // Transparency needs libpng's expansion. Of the critical chunks only
        // a palette may come first (unused by these colour types, but its
        // CRC is checked); anything else is libpng's to judge.
        const bool critical = (type[0] & 0x20) == 0;
        const bool palette = std::memcmp(type, "PLTE", 4) == 0;
        if (std::memcmp(type, "tRNS", 4) == 0 || (critical && !palette)) return Scan{};
        ok = take(std::size_t{length} + 4);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (!*ok || (palette && !crc_ok(chunk_start, length))) return Scan{};
        if (std::memcmp(consumed.data() + chunk_start + 4, "eXIf", 4) == 0 && crc_ok(chunk_start, length))
            header.exif.assign(consumed.begin() + static_cast<std::ptrdiff_t>(chunk_start + 8),
                               consumed.begin() + static_cast<std::ptrdiff_t>(chunk_start + 8 + length));
    }
}

Result<std::unique_ptr<RowSource>> open_plain_png(const PlainPngHeader& header, ByteStream& stream, bool background) {
    const std::size_t stride = std::size_t{header.width} * header.channels + 1;
    auto inflater = IdatInflater::open(stream, header.first_idat_length, stride, header.height);
    if (!inflater) return std::unexpected(std::move(inflater.error()));
    return std::make_unique<PlainPngRowSource>(header, std::move(*inflater), background);
}

}  // namespace orvel::media
