/*
 * Builds RGBA test pictures in memory, encodes them as PNG, JPEG, GIF or WebP, and patches the
 * size fields of finished files. The in-memory encoders follow one path: read pixels or palette
 * indices, feed rows or the whole picture to the format's library, gather the output in a Bytes
 * vector, and throw if the library reports failure. The PNG and GIF encoders hand the library a
 * callback that appends to that vector, while the JPEG and WebP ones copy a buffer the library
 * allocated and then free it. The quadrant writers stream to a file instead, so the pixels they
 * hold are two rows whatever the height. The size patchers change header bytes only, leaving the
 * compressed data describing the old dimensions.
 */
#include "support/image_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

namespace orvel::testing {

// Kept apart from the decoder's own pass order, so a fault there cannot hide
// behind the fixture.
std::vector<int> gif_write_order(int height, bool interlaced) {
    // For height 10 the interlaced order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9. A pass
    // whose start is not below the height adds nothing, so short frames need no special case, and
    // each row appears exactly once.
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < height; y += step) order.push_back(y);
    return order;
}

using media::RgbaImage;

// The byte count is worked out in std::size_t, because 32-bit arithmetic would wrap for large
// pictures: 40000 x 40000 x 4 is 6.4 billion. Pixels are four consecutive bytes in the order of
// `colour`.
RgbaImage solid_image(std::uint32_t width, std::uint32_t height, Rgba colour) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::memcpy(&image.pixels[i], colour.data(), 4);
    return image;
}

// The same arguments give the same picture with a given standard library; std::normal_distribution
// may produce other values in another one, so do not compare against stored bytes.
RgbaImage photo_like_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool with_alpha) {
    RgbaImage image = solid_image(width, height, {0, 0, 0, 255});
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 8.0f);
    // Only the red field uses the phase. Seeds 1 and 8 share it and differ in their noise alone.
    const float phase = static_cast<float>(seed % 7);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(width);
            const float v = static_cast<float>(y) / static_cast<float>(height);
            const float base[4] = {128 + 100 * std::sin(6 * u + 2 * v + phase), 128 + 90 * std::cos(4 * v - 3 * u * v),
                                   128 + 80 * std::sin(9 * u * v + 1), 128 + 127 * std::sin(5 * u - 3 * v)};
            std::uint8_t* pixel = image.row(y) + std::size_t{x} * 4;
            // Without alpha the fourth byte keeps the 255 from solid_image. Noise is drawn once
            // per channel written, so switching `with_alpha` shifts the random sequence and
            // changes the colours too, not just the alpha.
            for (int c = 0; c < (with_alpha ? 4 : 3); ++c)
                pixel[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0.0f, 255.0f));
        }
    }
    return image;
}

// `x` is not checked here and has to be below the image width; the same holds for set_pixel.
Rgba pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    Rgba pixel;
    std::memcpy(pixel.data(), image.row(y) + std::size_t{x} * 4, 4);
    return pixel;
}

void set_pixel(RgbaImage& image, std::uint32_t x, std::uint32_t y, Rgba colour) {
    std::memcpy(image.row(y) + std::size_t{x} * 4, colour.data(), 4);
}

namespace {

// libpng calls this with each piece of output. The io pointer is the vector that encode_png
// registered, so that vector has to outlive the write.
void append_png_data(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// There is nothing to flush, but the function is still needed: given a null flush callback, libpng
// falls back to its own, which treats the io pointer as a FILE*.
void flush_png(png_structp) {}

// What write_png needs beyond the options, prepared before libpng is involved. `palette` and
// `palette_alpha` grow together, entry for entry, and stay empty for colours other than Palette.
struct PngPlan {
    int colour_type = PNG_COLOR_TYPE_RGBA;
    int channels = 4;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;
    std::vector<Bytes> rows;
};

// libpng longjmps on errors; test data never triggers them, but the jump
// must still land somewhere.
bool write_png(png_structp png, png_infop info, const RgbaImage& image, const PngOptions& options, PngPlan& plan) {
    // An error in a libpng call below returns here a second time, with a nonzero value. The
    // vectors belong to the caller, so the jump skips no destructors; keep objects that have one
    // out of this function.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, image.width, image.height, options.bit_depth, plan.colour_type,
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!plan.palette.empty()) {
        png_set_PLTE(png, info, plan.palette.data(), static_cast<int>(plan.palette.size()));
        png_set_tRNS(png, info, plan.palette_alpha.data(), static_cast<int>(plan.palette_alpha.size()), nullptr);
    }
    // A greyscale tRNS chunk names one sample value as transparent, so it is passed as a colour
    // rather than as an alpha table like the palette's.
    if (options.grey_transparency) {
        png_color_16 transparent{};
        transparent.gray = 0;
        png_set_tRNS(png, info, nullptr, 0, &transparent);
    }
    // libpng copies the bytes; the pointer is not const only by its age.
    if (!options.exif.empty())
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(options.exif.size()),
                       const_cast<png_bytep>(options.exif.data()));
    // With all filters allowed, libpng chooses one per row, so a decoder may meet different filter
    // types within one picture.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    // The palette, transparency and EXIF have to be set before this call, which is what writes
    // them out ahead of the image data.
    png_write_info(png, info);
    // Returns 7 for Adam7 and 1 otherwise. Every pass is given all the full-width rows, and libpng
    // picks out the pixels that belong to the pass.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (auto& row : plan.rows) png_write_row(png, row.data());
    png_write_end(png, info);
    return true;
}

}  // namespace

