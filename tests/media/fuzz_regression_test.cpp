// Inputs the fuzzers found, kept so that the faults they showed stay fixed.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/scale_mode.hpp"
#include "media/apng.hpp"
#include "media/gif.hpp"
#include "media/loader.hpp"
#include "media/webp.hpp"
#include "support/animation_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace orvel::media {
namespace {

using testing::Bytes;

std::optional<std::size_t> status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return std::nullopt;
}

// How far this process's peak resident size rose above its resident size
// while `work` ran, in KiB; nothing when the kernel's high-water mark cannot
// be reset (without the reset, earlier tests' peaks would hide the rise).
std::optional<std::size_t> peak_resident_growth_kib(const std::function<void()>& work) {
    {
        std::ofstream clear_refs("/proc/self/clear_refs");
        clear_refs << "5";
        clear_refs.flush();
        if (!clear_refs) return std::nullopt;
    }
    const auto before = status_kib("VmRSS:");
    work();
    const auto peak = status_kib("VmHWM:");
    if (!before || !peak) return std::nullopt;
    return *peak > *before ? *peak - *before : 0;
}

// A small, valid PNG with an ancillary chunk after its header that claims
// almost 2 GiB and holds a few bytes: the file then simply ends.
Bytes png_with_overlong_chunk() {
    Bytes png = testing::encode_png(testing::solid_image(4, 4, {10, 20, 30, 255}), {testing::PngColour::Rgb});
    constexpr std::size_t kAfterHeader = 8 + 25;
    const Bytes claim{0x7f, 0xff, 0xff, 0xf0, 't', 'E', 'X', 't', 'T', 'i', 't', 'l', 'e', 0};
    png.resize(kAfterHeader);
    png.insert(png.end(), claim.begin(), claim.end());
    return png;
}

// Both the chunk scan before the fast PNG path and libpng (which this
// system builds without a chunk size cap) made room for a chunk's declared
// length before reading it, so 47 bytes made the decoder take 2 GiB.
TEST(FuzzRegression, PngChunkLengthIsNotTrustedBeforeTheBytesArrive) {
    const Bytes png = png_with_overlong_chunk();
    const std::vector<std::pair<const char*, std::function<bool()>>> paths{
        {"load_bytes", [&] { return ImageLoader::load_bytes(png, FormatHint::Png).has_value(); }},
        {"load_bytes_scaled",
         [&] {
             return ImageLoader::load_bytes_scaled(png, FormatHint::Png, 7, 5, config::ScaleMode::Fill).has_value();
         }},
    };
    for (const auto& [name, decode] : paths) {
        bool decoded = true;
        const auto growth = peak_resident_growth_kib([&] { decoded = decode(); });
        EXPECT_FALSE(decoded) << name;
        if (growth) {
            EXPECT_LT(*growth, 64u * 1024) << name << ": the peak rose by " << *growth << " KiB";
        }
    }
}

// Three animations of tiny frames on a large canvas, decoded under a budget
// that would hold one or two whole frames but not the canvases the decoder
// itself works on. Those canvases used to be left out of the count, so a
// file of a few hundred bytes could take the decode well past its 2 GiB
// (found with WebP: libwebp's own two canvases on top of the frames).
TEST(FuzzRegression, AnimationBudgetCountsTheDecodersOwnCanvases) {
    using testing::solid_image;
    const testing::Palette palette{{255, 0, 0}, {0, 255, 0}};
    const auto tiny_gif_frame = [](std::uint8_t index) { return testing::solid_gif_frame(0, 0, 2, 2, index); };
    // 4096 x 3051 RGBA stays just below the GIF canvas limit.
    const Bytes gif =
        testing::encode_animated_gif(4096, 3051, palette, {tiny_gif_frame(0), tiny_gif_frame(1), tiny_gif_frame(0)});

    std::vector<testing::PngChunk> apng_chunks{testing::ihdr_chunk(4096, 4096), testing::actl_chunk(3),
                                               testing::idat_chunk(solid_image(1, 1, {0, 0, 0, 255}))};
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
        apng_chunks.push_back(testing::fctl_chunk({.sequence = 2 * frame, .width = 1, .height = 1}));
        apng_chunks.push_back(testing::fdat_chunk(2 * frame + 1, solid_image(1, 1, {255, 0, 0, 255})));
    }
    apng_chunks.push_back(testing::iend_chunk());
    const Bytes apng = testing::assemble_png(apng_chunks);

    std::vector<testing::WebPFrame> webp_frames;
    for (int i = 0; i < 3; ++i) webp_frames.push_back({solid_image(2, 2, {0, 0, 255, 255})});
    const Bytes webp = testing::encode_animated_webp(2, 2, webp_frames, std::make_pair(4096u, 4096u));

    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* format;
        std::function<Result<Animation>()> decode;
    };
    const std::vector<Case> cases{
        // Canvas and saved rectangle: 2 x 50 MB.
        {"GIF", [&] { return AnimatedGif::load_from_bytes(gif, 90 * kMiB); }},
        // Canvas, saved rectangle and decoded frame: 3 x 64 MiB.
        {"APNG", [&] { return AnimatedPng::load_from_bytes(apng, 150 * kMiB); }},
        // libwebp's current and previous canvases: 2 x 64 MiB.
        {"WebP", [&] { return AnimatedWebP::load_from_bytes(webp, 120 * kMiB); }},
    };
    for (const Case& c : cases) {
        const auto animation = c.decode();
        ASSERT_FALSE(animation) << c.format;
        EXPECT_NE(animation.error().report().find("decoder needs more than"), std::string::npos)
            << c.format << ": " << animation.error().report();
    }
}

}  // namespace
}  // namespace orvel::media
