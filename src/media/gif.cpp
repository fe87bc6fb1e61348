#include "media/gif.hpp"
#include "media/gif_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gif_lib.h>

#include "media/decode_limits.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace orvel::media {

namespace {

constexpr log::Target kLog{"orvel::media::gif"};

constexpr std::string_view kCreateError = "Failed to create GIF decoder";
constexpr std::string_view kFrameError = "Failed to decode GIF frame";

struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
    bool ran_out = false;  // a read came up short

    // The last byte handed to giflib, while none came up short.
    std::optional<std::uint8_t> last_read() const {
        return ran_out || offset == 0 ? std::nullopt : std::optional(bytes[offset - 1]);
    }
};

int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* reader = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t wanted = static_cast<std::size_t>(std::max(length, 0));
    const std::size_t copied = std::min(wanted, reader->bytes.size() - reader->offset);
    if (copied > 0) std::memcpy(out, reader->bytes.data() + reader->offset, copied);
    reader->offset += copied;
    if (copied < wanted) reader->ran_out = true;
    // A short count is how giflib learns that the data ended.
    return static_cast<int>(copied);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

std::unexpected<Error> frame_failure(std::string cause) { return fail_with_cause(std::string(kFrameError), cause); }

// The part of a frame's rectangle that lies on the canvas; frames may reach
// past its edges or lie wholly outside, and only what is on it is drawn.
struct Clip {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t right = 0;   // exclusive
    std::uint32_t bottom = 0;  // exclusive

    bool empty() const { return left >= right || top >= bottom; }
    std::size_t row_bytes() const { return empty() ? 0 : std::size_t{right - left} * RgbaImage::kBytesPerPixel; }
};

Clip clip_to_canvas(const GifImageDesc& frame, std::uint32_t width, std::uint32_t height) {
    const auto far = [](int origin, int extent, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{origin} + extent, limit));
    };
    Clip clip;
    clip.left = static_cast<std::uint32_t>(std::min<std::int64_t>(frame.Left, width));
    clip.top = static_cast<std::uint32_t>(std::min<std::int64_t>(frame.Top, height));
    clip.right = far(frame.Left, frame.Width, width);
    clip.bottom = far(frame.Top, frame.Height, height);
    return clip;
}

// What a graphic control extension says about the image that follows it.
struct FrameControl {
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent_index = NO_TRANSPARENT_COLOR;
    int delay_hundredths = 0;
};

// A GIF canvas beyond decode_limits().gif_frame_bytes is refused: GIF
// frames are cheap to declare and expensive to hold.
Status check_frame_bytes(std::uint64_t width, std::uint64_t height) {
    const std::size_t allowed = decode_limits().gif_frame_bytes;
    const auto bytes = rgba_byte_size(width, height);
    if (!bytes || *bytes > allowed)
        return fail("A {}x{} GIF frame needs more than the {} bytes allowed", width, height, allowed);
    return {};
}

// Replays a GIF's frames onto one canvas, the way a viewer shows them: each
// frame is drawn over what the previous frames left, and afterwards its
// rectangle is left alone, cleared to transparent or put back as it was,
// as its disposal method says.
class GifComposer {
public:
    GifComposer(GifFileType* gif, const MemoryReader& reader, std::size_t max_bytes, FrameSink sink, SinkBudget budget)
        : gif_(gif), reader_(reader), collector_(max_bytes, std::move(sink), budget) {}

