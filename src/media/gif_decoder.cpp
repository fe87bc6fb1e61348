/*
 * Turns the first image of a GIF into an RGBA canvas the size of its logical screen. giflib drives
 * the reading: it pulls bytes through a callback whose state also serves the error text, so a
 * failed descriptor can be explained by the last byte delivered. Records are consumed in file
 * order up to the image descriptor, which fills in the frame's position and colour table. Only
 * then can the palette be built and the lines be decoded, each mapped to its row and clipped.
 */
#include "media/gif_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>

#include "media/decode_limits.hpp"

namespace orvel::media {
namespace {

// The stream giflib reads, whether it ever came up short, and the last byte
// it was given.
struct GifInput {
    ByteStream& stream;
    bool ran_out = false;
    std::uint8_t last = 0;

    // Once a read has come up short this stays empty, so a truncated file is not blamed on
    // whatever byte happened to come last.
    std::optional<std::uint8_t> last_read() const { return ran_out ? std::nullopt : std::optional(last); }
};

int read_gif_data(GifFileType* gif, GifByteType* out, int length) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    // A negative length would turn into a huge size_t in the cast.
    const auto wanted = static_cast<std::size_t>(std::max(length, 0));
    // A short count is how giflib learns of the end of the data, or of a
    // read that failed.
    auto copied = input->stream.read({out, wanted});
    if (!copied || *copied < wanted) input->ran_out = true;
    if (copied && *copied > 0) input->last = out[*copied - 1];
    return copied ? static_cast<int>(*copied) : 0;
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

std::unexpected<Error> gif_failure(int code, std::optional<std::uint8_t> last_read = {}) {
    return fail("Invalid GIF image: {}", gif_error_text(code, last_read));
}

// Reads up to the first image descriptor, remembering the transparent colour
// a graphic control extension gives it.
Status read_to_first_image(GifFileType* gif, const GifInput& input, int& transparent_index) {
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gif_failure(gif->Error);
        switch (record) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error, input.last_read());
                return {};
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_failure(gif->Error);
                // The block's first byte is its length and the data follows it. With several such
                // extensions the last one before the image wins, and one without the transparency
                // flag sets the index back to NO_TRANSPARENT_COLOR.
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                    GraphicsControlBlock control{};
                    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                        transparent_index = control.TransparentColor;
                }
                // The remaining sub-blocks must be read up to the null that ends them, or the next
                // record type would be taken from the middle of this extension.
                while (block) {
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return gif_failure(gif->Error);
                }
                break;
            }
            case TERMINATE_RECORD_TYPE: return fail("Invalid GIF image: the file contains no image");
            default: return fail("Invalid GIF image: unknown record type");
        }
    }
}

}  // namespace