Bytes encode_png(const RgbaImage& image, const PngOptions& options) {
    PngPlan plan;
    switch (options.colour) {
        case PngColour::Grey: plan.colour_type = PNG_COLOR_TYPE_GRAY, plan.channels = 1; break;
        case PngColour::GreyAlpha: plan.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA, plan.channels = 2; break;
        case PngColour::Rgb: plan.colour_type = PNG_COLOR_TYPE_RGB, plan.channels = 3; break;
        case PngColour::Rgba: plan.colour_type = PNG_COLOR_TYPE_RGBA, plan.channels = 4; break;
        case PngColour::Palette: plan.colour_type = PNG_COLOR_TYPE_PALETTE, plan.channels = 1; break;
    }
    // Maps a colour's four bytes to its palette index, numbered by first appearance: pixels A, B,
    // A become 0, 1, 0. Alpha is part of the key, so one RGB value with two alphas takes two
    // entries.
    std::map<std::uint32_t, std::uint8_t> palette_index;
    const int bytes_per_sample = options.bit_depth / 8;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        Bytes row;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Rgba pixel = pixel_at(image, x, y);
            std::vector<std::uint8_t> samples;
            switch (options.colour) {
                case PngColour::Grey: samples = {pixel[0]}; break;
                case PngColour::GreyAlpha: samples = {pixel[0], pixel[3]}; break;
                case PngColour::Rgb: samples = {pixel[0], pixel[1], pixel[2]}; break;
                case PngColour::Rgba: samples = {pixel[0], pixel[1], pixel[2], pixel[3]}; break;
                case PngColour::Palette: {
                    std::uint32_t key;
                    std::memcpy(&key, pixel.data(), 4);
                    auto [it, added] = palette_index.try_emplace(key, static_cast<std::uint8_t>(palette_index.size()));
                    if (added) {
                        // The 257th distinct colour stops here. Its index has already wrapped to 0
                        // in the 8-bit cast, so without the throw it would silently show as the
                        // first colour.
                        if (plan.palette.size() == 256) throw std::invalid_argument("more than 256 colours");
                        plan.palette.push_back({pixel[0], pixel[1], pixel[2]});
                        plan.palette_alpha.push_back(pixel[3]);
                    }
                    samples = {it->second};
                    break;
                }
            }
            for (std::uint8_t sample : samples) {
                row.push_back(sample);
                // PNG stores 16-bit samples high byte first, so the picture's value is the high
                // byte: 0x12 is written as 0x12 0x48. The two bytes always differ, which exposes a
                // decoder that keeps the wrong one.
                if (bytes_per_sample == 2) row.push_back(sample ^ 0x5a);
            }
        }
        plan.rows.push_back(std::move(row));
    }

    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png_data, flush_png);
    const bool written = write_png(png, info, image, options, plan);
    // Done before the result is checked, so the libpng structs are released on failure as well.
    png_destroy_write_struct(&png, &info);
    if (!written) throw std::runtime_error("libpng could not write the fixture");
    return out;
}

namespace {

// Appends length, type, data and CRC, the numbers big-endian. The length counts the data alone
// while the CRC covers type and data, so an empty IEND has length 0 and a CRC over four bytes.
// `type` must have at least four characters.
void append_chunk(Bytes& png, const char* type, const Bytes& data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(length >> shift));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start)));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
}

}  // namespace

