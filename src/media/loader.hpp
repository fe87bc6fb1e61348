#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "config/scale_mode.hpp"
#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

class RowSink;

// A file's format as its name suggests it.
enum class FormatHint { None, Png, Jpeg, Gif, WebP, Bmp, Tiff };

std::string_view to_string(FormatHint hint);

// Decodes still images (only the first frame of an animation) into RGBA.
// Stateless; any number of calls may run at once. Every result is a fresh
// image owned by the caller.
//
// Errors: "Failed to read file: {path}" over the operating system's error,
// "Failed to decode image" (no hint: the format was sniffed from the bytes)
// or "Failed to decode image with specified format" (a hint was given and
// its decoder failed) over the decoder's reason; a file's decoding message
// ends with ": {path}". Images whose pixels would
// need more than 512 MiB are refused with the decoding messages. PNG, JPEG,
// GIF and WebP decode; BMP and TIFF are recognised but have no decoder.
class ImageLoader {
public:
    // By the extension of the last path component, case-insensitively.
    static FormatHint guess_format(const std::filesystem::path& path);
    // Whether a decoder here reads `format` (BMP and TIFF are only named).
    static bool decodes(FormatHint format);
    // Whether the name's extension is of a format that decodes: what a
    // directory or an index page offers as a picture.
    static bool is_supported_format(const std::filesystem::path& path);

    // A JPEG, PNG or WebP whose EXIF says it is stored turned or mirrored
    // comes out upright unless `upright` is false; a broken EXIF block is
    // ignored (a DEBUG line says why).
    static Result<RgbaImage> load_file(const std::filesystem::path& path, bool upright = true);
    static Result<RgbaImage> load_bytes(std::span<const std::uint8_t> bytes, FormatHint hint, bool upright = true);

    // load_file / load_bytes followed by scale_image, fused: the decoder
    // streams rows straight into the resampler, so the whole decoded source
    // is never held and rows the mode crops away are not decoded. The pixels
    // equal scale_image(load_...(...), ...), except that a JPEG larger than
    // the resized size in both directions may be decoded at a reduced DCT
    // scale first (still at least the resized size), and that damage in
    // rows the result does not need may go unnoticed. Once `cancelled` (when
    // given) turns true the decode stops at the next row and fails with
    // "Load cancelled".
    // Scaled as the upright picture, so a portrait photo fills the screen
    // upright.
    static Result<RgbaImage> load_file_scaled(const std::filesystem::path& path, std::uint32_t target_width,
                                              std::uint32_t target_height, config::ScaleMode mode,
                                              const std::atomic<bool>* cancelled = nullptr, bool upright = true);
    static Result<RgbaImage> load_bytes_scaled(std::span<const std::uint8_t> bytes, FormatHint hint,
                                               std::uint32_t target_width, std::uint32_t target_height,
                                               config::ScaleMode mode, const std::atomic<bool>* cancelled = nullptr,
                                               bool upright = true);

    // load_file_scaled / load_bytes_scaled with the result's rows handed to
    // `rows` top to bottom as they are made (see scale_rows_into), so that a
    // consumer can send them on while the rest decode. Nothing the size of
    // the result is held. On failure the rows already handed on are not
    // taken back.
    static Status stream_file_scaled(const std::filesystem::path& path, std::uint32_t target_width,
                                     std::uint32_t target_height, config::ScaleMode mode, RowSink& rows,
                                     const std::atomic<bool>* cancelled = nullptr, bool upright = true);
    static Status stream_bytes_scaled(std::span<const std::uint8_t> bytes, FormatHint hint, std::uint32_t target_width,
                                      std::uint32_t target_height, config::ScaleMode mode, RowSink& rows,
                                      const std::atomic<bool>* cancelled = nullptr, bool upright = true);
};

}  // namespace orvel::media
