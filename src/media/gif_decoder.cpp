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

int read_gif_data(GifFileType* gif, GifByteType* out, int length) {
    auto* stream = static_cast<ByteStream*>(gif->UserData);
    // A short count is how giflib learns of the end of the data, or of a
    // read that failed.
    auto copied = stream->read({out, static_cast<std::size_t>(std::max(length, 0))});
    return copied ? static_cast<int>(*copied) : 0;
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

std::unexpected<Error> gif_failure(int code) {
    const char* text = GifErrorString(code);
    return fail("Invalid GIF image: {}", text ? text : "unknown error");
}

// Reads up to the first image descriptor, remembering the transparent colour
// a graphic control extension gives it.
Status read_to_first_image(GifFileType* gif, int& transparent_index) {
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return gif_failure(gif->Error);
        switch (record) {
            case IMAGE_DESC_RECORD_TYPE:
                if (DGifGetImageDesc(gif) == GIF_ERROR) return gif_failure(gif->Error);
                return {};
            case EXTENSION_RECORD_TYPE: {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return gif_failure(gif->Error);
                if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                    GraphicsControlBlock control{};
                    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                        transparent_index = control.TransparentColor;
                }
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
    GifFile gif(DGifOpen(&stream, read_gif_data, &error));
    if (!gif) return gif_failure(error);

    int transparent_index = NO_TRANSPARENT_COLOR;
    if (auto status = read_to_first_image(gif.get(), transparent_index); !status)
        return std::unexpected(status.error());

    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours) return fail("Invalid GIF image: the frame has no colour table");
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0)
        return fail("Invalid GIF image: bad frame position");

    std::uint32_t width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    std::uint32_t height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    if (width == 0 || height == 0) {
        width = static_cast<std::uint32_t>(frame.Left + frame.Width);
        height = static_cast<std::uint32_t>(frame.Top + frame.Height);
    }
    if (auto status = check_decode_size(width, height); !status) return std::unexpected(status.error());
    RgbaImage image{width, height, std::vector<std::uint8_t>(*rgba_byte_size(width, height))};

    const auto frame_width = static_cast<std::uint32_t>(frame.Width);
    const auto frame_height = static_cast<std::uint32_t>(frame.Height);
    if (frame_width == 0 || frame_height == 0) return image;
    std::vector<GifPixelType> line(frame_width);
    for (const std::uint32_t y : gif_line_order(frame_height, frame.Interlace)) {
        if (DGifGetLine(gif.get(), line.data(), static_cast<int>(frame_width)) == GIF_ERROR)
            return gif_failure(gif->Error);
        const std::uint64_t row = std::uint64_t{static_cast<std::uint32_t>(frame.Top)} + y;
        if (row >= height) continue;
        std::uint8_t* out = image.row(static_cast<std::uint32_t>(row));
        for (std::uint32_t x = 0; x < frame_width; ++x) {
            const std::uint64_t column = std::uint64_t{static_cast<std::uint32_t>(frame.Left)} + x;
            const int index = line[x];
            // Transparent pixels, and indices past the table, show the empty
            // canvas.
            if (column >= width || index == transparent_index || index >= colours->ColorCount) continue;
            const GifColorType& colour = colours->Colors[index];
            std::uint8_t* pixel = out + column * 4;
            pixel[0] = colour.Red;
            pixel[1] = colour.Green;
            pixel[2] = colour.Blue;
            pixel[3] = 255;
        }
    }
    return image;
}

std::vector<std::uint32_t> gif_line_order(std::uint32_t height, bool interlaced) {
    std::vector<std::uint32_t> order;
    order.reserve(height);
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    constexpr std::array<std::uint32_t, 4> kStart{0, 4, 2, 1};
    constexpr std::array<std::uint32_t, 4> kStep{8, 8, 4, 2};
    for (std::size_t pass = 0; pass < 4; ++pass)
        for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
    return order;
}

}  // namespace orvel::media