Result<RgbaImage> decode_gif_first_frame(ByteStream& stream) {
    int error = 0;
    // Declared before the handle, which keeps a pointer to it, so that it is destroyed after it.
    GifInput input{stream};
    GifFile gif(DGifOpen(&input, read_gif_data, &error));
    if (!gif) return gif_failure(error);

    int transparent_index = NO_TRANSPARENT_COLOR;
    if (auto status = read_to_first_image(gif.get(), input, transparent_index); !status)
        return std::unexpected(status.error());

    const GifImageDesc& frame = gif->Image;
    const GifPalette palette = gif_palette(frame.ColorMap ? frame.ColorMap : gif->SColorMap, transparent_index);
    // Must come before the casts to unsigned below, which would turn a negative offset into a huge
    // one.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0)
        return fail("Invalid GIF image: bad frame position");

    std::uint32_t width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    std::uint32_t height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    // One zero side replaces both: a 0 x 50 screen with a 20 x 30 frame at (10, 5) becomes 30 x
    // 35.
    if (width == 0 || height == 0) {
        width = static_cast<std::uint32_t>(frame.Left + frame.Width);
        height = static_cast<std::uint32_t>(frame.Top + frame.Height);
    }
    if (auto status = check_decode_size(width, height); !status) return std::unexpected(status.error());
    const std::size_t bytes = *rgba_byte_size(width, height);
    RgbaImage image{width, height, {}};
    // The canvas grows with the rows the data reaches (an interlaced frame's
    // first pass reaches far ahead of its data, but only eightfold), so a
    // header that declares a huge screen over a little data costs little.
    image.pixels.reserve(bytes);
    const auto reach = [&](std::uint64_t row) {
        // Stays within the reserved capacity, so growing never moves the pixels, and the added
        // bytes are zero, hence transparent. Row 9 of a 100 pixel wide canvas needs 10 * 400 =
        // 4000 bytes.
        const std::size_t needed = static_cast<std::size_t>(row + 1) * image.row_bytes();
        if (image.pixels.size() < needed) image.pixels.resize(needed);
    };

    const auto frame_width = static_cast<std::uint32_t>(frame.Width);
    const auto frame_height = static_cast<std::uint32_t>(frame.Height);
    std::vector<GifPixelType> line(frame_width);
    // A frame without width gets no lines at all, which leaves the canvas empty.
    for (const std::uint32_t y : gif_line_order(frame_width == 0 ? 0 : frame_height, frame.Interlace)) {
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(frame_width)) == GIF_ERROR)
            return gif_failure(gif->Error);
        const std::uint64_t row = std::uint64_t{static_cast<std::uint32_t>(frame.Top)} + y;
        // The line is decoded before it is dropped because the compressed data is sequential.
        // Stopping here would be wrong for interlaced frames: on a 10 row screen, a 16 row frame
        // at the top delivers row 12 and then row 2.
        if (row >= height) continue;
        reach(row);
        std::uint8_t* out = image.row(static_cast<std::uint32_t>(row));
        for (std::uint32_t x = 0; x < frame_width; ++x) {
            const std::uint64_t column = std::uint64_t{static_cast<std::uint32_t>(frame.Left)} + x;
            const auto& pixel = palette[line[x]];
            // Transparent pixels show the empty canvas.
            if (column < width && pixel[3] != 0) std::memcpy(out + column * 4, pixel.data(), 4);
        }
    }
    // Rows the frame never reached are added here as transparent ones.
    image.pixels.resize(bytes);
    return image;
}

std::string gif_error_text(int code, std::optional<std::uint8_t> last_read) {
    if (code == D_GIF_ERR_READ_FAILED && last_read && *last_read > 8) return "the frame's LZW code size is above 8";
    const char* text = GifErrorString(code);
    // GifErrorString returns null for codes it does not know, and a string must not be built from
    // null.
    return text ? text : "giflib error " + std::to_string(code);
}

GifPalette gif_palette(const ColorMapObject* colours, int transparent_index) {
    GifPalette palette{};
    if (colours == nullptr) {
        for (auto& entry : palette) entry = {0, 0, 0, 255};
    } else {
        // Keeps the loop inside the 256 entries. A table of 4 colours fills entries 0 to 3 and
        // leaves the others at alpha 0.
        const int count = std::clamp(colours->ColorCount, 0, 256);
        for (int i = 0; i < count; ++i) {
            const GifColorType& colour = colours->Colors[i];
            palette[static_cast<std::size_t>(i)] = {colour.Red, colour.Green, colour.Blue, 255};
        }
    }
    // Comes last to override the opaque alpha set above, also for the black palette. The range
    // test filters out NO_TRANSPARENT_COLOR, which is -1.
    if (transparent_index >= 0 && transparent_index < 256) palette[static_cast<std::size_t>(transparent_index)][3] = 0;
    return palette;
}

std::vector<std::uint32_t> gif_line_order(std::uint32_t height, bool interlaced) {
    std::vector<std::uint32_t> order;
    order.reserve(height);
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    // For a height of 10 the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9. A pass that starts
    // at or past the height adds nothing.
    constexpr std::array<std::uint32_t, 4> kStart{0, 4, 2, 1};
    constexpr std::array<std::uint32_t, 4> kStep{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
    return order;
}

}  // namespace orvel::media