// Assembles the file by hand, since libpng would apply filters of its own. `filtered_rows` is not
// checked against the size, so the caller supplies height * (1 + width * channels) bytes: 14 for a
// 2 x 2 Rgb picture.
Bytes encode_png_filtered(std::uint32_t width, std::uint32_t height, PngColour colour, const Bytes& filtered_rows) {
    const std::uint8_t colour_type = colour == PngColour::Grey        ? 0
                                     : colour == PngColour::Rgb       ? 2
                                     : colour == PngColour::GreyAlpha ? 4
                                                                      : 6;
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(value >> shift));
    // Bit depth 8, the colour type, then compression method, filter method and interlace method,
    // all 0.
    header.insert(header.end(), {8, colour_type, 0, 0, 0});
    append_chunk(png, "IHDR", header);
    // `size` goes in as the buffer's capacity and comes back as the length used, hence the resize
    // after compressing.
    uLongf size = compressBound(static_cast<uLong>(filtered_rows.size()));
    Bytes compressed(size);
    if (compress(compressed.data(), &size, filtered_rows.data(), static_cast<uLong>(filtered_rows.size())) != Z_OK)
        throw std::runtime_error("zlib could not compress the fixture");
    compressed.resize(size);
    // Split over several chunks, as encoders do.
    const std::size_t half = compressed.size() / 2;
    // The halves form one zlib stream cut at an arbitrary byte, so a decoder has to join them
    // before inflating. An odd length of 5 splits into 2 and 3.
    append_chunk(png, "IDAT", Bytes(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(half)));
    append_chunk(png, "IDAT", Bytes(compressed.begin() + static_cast<std::ptrdiff_t>(half), compressed.end()));
    append_chunk(png, "IEND", {});
    return png;
}

