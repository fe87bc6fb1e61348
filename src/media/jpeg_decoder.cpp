#include "media/jpeg_decoder.hpp"

#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "media/decode_limits.hpp"
#include "media/exif.hpp"
#include "media/row_prefetcher.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::jpeg_decoder"};

// libjpeg reports errors by calling error_exit, which must not return. Ours
// longjmps back into guarded(), a frame that holds nothing with a destructor;
// libjpeg's own frames are C. The decompressor is then only destroyed.
struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    info->err->format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void on_jpeg_message(j_common_ptr info, int level) {
    // A missing end of data would otherwise be padded with grey and pass as a
    // picture; a half-downloaded file must fail instead. Other warnings
    // (stray bytes between markers and the like) are recovered from silently.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) on_jpeg_error(info);
}

template <class Action>
[[gnu::noinline]] bool guarded(JpegErrors& errors, Action&& action) {
    if (setjmp(errors.jump)) return false;
    action();
    return true;
}

// Feeds libjpeg from a ByteStream. Running out of data, or failing to read,
// raises libjpeg's end-of-file warning, which on_jpeg_message turns into an
// error.
struct StreamSource {
    jpeg_source_mgr manager{};
    ByteStream* stream = nullptr;
};

constexpr std::size_t kJpegReadPiece = 64 * 1024;

void init_stream_source(j_decompress_ptr) {}
void term_stream_source(j_decompress_ptr) {}

boolean fill_from_stream(j_decompress_ptr info) {
    auto* source = reinterpret_cast<StreamSource*>(info->src);
    auto piece = source->stream->next(kJpegReadPiece);
    if (!piece || piece->empty()) {
        WARNMS(info, JWRN_JPEG_EOF);
        // Only reached should the warning be tolerated: end the data as
        // libjpeg's own sources do.
        static const JOCTET kEndOfImage[] = {0xff, JPEG_EOI};
        source->manager.next_input_byte = kEndOfImage;
        source->manager.bytes_in_buffer = 2;
        return TRUE;
    }
    source->manager.next_input_byte = piece->data();
    source->manager.bytes_in_buffer = piece->size();
    return TRUE;
}

void skip_in_stream(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<StreamSource*>(info->src);
    while (count > static_cast<long>(source->manager.bytes_in_buffer)) {
        count -= static_cast<long>(source->manager.bytes_in_buffer);
        fill_from_stream(info);
    }
    if (count > 0) {
        source->manager.next_input_byte += count;
        source->manager.bytes_in_buffer -= static_cast<std::size_t>(count);
    }
}

std::uint8_t cmyk_channel(unsigned colour, unsigned black) {
    return static_cast<std::uint8_t>((colour * black + 127) / 255);
}

class JpegRowSource final : public RowSource {
public:
    explicit JpegRowSource(ByteStream& stream) {
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = on_jpeg_error;
        errors_.manager.emit_message = on_jpeg_message;
        source_.stream = &stream;
        source_.manager.init_source = init_stream_source;
        source_.manager.fill_input_buffer = fill_from_stream;
        source_.manager.skip_input_data = skip_in_stream;
        source_.manager.resync_to_restart = jpeg_resync_to_restart;
        source_.manager.term_source = term_stream_source;
    }

    ~JpegRowSource() override {
        if (created_) jpeg_destroy_decompress(&info_);
    }

    JpegRowSource(const JpegRowSource&) = delete;
    JpegRowSource& operator=(const JpegRowSource&) = delete;

