#include "media/loader.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "media/apng.hpp"
#include "media/byte_stream.hpp"
#include "media/decode_limits.hpp"
#include "media/gif_decoder.hpp"
#include "media/jpeg_decoder.hpp"
#include "media/png_decoder.hpp"
#include "media/row_source.hpp"
#include "media/scaler.hpp"
#include "media/webp_decoder.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace orvel::media {
namespace {

constexpr std::string_view kDecodeFailed = "Failed to decode image";
constexpr std::string_view kHintedDecodeFailed = "Failed to decode image with specified format";
constexpr std::size_t kSniffBytes = 12;

std::optional<FormatHint> sniff_format(std::span<const std::uint8_t> bytes) {
    auto starts_with = [&](std::string_view prefix, std::size_t at = 0) {
        return bytes.size() >= at + prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (starts_with("\x89PNG\r\n\x1a\n")) return FormatHint::Png;
    if (starts_with("\xff\xd8\xff")) return FormatHint::Jpeg;
    if (starts_with("GIF87a") || starts_with("GIF89a")) return FormatHint::Gif;
    if (starts_with("RIFF") && starts_with("WEBP", 8)) return FormatHint::WebP;
    if (starts_with("BM")) return FormatHint::Bmp;
    if (starts_with(std::string_view("II*\0", 4)) || starts_with(std::string_view("MM\0*", 4))) return FormatHint::Tiff;
    return std::nullopt;
}

// A decoder's product: a streaming source where the format allows it, else
// the whole image.
using Decoded = std::variant<RgbaImage, std::unique_ptr<RowSource>>;

template <class T>
Result<Decoded> as_decoded(Result<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return Decoded(std::move(*result));
}

// How far into a PNG the chunks before its image data are looked for.
constexpr std::size_t kApngProbeBytes = 64 * 1024;

// Big images are decoded on a worker thread while this one consumes the rows.
constexpr bool kBackgroundDecoding = true;

Result<Decoded> decode_as(FormatHint format, ByteStream& stream) {
    switch (format) {
        case FormatHint::Png: {
            auto animation_frame = apng_still_in_place_of_default(stream, kApngProbeBytes);
            if (!animation_frame) return std::unexpected(std::move(animation_frame.error()));
            if (*animation_frame) return Decoded(std::move(**animation_frame));
            return as_decoded(open_png(stream, kBackgroundDecoding));
        }
        case FormatHint::Jpeg: return as_decoded(open_jpeg(stream, kBackgroundDecoding));
        case FormatHint::Gif: return as_decoded(decode_gif_first_frame(stream));
        case FormatHint::WebP: {
            auto bytes = stream.rest();
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            auto image = decode_webp_first_frame(*bytes);
            if (!image) return std::unexpected(std::move(image.error()));
            // A picture to be turned goes the way of streamed ones, which
            // turn what they keep.
            if (const Orientation orientation = webp_orientation(*bytes); orientation != Orientation::Normal)
                return Decoded(std::make_unique<OwnedImageRowSource>(std::move(*image), orientation));
            return Decoded(std::move(*image));
        }
        case FormatHint::Bmp:
        case FormatHint::Tiff:
        case FormatHint::None: break;
    }
    return fail("Decoding {} images is not supported", to_string(format));
}

}  // namespace

// Must name exactly the formats decode_as has a decoder for: listings ask
// this, and a playlist entry it lets through that then fails to decode is
// what it exists to prevent.
bool ImageLoader::decodes(FormatHint format) {
    switch (format) {
        case FormatHint::Png:
        case FormatHint::Jpeg:
        case FormatHint::Gif:
        case FormatHint::WebP: return true;
        case FormatHint::Bmp:
        case FormatHint::Tiff:
        case FormatHint::None: return false;
    }
    return false;
}

namespace {

// Pages of a picture being read are faulted in this many bytes at a time,
// ahead of the rows: much cheaper than page by page, yet a picture whose
// data ends early never costs more than one step beyond what it held.
constexpr std::size_t kPrefaultStep = std::size_t{1} << 20;

// The image grows row by row as the rows decode, so data that ends at once
// (the usual damage: a partial download) costs no memory, however large the
// header claims the image to be.
Result<RgbaImage> read_all_rows(RowSource& source) {
    if (auto within = check_decode_size(source.width(), source.height()); !within)
        return std::unexpected(within.error());
    const auto bytes = rgba_byte_size(source.width(), source.height());
    if (!bytes) return fail("The image is too large");
    RgbaImage image{source.width(), source.height(), {}};
    image.pixels.reserve(*bytes);
    // Only once a row has decoded: most damaged files fail at once.
    std::size_t prefaulted = image.row_bytes();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (; y > 0 && prefaulted < image.pixels.size() + image.row_bytes(); prefaulted += kPrefaultStep)
            prefault_capacity(image.pixels, prefaulted, kPrefaultStep);
        image.pixels.resize(image.pixels.size() + image.row_bytes());
        if (auto status = source.read_row(image.row(y)); !status) return std::unexpected(status.error());
    }
    return image;
}

// What to do with the decoded picture: keep it whole, or scale it.
struct Scaling {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    config::ScaleMode mode = config::ScaleMode::Fill;
    const std::atomic<bool>* cancelled = nullptr;
    RowSink* rows = nullptr;  // when given, the rows go there as they are made
};

// Whether pictures are turned upright as their EXIF says.
enum class Turning { ByExif, AsStored };

Result<RgbaImage> scale_source(RowSource& source, const Scaling& scaling, Orientation orientation) {
    GuardedRowSource guarded(source, scaling.cancelled,
                             std::chrono::steady_clock::now() + decode_limits().streamed_time);
    if (scaling.rows == nullptr) return scale_rows(guarded, scaling.width, scaling.height, scaling.mode, orientation);
    auto streamed = scale_rows_into(guarded, scaling.width, scaling.height, scaling.mode, orientation, *scaling.rows);
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    return RgbaImage{};  // nothing collected: the rows went on as they were made
}

Result<RgbaImage> finish(Decoded decoded, const std::optional<Scaling>& scaling, Turning turning) {
    if (auto* image = std::get_if<RgbaImage>(&decoded)) {
        if (!scaling) return std::move(*image);
        ImageRowSource rows(*image);
        return scale_source(rows, *scaling, Orientation::Normal);
    }
    RowSource& source = *std::get<std::unique_ptr<RowSource>>(decoded);
    const Orientation orientation = turning == Turning::ByExif ? source.orientation() : Orientation::Normal;
    if (scaling) return scale_source(source, *scaling, orientation);
    auto image = read_all_rows(source);
    if (!image || orientation == Orientation::Normal) return image;
    return oriented(std::move(*image), orientation);
}

// A file's failure names the file: the message is all some callers show.
Result<RgbaImage> decode(ByteStream& stream, FormatHint hint, const std::optional<Scaling>& scaling, Turning turning,
                         const std::filesystem::path* file = nullptr) {
    std::string context(hint == FormatHint::None ? kDecodeFailed : kHintedDecodeFailed);
    if (file != nullptr) context = fmt::format("{}: {}", context, file->string());
    auto failed = [&](Error error) { return std::unexpected(std::move(error).context(context)); };
    try {
        FormatHint format = hint;
        if (format == FormatHint::None) {
            auto head = stream.peek(kSniffBytes);
            if (!head) return failed(std::move(head.error()));
            const auto sniffed = sniff_format(*head);
            if (!sniffed) return failed(Error("The image format could not be determined"));
            format = *sniffed;
        }
        auto decoded = decode_as(format, stream);
        if (!decoded) return failed(std::move(decoded.error()));
        auto image = finish(std::move(*decoded), scaling, turning);
        if (!image) return failed(std::move(image.error()));
        return image;
    } catch (const std::bad_alloc&) {
        return failed(Error("Out of memory"));
    } catch (const std::length_error&) {
        return failed(Error("Out of memory"));
    }
}

// Files are decoded as they are read. A read that fails halfway surfaces in
// the decoder as missing data, but is reported as what it is.
Result<RgbaImage> load_file_as(const std::filesystem::path& path, const std::optional<Scaling>& scaling,
                               Turning turning) {
    const std::string context = fmt::format("Failed to read file: {}", path.string());
    auto read_failed = [&](Error cause) { return std::unexpected(std::move(cause).context(context)); };
    auto opened = util::open_regular_file(path, context);
    if (!opened) return forward_error(opened);
    Result<std::unique_ptr<FileStream>> file = [&]() -> Result<std::unique_ptr<FileStream>> {
        try {
            return FileStream::open(std::move(*opened));
        } catch (const std::bad_alloc&) {
            return fail("Out of memory");
        }
    }();
    if (!file) return read_failed(std::move(file.error()));
    auto image = decode(**file, ImageLoader::guess_format(path), scaling, turning, &path);
    if (!image && (*file)->read_error()) return read_failed(*(*file)->read_error());
    return image;
}

Turning turning_for(bool upright) { return upright ? Turning::ByExif : Turning::AsStored; }

Status as_status(Result<RgbaImage> streamed) {
    if (!streamed) return std::unexpected(std::move(streamed.error()));
    return {};
}

}  // namespace