    Result<Animation> run() {
        FrameControl control;
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &record) == GIF_ERROR) {
                // Many files in the wild stop after their last frame without
                // the trailer byte, or go on with something that is no GIF
                // block (a second header spliced in, say). Viewers show the
                // frames before it, and so does this.
                if (collector_.size() > 0) {
                    kLog.debug("The GIF goes on with no GIF block after frame {} ({}); its frames end there",
                               collector_.size(), gif_error_text(gif_->Error));
                    break;
                }
                return frame_failure(gif_error_text(gif_->Error));
            }
            if (record == TERMINATE_RECORD_TYPE) break;
            if (record == EXTENSION_RECORD_TYPE) {
                if (auto read = read_extension(control); !read) return std::unexpected(std::move(read.error()));
                continue;
            }
            if (record != IMAGE_DESC_RECORD_TYPE) return frame_failure("unknown record type");
            if (auto drawn = decode_frame(control); !drawn) return std::unexpected(std::move(drawn.error()));
            // A control block governs only the image right after it.
            control = FrameControl{};
        }
        return std::move(collector_).finish("GIF contains no frames");
    }

private:
    Status read_extension(FrameControl& control) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return frame_failure(gif_error_text(gif_->Error));
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
            GraphicsControlBlock gcb{};
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                control.disposal = gcb.DisposalMode;
                control.transparent_index = gcb.TransparentColor;
                control.delay_hundredths = std::max(gcb.DelayTime, 0);
            }
        }
        while (block) {
            if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return frame_failure(gif_error_text(gif_->Error));
        }
        return {};
    }

    // The canvas is made when the first frame arrives: its size may come
    // from that frame, and a file without frames never needs one.
    Status ensure_canvas(const GifImageDesc& frame) {
        if (canvas_) return {};
        std::uint64_t width = static_cast<std::uint32_t>(std::max(gif_->SWidth, 0));
        std::uint64_t height = static_cast<std::uint32_t>(std::max(gif_->SHeight, 0));
        // A logical screen without area is a broken header; the first frame's
        // extent is the best guess at what was meant.
        if (width == 0 || height == 0) {
            width = std::uint64_t(std::max(frame.Left, 0)) + std::uint64_t(std::max(frame.Width, 0));
            height = std::uint64_t(std::max(frame.Top, 0)) + std::uint64_t(std::max(frame.Height, 0));
        }
        if (width == 0 || height == 0) return fail("the GIF's logical screen has no area");
        if (auto checked = check_frame_bytes(width, height); !checked) return checked;
        const auto w = static_cast<std::uint32_t>(width);
        const auto h = static_cast<std::uint32_t>(height);
        // The canvas, and the copy of a rectangle that "restore to previous"
        // keeps, which can be as big.
        if (auto reserved = collector_.reserve_working(w, h, 2); !reserved) return reserved;
        canvas_ = RgbaImage{w, h, std::vector<std::uint8_t>(*rgba_byte_size(w, h))};
        return {};
    }

    Status decode_frame(const FrameControl& control) {
        if (DGifGetImageDesc(gif_) == GIF_ERROR) return frame_failure(gif_error_text(gif_->Error, reader_.last_read()));
        const GifImageDesc& frame = gif_->Image;
        // A frame's rectangle is not held, only the part of it on the canvas
        // is drawn, one line at a time: it may be larger than the canvas,
        // however much larger, as common decoders allow.
        if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0)
            return frame_failure("the frame has no area");
        const GifPalette palette =
            gif_palette(frame.ColorMap ? frame.ColorMap : gif_->SColorMap, control.transparent_index);
        if (auto made = ensure_canvas(frame); !made) return frame_failure(made.error().message());
        if (auto reserved = collector_.reserve_frame(canvas_->width, canvas_->height); !reserved)
            return frame_failure(reserved.error().message());

        const Clip clip = clip_to_canvas(frame, canvas_->width, canvas_->height);
        if (control.disposal == DISPOSE_PREVIOUS) save_rectangle(clip);
        if (auto drawn = draw(frame, palette, clip); !drawn) return drawn;

        if (auto added = collector_.add(*canvas_, 10 * std::uint64_t(control.delay_hundredths), 1); !added)
            return added;
        dispose(control.disposal, clip);
        return {};
    }

    // Lines are decoded only up to the last one that lands on the canvas; the
    // frame's remaining data is passed over undecoded, so a frame reaching
    // far below the canvas costs no more than its part on it.
    Status draw(const GifImageDesc& frame, const GifPalette& palette, const Clip& clip) {
        const auto frame_width = static_cast<std::uint32_t>(frame.Width);
        const std::vector<std::uint32_t> order =
            gif_line_order(static_cast<std::uint32_t>(frame.Height), frame.Interlace);
        const auto on_canvas = [&](std::uint32_t y) {
            const std::uint64_t row = std::uint64_t(frame.Top) + y;
            return !clip.empty() && row >= clip.top && row < clip.bottom;
        };
        const auto last_drawn = std::find_if(order.rbegin(), order.rend(), on_canvas);
        const auto drawn_lines = static_cast<std::size_t>(order.rend() - last_drawn);

        std::vector<GifPixelType> line(frame_width);
        for (std::size_t i = 0; i < drawn_lines; ++i) {
            if (DGifGetLine(gif_, line.data(), frame.Width) == GIF_ERROR)
                return frame_failure(gif_error_text(gif_->Error));
            if (!on_canvas(order[i])) continue;
            std::uint8_t* out = canvas_->row(static_cast<std::uint32_t>(frame.Top) + order[i]);
            for (std::uint32_t column = clip.left; column < clip.right; ++column) {
                const auto& pixel = palette[line[column - static_cast<std::uint32_t>(frame.Left)]];
                if (pixel[3] != 0) std::memcpy(out + std::size_t{column} * 4, pixel.data(), 4);
            }
        }
        if (drawn_lines < order.size()) return skip_image_data();
        return {};
    }

    // Reads past the rest of the frame's data sub-blocks, up to the empty one
    // that ends them, without decoding them.
    Status skip_image_data() {
        GifByteType* block = nullptr;
        do {
            if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return frame_failure(gif_error_text(gif_->Error));
        } while (block != nullptr);
        return {};
    }

    void save_rectangle(const Clip& clip) {
        saved_.clear();
        for (std::uint32_t y = clip.top; y < clip.bottom && !clip.empty(); ++y) {
            const std::uint8_t* row = canvas_->row(y) + std::size_t{clip.left} * 4;
            saved_.insert(saved_.end(), row, row + clip.row_bytes());
        }
    }

    void dispose(int disposal, const Clip& clip) {
        if (clip.empty()) return;
        if (disposal == DISPOSE_BACKGROUND) {
            // Cleared to transparent rather than to the header's background
            // colour, as viewers do: the colour is meant for what lies behind.
            for (std::uint32_t y = clip.top; y < clip.bottom; ++y)
                std::memset(canvas_->row(y) + std::size_t{clip.left} * 4, 0, clip.row_bytes());
        } else if (disposal == DISPOSE_PREVIOUS) {
            std::size_t offset = 0;
            for (std::uint32_t y = clip.top; y < clip.bottom; ++y, offset += clip.row_bytes())
                std::memcpy(canvas_->row(y) + std::size_t{clip.left} * 4, saved_.data() + offset, clip.row_bytes());
        }
    }

    GifFileType* gif_;
    const MemoryReader& reader_;
    std::optional<RgbaImage> canvas_;
    std::vector<std::uint8_t> saved_;
    FrameCollector collector_;
};

}  // namespace

Result<Animation> AnimatedGif::load(const std::filesystem::path& path) {
    auto bytes = util::read_file(path, fmt::format("Failed to read GIF: {}", path.string()));
    if (!bytes) return forward_error(bytes);
    return load_from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

Result<Animation> AnimatedGif::load_from_bytes(std::span<const std::uint8_t> bytes, std::size_t max_bytes,
                                               FrameSink sink, SinkBudget budget) {
    MemoryReader reader{bytes};
    int error = 0;
    GifFile gif(DGifOpen(&reader, read_from_memory, &error));
    if (!gif) return fail_with_cause(std::string(kCreateError), gif_error_text(error));
    return GifComposer(gif.get(), reader, max_bytes, std::move(sink), budget).run();
}

}  // namespace orvel::media