    Status open() {
        const bool ok = guarded(errors_, [&] {
            jpeg_create_decompress(&info_);
            created_ = true;
            info_.mem->max_memory_to_use = static_cast<long>(decode_limits().held_bytes);
            info_.src = &source_.manager;
            // APP1 holds EXIF, and with it how the camera was held.
            jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xffff);
            if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK) ERREXIT(&info_, JERR_NO_IMAGE);
        });
        if (!ok) return failure();
        orientation_ = exif_orientation();
        // A baseline JPEG decodes one row of blocks at a time; one in several
        // scans keeps every coefficient of the picture until the last, so it
        // is bounded like a picture held whole.
        if (jpeg_has_multiple_scans(&info_))
            if (auto status = check_decode_size(info_.image_width, info_.image_height); !status) return status;

        cmyk_ = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
        // Adobe writes CMYK inverted (0 is full ink); that is nearly every
        // CMYK JPEG in the wild.
        inverted_cmyk_ = cmyk_ && info_.saw_Adobe_marker;
        info_.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_RGBA;
        if (!guarded(errors_, [&] { jpeg_calc_output_dimensions(&info_); })) return failure();
        return {};
    }

    std::uint32_t width() const override { return info_.output_width; }
    std::uint32_t height() const override { return info_.output_height; }
    Orientation orientation() const override { return orientation_; }

    // Picks the smallest scale M/8 whose output still covers the minimum.
    void reduce_to_at_least(std::uint32_t min_width, std::uint32_t min_height) override {
        if (started_) return;
        for (unsigned eighths = 1; eighths < 8; ++eighths) {
            const std::uint64_t width = (std::uint64_t{info_.image_width} * eighths + 7) / 8;
            const std::uint64_t height = (std::uint64_t{info_.image_height} * eighths + 7) / 8;
            if (width < min_width || height < min_height) continue;
            info_.scale_num = eighths;
            info_.scale_denom = 8;
            // A failure here leaves the full-size settings in place.
            if (!guarded(errors_, [&] { jpeg_calc_output_dimensions(&info_); })) {
                info_.scale_num = info_.scale_denom = 1;
                guarded(errors_, [&] { jpeg_calc_output_dimensions(&info_); });
            }
            return;
        }
    }

    Status read_row(std::uint8_t* row) override {
        if (auto status = start(); !status) return status;
        if (info_.output_scanline >= info_.output_height)
            return fail("Invalid JPEG image: a row was asked for after the last one");
        JSAMPROW target = cmyk_ ? cmyk_row_.data() : row;
        if (!guarded(errors_, [&] { jpeg_read_scanlines(&info_, &target, 1); })) return failure();
        if (cmyk_) convert_cmyk(row);
        return {};
    }

    Status skip_rows(std::uint32_t count) override {
        if (count == 0) return {};
        if (auto status = start(); !status) return status;
        if (!guarded(errors_, [&] { jpeg_skip_scanlines(&info_, count); })) return failure();
        return {};
    }

private:
    Status start() {
        if (started_) return {};
        if (cmyk_) cmyk_row_.resize(std::size_t{info_.output_width} * 4);
        if (!guarded(errors_, [&] { jpeg_start_decompress(&info_); })) return failure();
        started_ = true;
        return {};
    }

    void convert_cmyk(std::uint8_t* row) const {
        const std::uint8_t* in = cmyk_row_.data();
        for (std::uint32_t x = 0; x < info_.output_width; ++x, in += 4, row += 4) {
            const unsigned c = inverted_cmyk_ ? in[0] : 255u - in[0];
            const unsigned m = inverted_cmyk_ ? in[1] : 255u - in[1];
            const unsigned y = inverted_cmyk_ ? in[2] : 255u - in[2];
            const unsigned k = inverted_cmyk_ ? in[3] : 255u - in[3];
            row[0] = cmyk_channel(c, k);
            row[1] = cmyk_channel(m, k);
            row[2] = cmyk_channel(y, k);
            row[3] = 255;
        }
    }

    std::unexpected<Error> failure() const { return fail("Invalid JPEG image: {}", errors_.message); }

    // The first APP1 segment that is EXIF with an orientation decides; other
    // APP1 segments (XMP) and broken blocks only say why in a DEBUG line.
    Orientation exif_orientation() const {
        for (jpeg_saved_marker_ptr marker = info_.marker_list; marker; marker = marker->next) {
            if (marker->marker != JPEG_APP0 + 1) continue;
            const ExifOrientation read = read_exif_orientation({marker->data, marker->data_length});
            if (read.found) return read.orientation;
            kLog.debug("JPEG orientation not read: {}", read.reason);
        }
        return Orientation::Normal;
    }

    JpegErrors errors_;
    StreamSource source_;
    jpeg_decompress_struct info_{};
    bool created_ = false;
    bool started_ = false;
    bool cmyk_ = false;
    bool inverted_cmyk_ = false;
    Orientation orientation_ = Orientation::Normal;
    std::vector<std::uint8_t> cmyk_row_;
};

}  // namespace

Result<std::unique_ptr<RowSource>> open_jpeg(ByteStream& stream, bool background) {
    auto jpeg = std::make_unique<JpegRowSource>(stream);
    if (auto status = jpeg->open(); !status) return std::unexpected(status.error());
    const std::uint64_t pixels = std::uint64_t{jpeg->width()} * jpeg->height();
    std::unique_ptr<RowSource> source = std::move(jpeg);
    if (background && pixels >= kBackgroundDecodePixels)
        source = std::make_unique<PrefetchedRowSource>(std::move(source));
    return source;
}

}  // namespace orvel::media