std::string_view to_string(FormatHint hint) {
    switch (hint) {
        case FormatHint::None: return "unknown";
        case FormatHint::Png: return "PNG";
        case FormatHint::Jpeg: return "JPEG";
        case FormatHint::Gif: return "GIF";
        case FormatHint::WebP: return "WebP";
        case FormatHint::Bmp: return "BMP";
        case FormatHint::Tiff: return "TIFF";
    }
    return "unknown";
}

FormatHint ImageLoader::guess_format(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // No dot, or only the leading dot of a hidden file's name: no extension.
    if (dot == std::string::npos || dot == 0) return FormatHint::None;
    const std::string_view raw_extension = std::string_view(name).substr(dot + 1);
    if (!util::is_valid_utf8(raw_extension)) return FormatHint::None;
    // Every name in the table is ASCII, and no non-ASCII letter lower-cases
    // to one of their letters, so ASCII lower-casing decides the same.
    const std::string extension = util::to_lower_ascii(raw_extension);
    if (extension == "png") return FormatHint::Png;
    if (extension == "jpg" || extension == "jpeg") return FormatHint::Jpeg;
    if (extension == "gif") return FormatHint::Gif;
    if (extension == "webp") return FormatHint::WebP;
    if (extension == "bmp") return FormatHint::Bmp;
    if (extension == "tif" || extension == "tiff") return FormatHint::Tiff;
    return FormatHint::None;
}

