#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.hpp"

// Test pictures made in code, and encoders that write them with the same
// libraries the decoders use.
namespace orvel::testing {

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

media::RgbaImage solid_image(std::uint32_t width, std::uint32_t height, Rgba colour);
// Smooth colour fields plus noise: compresses and resamples like a photo.
// Opaque unless `with_alpha`, then alpha varies across the picture too.
media::RgbaImage photo_like_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1,
                                  bool with_alpha = false);
Rgba pixel_at(const media::RgbaImage& image, std::uint32_t x, std::uint32_t y);
void set_pixel(media::RgbaImage& image, std::uint32_t x, std::uint32_t y, Rgba colour);

// The rows of a GIF frame in the order they are stored: top to bottom, or
// the four passes of an interlaced frame.
std::vector<int> gif_write_order(int height, bool interlaced);

enum class PngColour { Grey, GreyAlpha, Rgb, Rgba, Palette };
struct PngOptions {
    PngColour colour = PngColour::Rgba;
    int bit_depth = 8;  // 16 stores each sample as (value, value ^ 0x5a)
    bool interlaced = false;
    bool grey_transparency = false;  // Grey only: a tRNS chunk making grey 0 transparent
    Bytes exif;                      // when not empty, an eXIf chunk with these bytes, before the image data
};
// Grey takes the red channel. Palette needs at most 256 distinct colours and
// stores alpha in a tRNS chunk.
Bytes encode_png(const media::RgbaImage& image, const PngOptions& options = {});

// A PNG around already filtered rows (each row: filter byte, then samples),
// 8 bits per sample, not interlaced; lets tests choose every row's filter.
Bytes encode_png_filtered(std::uint32_t width, std::uint32_t height, PngColour colour, const Bytes& filtered_rows);

enum class JpegColour { Rgb, YCbCr420, Grey, AdobeCmyk };
// Grey takes the red channel. AdobeCmyk writes inverted CMYK with K = 255
// (no black ink) and C, M, Y = R, G, B, which decodes back to the colour.
Bytes encode_jpeg(const media::RgbaImage& image, int quality = 95, JpegColour colour = JpegColour::YCbCr420,
                  bool progressive = false);
// A YCbCr 4:2:0 JPEG with an APP1 segment holding `app1` after its JFIF
// header, where cameras put EXIF ("Exif\0\0" and the TIFF structure).
Bytes encode_jpeg_with_app1(const media::RgbaImage& image, const Bytes& app1, int quality = 95);

struct GifFrame {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> indices;  // width * height palette indices, row by row
    bool interlaced = false;
    int transparent_index = -1;
};
// A GIF89a with a global palette (padded to a power of two) and the frames.
Bytes encode_gif(std::uint16_t screen_width, std::uint16_t screen_height,
                 const std::vector<std::array<std::uint8_t, 3>>& palette, const std::vector<GifFrame>& frames);

Bytes encode_webp(const media::RgbaImage& image, bool lossless = true);
// The same in the extended container with an EXIF chunk holding `exif`,
// written by libwebpmux as encoders that keep metadata write it.
Bytes encode_webp_with_exif(const media::RgbaImage& image, const Bytes& exif, bool lossless = true);

// Pictures too big to hold, written to `path` row by row: four quadrants,
// top-left red, top-right green, bottom-left blue, bottom-right white. The
// JPEG is baseline unless `progressive`; the PNG is 8-bit RGB, compressed
// fast (the rows are runs).
void write_quadrant_jpeg(const std::string& path, std::uint32_t width, std::uint32_t height, bool progressive = false);
void write_quadrant_png(const std::string& path, std::uint32_t width, std::uint32_t height, bool interlaced = false);

// A PNG's IHDR rewritten to claim another size (its CRC made right again).
Bytes with_png_size(Bytes png, std::uint32_t width, std::uint32_t height);
// A JPEG's frame header (SOF0 or SOF2) rewritten to claim another size.
Bytes with_jpeg_size(Bytes jpeg, std::uint16_t width, std::uint16_t height);

// The PNG chunk that starts at the first occurrence of `type` (its offset),
// or npos.
std::size_t find_png_chunk(const Bytes& png, const std::string& type);

}  // namespace orvel::testing