namespace {

// The steps follow libjpeg's required order: input format, defaults, adjustments, start, markers,
// rows, finish. A fatal error under the standard error manager exits the process, so there is no
// failure result to pass on.
Bytes compress_jpeg(const RgbaImage& image, int quality, JpegColour colour, bool progressive, const Bytes* app1) {
    constexpr std::size_t kMaxSegmentData = 65533;  // a marker's 16-bit length counts itself
    if (app1 && app1->size() > kMaxSegmentData) throw std::invalid_argument("APP1 data too long for one segment");
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // libjpeg allocates this buffer and may replace it as the output grows. Pointer and size are
    // final only after jpeg_finish_compress, and freeing it is left to this function.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = image.width;
    info.image_height = image.height;
    switch (colour) {
        case JpegColour::Grey: info.input_components = 1, info.in_color_space = JCS_GRAYSCALE; break;
        case JpegColour::AdobeCmyk: info.input_components = 4, info.in_color_space = JCS_CMYK; break;
        default: info.input_components = 3, info.in_color_space = JCS_RGB; break;
    }
    // Chooses the stored colour space and sampling from the input colour space, which must
    // therefore be set first. It would overwrite the quality, sampling and progression settings
    // made below if it came after them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Sampling factors of 1 keep the chroma at full resolution. Rgb is still stored as YCbCr, the
    // default for RGB input; it differs from YCbCr420 only in skipping the default 2 x 2 chroma
    // subsampling.
    if (colour == JpegColour::Rgb || colour == JpegColour::AdobeCmyk) {
        for (int c = 0; c < info.num_components; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    }
    if (colour == JpegColour::AdobeCmyk) jpeg_set_colorspace(&info, JCS_CMYK);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // A marker can only go between starting the compressor, which writes the file header, and the
    // first scanline.
    if (app1) jpeg_write_marker(&info, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
    Bytes row;
    while (info.next_scanline < info.image_height) {
        row.clear();
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Rgba pixel = pixel_at(image, x, info.next_scanline);
            switch (colour) {
                case JpegColour::Grey: row.push_back(pixel[0]); break;
                // In inverted CMYK 255 means no ink, so K = 255 leaves the other three unscaled: a
                // red of 200 decodes as 200 * 255 / 255 = 200, apart from compression loss.
                case JpegColour::AdobeCmyk: row.insert(row.end(), {pixel[0], pixel[1], pixel[2], 255}); break;
                default: row.insert(row.end(), {pixel[0], pixel[1], pixel[2]}); break;
            }
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace

Bytes encode_jpeg(const RgbaImage& image, int quality, JpegColour colour, bool progressive) {
    return compress_jpeg(image, quality, colour, progressive, nullptr);
}

Bytes encode_jpeg_with_app1(const RgbaImage& image, const Bytes& app1, int quality) {
    return compress_jpeg(image, quality, JpegColour::YCbCr420, false, &app1);
}

namespace {

// giflib takes a return value other than `length` as a write error, so the full count is reported.
// `UserData` is the vector given to EGifOpen.
int append_gif_data(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

}  // namespace

// The frames all draw on the one global palette. After a failed call, `ok` short-circuits the
// remaining writes, and the error is thrown only once giflib's objects have been released.
Bytes encode_gif(std::uint16_t screen_width, std::uint16_t screen_height,
                 const std::vector<std::array<std::uint8_t, 3>>& palette, const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_gif_data, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    // A GIF colour table holds a power of two entries, at least 2: five colours are padded to 8,
    // and the spare entries stay black.
    int size = 2;
    while (size < static_cast<int>(palette.size())) size *= 2;
    std::vector<GifColorType> colours(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < palette.size(); ++i) colours[i] = {palette[i][0], palette[i][1], palette[i][2]};
    ColorMapObject* map = GifMakeMapObject(size, colours.data());
    // Has to precede the screen descriptor, because the version is written at the start of the
    // file along with it.
    EGifSetGifVersion(gif, true);
    bool ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, map) == GIF_OK;
    for (const GifFrame& frame : frames) {
        GraphicsControlBlock control{};
        control.DisposalMode = DISPOSAL_UNSPECIFIED;
        // An index of -1 is giflib's value for no transparent colour. The control extension is
        // written for such frames too, with its transparency flag clear.
        control.TransparentColor = frame.transparent_index;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK;
        ok = ok && EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, nullptr) ==
                       GIF_OK;
        // giflib stores lines in the order it receives them, even when the descriptor says
        // interlaced, so the reordering happens here: for height 10 the second line put is row 8.
        for (int y : gif_write_order(frame.height, frame.interlaced)) {
            auto* line = const_cast<GifPixelType*>(frame.indices.data() + static_cast<std::size_t>(y) * frame.width);
            ok = ok && EGifPutLine(gif, line, frame.width) == GIF_OK;
        }
    }
    // The close call stands to the left of `&&` so that it runs even after an earlier failure. It
    // writes the trailer and frees `gif`; the colour map made above is separate and is freed on
    // its own.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(map);
    if (!ok) throw std::runtime_error("giflib could not write the fixture");
    return out;
}

// Lossless mode uses libwebp's default settings, which may change the RGB values of fully
// transparent pixels; compare only alpha there. The lossy path uses quality 90.
Bytes encode_webp(const RgbaImage& image, bool lossless) {
    std::uint8_t* output = nullptr;
    const int stride = static_cast<int>(image.width * 4);
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                               static_cast<int>(image.height), stride, &output)
                                      : WebPEncodeRGBA(image.pixels.data(), static_cast<int>(image.width),
                                                       static_cast<int>(image.height), stride, 90, &output);
    if (size == 0) throw std::runtime_error("libwebp could not write the fixture");
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

Bytes encode_webp_with_exif(const RgbaImage& image, const Bytes& exif, bool lossless) {
    const Bytes plain = encode_webp(image, lossless);
    const WebPData plain_data{plain.data(), plain.size()};
    const WebPData exif_data{exif.data(), exif.size()};
    // The 0 tells the mux to refer to the bytes of `plain` rather than copy them. `plain` is
    // declared earlier and so is destroyed after the mux.
    std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&plain_data, 0), WebPMuxDelete);
    WebPData assembled{};
    if (!mux || WebPMuxSetChunk(mux.get(), "EXIF", &exif_data, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        throw std::runtime_error("libwebpmux could not write the fixture");
    Bytes out(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return out;
}

// The offset returned is that of the chunk's length field: the type is at +4 and the data at +8.
// `type` must have at least four characters, of which the first four are compared.
std::size_t find_png_chunk(const Bytes& png, const std::string& type) {
    std::size_t offset = 8;
    while (offset + 8 <= png.size()) {
        const std::uint32_t length = std::uint32_t{png[offset]} << 24 | std::uint32_t{png[offset + 1]} << 16 |
                                     std::uint32_t{png[offset + 2]} << 8 | png[offset + 3];
        if (std::memcmp(png.data() + offset + 4, type.data(), 4) == 0) return offset;
        // The 12 bytes are the length, type and CRC fields around the data. The IHDR at offset 8
        // holds 13 bytes, so the next chunk starts at 8 + 13 + 12 = 33.
        offset += std::size_t{length} + 12;
    }
    return std::string::npos;
}

namespace {

std::array<std::uint8_t, 3> quadrant_colour(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                            std::uint32_t height) {
    // With an odd size the right and bottom parts get the extra pixel: for width 5, columns 0 and
    // 1 are left and 2 to 4 are right. The writers split rows at the same height / 2, so a picture
    // one row high is all bottom colours.
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom) return right ? std::array<std::uint8_t, 3>{0, 255, 0} : std::array<std::uint8_t, 3>{255, 0, 0};
    return right ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{0, 0, 255};
}

Bytes quadrant_row(std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    Bytes row;
    row.reserve(std::size_t{width} * 3);
    for (std::uint32_t x = 0; x < width; ++x) {
        const auto colour = quadrant_colour(x, y, width, height);
        row.insert(row.end(), colour.begin(), colour.end());
    }
    return row;
}

// Closes the file on every way out of a scope, exceptions included. If opening fails the
// constructor throws, so the destructor never sees a null handle.
struct File {
    FILE* handle;
    explicit File(const std::string& path) : handle(std::fopen(path.c_str(), "wb")) {
        if (!handle) throw std::runtime_error("cannot write " + path);
    }
    ~File() { std::fclose(handle); }
};

}  // namespace

void write_quadrant_jpeg(const std::string& path, std::uint32_t width, std::uint32_t height, bool progressive) {
    // Declared first so that it is closed last, after the encoder has flushed its output into it.
    File file(path);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file.handle);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    // A progressive file takes several scans over the picture, so libjpeg has to buffer the
    // coefficients of the whole image; baseline output needs no such buffer.
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Two kinds of row only: above and below the middle.
    const Bytes top = quadrant_row(0, width, height);
    const Bytes bottom = quadrant_row(height - 1, width, height);
    while (info.next_scanline < height) {
        JSAMPROW pointer = const_cast<JSAMPROW>((info.next_scanline < height / 2 ? top : bottom).data());
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
}

void write_quadrant_png(const std::string& path, std::uint32_t width, std::uint32_t height, bool interlaced) {
    File file(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot encode " + path);
    }
    png_init_io(png, file.handle);
    // libpng's default limits refuse a width or height above one million. Raising them to the
    // largest size PNG allows has to come before png_set_IHDR, which checks them.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const Bytes top = quadrant_row(0, width, height);
    const Bytes bottom = quadrant_row(height - 1, width, height);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, (y < height / 2 ? top : bottom).data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

// Works on its own copy of the file, so the caller's bytes stay as they were.
Bytes with_png_size(Bytes png, std::uint32_t width, std::uint32_t height) {
    const std::size_t header = find_png_chunk(png, "IHDR");
    if (header == std::string::npos) throw std::runtime_error("no IHDR");
    std::uint8_t* data = png.data() + header + 8;
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        data[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    // The CRC covers the four type bytes and the 13 data bytes, and is stored right after them, 21
    // bytes from the start of the chunk. Without this update a decoder would reject the header for
    // its checksum before looking at the size.
    const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + header + 4, 4 + 13));
    for (int i = 0; i < 4; ++i) png[header + 8 + 13 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

Bytes with_jpeg_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
    // Markers after SOI, each with a big-endian length, up to the frame
    // header: FF C0 (baseline) or FF C2 (progressive), then length, precision,
    // height, width.
    std::size_t at = 2;
    // The bound keeps every byte touched below, up to at + 8, inside the file. A byte other than
    // FF where a marker should start ends the search, and the function throws.
    while (at + 9 < jpeg.size() && jpeg[at] == 0xff) {
        const std::uint8_t marker = jpeg[at + 1];
        if (marker == 0xc0 || marker == 0xc2) {
            jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<std::uint8_t>(height);
            jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
        // The length counts its own two bytes but not the two of the marker. A JFIF segment of
        // length 16 at offset 2 leads to the next marker at 2 + 2 + 16 = 20.
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    throw std::runtime_error("no frame header");
}

}  // namespace orvel::testing
