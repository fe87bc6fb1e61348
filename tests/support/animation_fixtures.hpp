#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/animation.hpp"
#include "media/image.hpp"
#include "support/image_fixtures.hpp"

// Animated pictures made in code: GIFs written with giflib's encoder, APNG
// and animated WebP containers written chunk by chunk (libpng and libwebp
// cannot write them with chosen offsets, blend and dispose operations), so
// each composition case can be built exactly.
namespace orvel::testing {

using Palette = std::vector<std::array<std::uint8_t, 3>>;

// --- GIF ---------------------------------------------------------------------

struct AnimatedGifFrame {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::uint8_t> indices;  // width * height palette indices, row by row
    int delay_hundredths = 0;
    int disposal = 0;  // 0 unspecified, 1 keep, 2 background, 3 previous
    int transparent_index = -1;
    std::optional<Palette> local_palette;
    bool interlaced = false;
    bool control_block = true;  // write a graphic control extension before it
};

// A GIF89a with a global palette (padded to a power of two) and the frames.
Bytes encode_animated_gif(std::uint16_t screen_width, std::uint16_t screen_height, const Palette& palette,
                          const std::vector<AnimatedGifFrame>& frames);

// The GIF without its global colour table (the flag cleared, the table cut
// out): still well formed, but a frame without a table of its own has no
// colours at all.
Bytes without_global_colour_table(const Bytes& gif);

// A frame of one palette index everywhere.
AnimatedGifFrame solid_gif_frame(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height,
                                 std::uint8_t index, int delay_hundredths = 10, int disposal = 0);

// --- APNG --------------------------------------------------------------------

struct PngChunk {
    std::string type;  // four letters
    Bytes data;
};

// The PNG signature, then the chunks with their lengths and CRCs.
Bytes assemble_png(const std::vector<PngChunk>& chunks);
// An 8-bit RGBA header chunk.
PngChunk ihdr_chunk(std::uint32_t width, std::uint32_t height);
PngChunk actl_chunk(std::uint32_t frames, std::uint32_t plays = 0);
struct FrameControlFields {
    std::uint32_t sequence = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t delay_numerator = 1;
    std::uint16_t delay_denominator = 10;
    std::uint8_t dispose = 0;  // 0 none, 1 background, 2 previous
    std::uint8_t blend = 0;    // 0 source, 1 over
};
PngChunk fctl_chunk(const FrameControlFields& fields);
// The zlib stream of an 8-bit RGBA image's rows, each with filter type 0.
Bytes compressed_rows(const media::RgbaImage& image);
PngChunk idat_chunk(const media::RgbaImage& image);
PngChunk fdat_chunk(std::uint32_t sequence, const media::RgbaImage& image);
PngChunk iend_chunk();

struct ApngFrame {
    media::RgbaImage image;  // the frame's rectangle
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint16_t delay_numerator = 1;
    std::uint16_t delay_denominator = 10;
    std::uint8_t dispose = 0;
    std::uint8_t blend = 0;
};

// A well-formed APNG of 8-bit RGBA. With `default_image` the IDAT holds that
// picture and is not part of the animation; without it the first frame
// (which must then cover the canvas at 0, 0) is the default image.
Bytes encode_apng(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
                  const std::optional<media::RgbaImage>& default_image = std::nullopt);
// The chunks encode_apng assembles, for a caller to change first.
std::vector<PngChunk> apng_chunks(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
                                  const std::optional<media::RgbaImage>& default_image = std::nullopt);

// Ways an APNG's animation can be unreadable while its default image is
// intact.
enum class ApngDamage {
    None,
    NoFramesAnnounced,       // acTL announces 0 frames
    TooManyFramesAnnounced,  // acTL announces 2^31 + 1 frames, past what a PNG number may hold
    SequenceOutOfOrder,      // the second frame's fcTL and fdAT carry each other's sequence numbers
    FramesMissing,           // acTL announces one frame more than the file holds
};

// The colours of colour_per_frame_apng: a hidden default image, and each
// frame of the animation in turn.
inline constexpr Rgba kApngDefaultColour{200, 100, 50, 255};
inline constexpr std::array<Rgba, 3> kApngFrameColours{Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 255},
                                                       Rgba{0, 0, 255, 255}};

// An 8x8 APNG of three whole-canvas frames, each one solid colour of
// kApngFrameColours, damaged as `damage` says. With `hidden_default` the
// default image is kApngDefaultColour and no part of the animation;
// without it the default image is the first frame.
Bytes colour_per_frame_apng(ApngDamage damage, bool hidden_default = true);

// --- Animated WebP -------------------------------------------------------------

struct WebPFrame {
    media::RgbaImage image;  // the frame's rectangle, encoded losslessly
    std::uint32_t x = 0;     // even: the format stores offsets halved
    std::uint32_t y = 0;
    std::uint32_t duration_ms = 100;
    bool blend = true;  // alpha-blend onto the canvas, or replace
    bool dispose_to_background = false;
};

// An animated WebP: RIFF, VP8X, ANIM and one ANMF per frame. With
// `canvas_override` the VP8X chunk declares that size instead.
Bytes encode_animated_webp(std::uint32_t width, std::uint32_t height, const std::vector<WebPFrame>& frames,
                           std::optional<std::pair<std::uint32_t, std::uint32_t>> canvas_override = std::nullopt);

// --- Checking decoded frames ----------------------------------------------------

// The pixel at (x, y) of frame `index`.
Rgba frame_pixel(const media::Animation& animation, std::size_t index, std::uint32_t x, std::uint32_t y);

}  // namespace orvel::testing