bool ImageLoader::is_supported_format(const std::filesystem::path& path) { return decodes(guess_format(path)); }

Result<RgbaImage> ImageLoader::load_file(const std::filesystem::path& path, bool upright) {
    return load_file_as(path, std::nullopt, turning_for(upright));
}

Result<RgbaImage> ImageLoader::load_bytes(std::span<const std::uint8_t> bytes, FormatHint hint, bool upright) {
    MemoryStream stream(bytes);
    return decode(stream, hint, std::nullopt, turning_for(upright));
}

Result<RgbaImage> ImageLoader::load_file_scaled(const std::filesystem::path& path, std::uint32_t target_width,
                                                std::uint32_t target_height, config::ScaleMode mode,
                                                const std::atomic<bool>* cancelled, bool upright) {
    return load_file_as(path, Scaling{target_width, target_height, mode, cancelled}, turning_for(upright));
}

Result<RgbaImage> ImageLoader::load_bytes_scaled(std::span<const std::uint8_t> bytes, FormatHint hint,
                                                 std::uint32_t target_width, std::uint32_t target_height,
                                                 config::ScaleMode mode, const std::atomic<bool>* cancelled,
                                                 bool upright) {
    MemoryStream stream(bytes);
    return decode(stream, hint, Scaling{target_width, target_height, mode, cancelled}, turning_for(upright));
}

Status ImageLoader::stream_file_scaled(const std::filesystem::path& path, std::uint32_t target_width,
                                       std::uint32_t target_height, config::ScaleMode mode, RowSink& rows,
                                       const std::atomic<bool>* cancelled, bool upright) {
    return as_status(
        load_file_as(path, Scaling{target_width, target_height, mode, cancelled, &rows}, turning_for(upright)));
}

Status ImageLoader::stream_bytes_scaled(std::span<const std::uint8_t> bytes, FormatHint hint,
                                        std::uint32_t target_width, std::uint32_t target_height, config::ScaleMode mode,
                                        RowSink& rows, const std::atomic<bool>* cancelled, bool upright) {
    MemoryStream stream(bytes);
    return as_status(
        decode(stream, hint, Scaling{target_width, target_height, mode, cancelled, &rows}, turning_for(upright)));
}

}  // namespace orvel::media
