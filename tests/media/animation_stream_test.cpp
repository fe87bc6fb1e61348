/*
 * Holds the streaming animation player to the results of the decoder that keeps every frame. Clips
 * are encoded in memory and written to a temporary directory, then opened as a VideoStream, and
 * the frames drawn from it are compared with the same bytes decoded whole, scaled and reordered to
 * BGRA. Further tests cover the frame rate cap, files that fail to open, a damaged tail, pausing,
 * the decoders' memory budget and memory growth over many loops. Each temporary directory is
 * declared before the stream that reads from it, so the stream is destroyed first.
 */
#include "media/animation_stream.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/animation_decode.hpp"
#include "media/apng.hpp"
#include "media/bgra.hpp"
#include "media/gif.hpp"
#include "media/playback.hpp"
#include "media/scaler.hpp"
#include "media/webp.hpp"
#include "support/animation_fixtures.hpp"
#include "support/process.hpp"
#include "support/stream_frames.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using config::ScaleMode;
using testing::Bytes;
using testing::Rgba;
using testing::solid_image;
using testing::TempDir;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kHalfWhite{255, 255, 255, 128};
const testing::Palette kPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

std::string write_file(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    // The stream object is a temporary, so it is flushed and closed at the end of this statement
    // and the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

VideoStreamOptions options_for(std::uint32_t width, std::uint32_t height, ScaleMode mode = ScaleMode::Fill) {
    VideoStreamOptions options;
    options.target_width = width;
    options.target_height = height;
    options.mode = mode;
    return options;
}

// The path goes in twice, as the file to read and as the source named in errors. A failure is
// recorded without stopping the test and gives a null pointer, so callers assert the result before
// using it.
std::unique_ptr<VideoStream> open_stream(const std::string& path, const VideoStreamOptions& options) {
    auto stream = VideoStream::open_animation(path, path, options);
    if (!stream) ADD_FAILURE() << stream.error().report();
    return stream ? std::move(*stream) : nullptr;
}

VideoFrame next_frame(VideoStream& stream) { return testing::next_stream_frame(stream); }

// What the kept player holds for each frame: decoded whole, scaled and laid
// out for the screen.
std::vector<std::vector<std::uint8_t>> kept_frames(const Bytes& bytes, const std::string& source,
                                                   const VideoStreamOptions& options) {
    auto decoded = decode_animation(bytes, source);
    EXPECT_TRUE(decoded) << decoded.error().report();
    std::vector<std::vector<std::uint8_t>> frames;
    // An empty list makes the caller's check of the frame count stop the test before it compares
    // anything.
    if (!decoded) return frames;
    for (const AnimationFrame& frame : decoded->animation.frames) {
        RgbaImage scaled = scale_image(frame.image, options.target_width, options.target_height, options.mode);
        // The stream delivers BGRA, so the kept pixels need the same order before they can be
        // compared byte for byte.
        rgba_to_bgra(scaled.pixels);
        frames.push_back(std::move(scaled.pixels));
    }
    return frames;
}

// Stays quiet on failure, because kept_frames decodes the same bytes and records the error. The
// caller checks that list's size before it indexes this one.
std::vector<std::chrono::nanoseconds> kept_delays(const Bytes& bytes, const std::string& source) {
    auto decoded = decode_animation(bytes, source);
    std::vector<std::chrono::nanoseconds> delays;
    if (decoded)
        for (const AnimationFrame& frame : decoded->animation.frames) delays.push_back(frame.delay);
    return delays;
}

// Works on its own copy, so a solid image can be passed in as a temporary and come back changed.
RgbaImage with_pixel(RgbaImage image, std::uint32_t x, std::uint32_t y, Rgba colour) {
    testing::set_pixel(image, x, y, colour);
    return image;
}

// The delay is a fraction of a second with a fixed denominator of 100, so the default of 10 means
// 100 ms.
testing::ApngFrame apng_frame(std::uint32_t x, std::uint32_t y, RgbaImage image, std::uint8_t dispose,
                              std::uint8_t blend, std::uint16_t delay_hundredths = 10) {
    testing::ApngFrame frame;
    frame.image = std::move(image);
    frame.x = x;
    frame.y = y;
    frame.dispose = dispose;
    frame.blend = blend;
    frame.delay_numerator = delay_hundredths;
    frame.delay_denominator = 100;
    return frame;
}

enum : int { kGifKeep = 1, kGifBackground = 2, kGifPrevious = 3 };
// Two separate sets share this enum: the first three values go into the dispose field, the last
// two into the blend field. The numbers overlap, so a constant passed to the wrong parameter would
// still compile.
enum : std::uint8_t { kApngNone = 0, kApngBackground = 1, kApngPrevious = 2, kApngSource = 0, kApngOver = 1 };

struct Clip {
    const char* name;
    std::string file;
    // A function rather than ready bytes, so a clip is encoded when its test calls it and not
    // while the table is set up.
    std::function<Bytes()> make;
    ScaleMode mode = ScaleMode::Fill;
};

// Each clip draws a small frame over a whole one, disposes of it in one of
// the format's ways and draws a third over what is left, so a stream that
// composed a frame differently from the kept decode shows it in the third
// frame's pixels; the target sizes make the scaling count too.
const std::array<Clip, 4> kClips{{
    {"GifRestoresThePrevious", "clip.gif",
     [] {
         using testing::solid_gif_frame;
         // Shown for 40 ms (4 hundredths), after which the canvas goes back to what it was before
         // this frame, all red.
         auto square = solid_gif_frame(1, 1, 2, 2, 1, 4, kGifPrevious);
         // The square's first pixel becomes transparent, so canvas pixel (1, 1) has to stay red.
         // Palette entry 3 is white, which would show if the transparent index were ignored.
         square.indices[0] = 3;
         square.transparent_index = 3;
         return testing::encode_animated_gif(
             4, 4, kPalette, {solid_gif_frame(0, 0, 4, 4, 0, 7), square, solid_gif_frame(0, 0, 1, 1, 2, 2, kGifKeep)});
     }},
    {"GifClearsToTheBackground", "clip.gif",
     [] {
         using testing::solid_gif_frame;
         // The green square at (1, 1) is cleared before the blue pixel is drawn at (3, 0), so the
         // third frame shows the hole it leaves. That last frame stores a delay of 0, and the
         // stream has to give it the same length as the kept decoder does.
         return testing::encode_animated_gif(
             4, 4, kPalette,
             {solid_gif_frame(0, 0, 4, 4, 0, 3), solid_gif_frame(1, 1, 2, 2, 1, 5, kGifBackground),
              solid_gif_frame(3, 0, 1, 1, 2, 0)});
     },
     ScaleMode::Fit},
    {"ApngBlendsOverAndRestoresThePrevious", "clip.png",
     [] {
         // The half-transparent white pixel falls on canvas pixel (1, 1) and has to mix with the
         // red beneath it. The whole square is then undone before the blue pixel is drawn, so the
         // third frame is red apart from (0, 0).
         return testing::encode_apng(
             4, 4,
             {apng_frame(0, 0, solid_image(4, 4, kRed), kApngNone, kApngSource),
              apng_frame(1, 1, with_pixel(solid_image(2, 2, kGreen), 0, 0, kHalfWhite), kApngPrevious, kApngOver, 7),
              apng_frame(0, 0, solid_image(1, 1, kBlue), kApngBackground, kApngSource, 3)});
     }},
    {"WebpReplacesAndDisposesToTheBackground", "clip.webp",
     [] {
         // With blending off, the transparent pixel punches a hole in the red at canvas (3, 2)
         // instead of letting it show. Disposal then clears the whole 2x2 area before the third
         // frame, whose stored duration is 0.
         auto half = with_pixel(solid_image(2, 2, kGreen), 1, 0, {0, 0, 0, 0});
         return testing::encode_animated_webp(4, 4,
                                              {testing::WebPFrame{solid_image(4, 4, kRed), 0, 0, 60, true, false},
                                               testing::WebPFrame{half, 2, 2, 20, false, true},
                                               testing::WebPFrame{solid_image(1, 1, kBlue), 0, 0, 0, true, false}});
     },
     ScaleMode::Fit},
}};

// gtest finds this overload by the argument's type and prints the clip's name in its messages
// instead of the object's raw bytes.
void PrintTo(const Clip& clip, std::ostream* out) { *out << clip.name; }

class EachClip : public ::testing::TestWithParam<Clip> {};

TEST_P(EachClip, StreamedFramesEqualTheKeptOnesPassAfterPassAtTheKeptTimes) {
    TempDir dir;
    const Bytes bytes = GetParam().make();
    const std::string path = write_file(dir, GetParam().file, bytes);
    // The clips are square and this target is not, so the scale mode has a say in the result.
    const VideoStreamOptions options = options_for(40, 30, GetParam().mode);
    const auto kept = kept_frames(bytes, path, options);
    const auto delays = kept_delays(bytes, path);
    ASSERT_EQ(kept.size(), 3u);
    auto stream = open_stream(path, options);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->source_width(), 4u);
    EXPECT_EQ(stream->source_height(), 4u);
    // Runs on across passes and is not reset, because stream times keep rising when the clip
    // loops. With the first clip's 70, 40 and 20 ms, the second pass starts at 130 ms.
    std::chrono::nanoseconds time{0};
    // Three passes check the restart twice, so canvas contents left over from the end of one pass
    // would show in the next.
    for (std::uint64_t pass = 0; pass < 3; ++pass) {
        for (std::size_t index = 0; index < kept.size(); ++index) {
            const VideoFrame frame = next_frame(*stream);
            ASSERT_EQ(frame.width, 40u);
            ASSERT_EQ(frame.height, 30u);
            EXPECT_EQ(frame.pass, pass) << "frame " << index;
            EXPECT_EQ(frame.time, time) << "pass " << pass << " frame " << index;
            EXPECT_EQ(frame.pixels, kept[index]) << "pass " << pass << " frame " << index;
            time += delays[index];
        }
    }
}

// gtest accepts only letters, digits and underscores in these names and requires them to be
// unique, which limits what a clip may be called.
INSTANTIATE_TEST_SUITE_P(AnimationStream, EachClip, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnimationStream, AFrameRateCapLengthensShortFramesAsTheKeptPlayerDoesAndDropsNone) {
    TempDir dir;
    using testing::solid_gif_frame;
    // 20 ms, 80 ms and 20 ms under a 20 fps cap: 50, 80 and 50 ms.
    const std::string path = write_file(
        dir, "clip.gif",
        testing::encode_animated_gif(
            4, 4, kPalette,
            {solid_gif_frame(0, 0, 4, 4, 0, 2), solid_gif_frame(0, 0, 4, 4, 1, 8), solid_gif_frame(0, 0, 4, 4, 2, 2)}));
    VideoStreamOptions options = options_for(8, 8);
    // 20 frames a second allow no frame shorter than 1000 / 20 = 50 ms.
    options.max_fps = 20;
    auto stream = open_stream(path, options);
    ASSERT_TRUE(stream);
    // These are start times, each the sum of the lengths before it: 0, 50, 50 + 80 = 130, 130 + 50
    // = 180. The fourth entry opens the second pass, which goes on to 230 and 310.
    const std::array<std::chrono::nanoseconds, 6> expected{0ms, 50ms, 130ms, 180ms, 230ms, 310ms};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // Pixels are in BGRA order, so red is byte 2, green byte 1 and blue byte 0; 2 - index % 3
        // picks the byte that has to be full.
        const VideoFrame frame = next_frame(*stream);
        EXPECT_EQ(frame.time, expected[index]) << "frame " << index;
        // Red, green, blue in turn: none dropped.
        EXPECT_EQ(frame.pixels[2 - index % 3], 255) << "frame " << index;
    }
}

struct BadFile {
    const char* name;
    std::string file;
    std::function<Bytes()> make;
};

// Not all of these are damaged: the one-frame GIF and the plain PNG are still pictures, which the
// animation decoders refuse as well.
const std::array<BadFile, 6> kBadFiles{{
    {"TruncatedGifHeader", "bad.gif",
     [] {
         return Bytes{'G', 'I', 'F', '8', '9'};
     }},
    {"GifOfOneFrame", "one.gif",
     [] { return testing::encode_animated_gif(4, 4, kPalette, {testing::solid_gif_frame(0, 0, 4, 4, 0)}); }},
    {"GifCutInItsFirstFrame", "cut.gif",
     [] {
         Bytes gif = testing::encode_animated_gif(
             4, 4, kPalette, {testing::solid_gif_frame(0, 0, 4, 4, 0), testing::solid_gif_frame(0, 0, 4, 4, 1)});
         // Keeps the first 13 + 12 + 8 + 12 = 45 bytes, where 3 * 4 is the size of the four-colour
         // palette, so the file ends before its first frame is complete.
         gif.resize(13 + 3 * 4 + 8 + 12);
         return gif;
     }},
    {"ApngWithItsFramesOutOfSequence", "bad.apng",
     [] { return testing::colour_per_frame_apng(testing::ApngDamage::SequenceOutOfOrder); }},
    {"PlainPng", "still.png", [] { return testing::encode_apng(4, 4, {}, solid_image(4, 4, kRed)); }},
    {"WebpOfRandomBytes", "noise.webp", [] { return Bytes{'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'}; }},
}};

void PrintTo(const BadFile& file, std::ostream* out) { *out << file.name; }

class EachBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(EachBadFile, FailsToOpenWithTheKeptDecodersError) {
    TempDir dir;
    const Bytes bytes = GetParam().make();
    const std::string path = write_file(dir, GetParam().file, bytes);
    // Both decoders get the path as the source name, since the reports are compared whole and
    // would differ if the names did.
    auto kept = decode_animation(bytes, path);
    ASSERT_FALSE(kept) << "the fixture decodes";
    // Called directly rather than through open_stream, which would record the expected error as a
    // test failure.
    auto stream = VideoStream::open_animation(path, path, options_for(8, 8));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().report(), kept.error().report());
}

INSTANTIATE_TEST_SUITE_P(AnimationStream, EachBadFile, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnimationStream, AMissingFileFailsToOpenNamingTheSource) {
    TempDir dir;
    // The first argument is the file to read and the second the name for messages, so the error
    // has to show where the clip came from and not its local path.
    auto stream = VideoStream::open_animation(dir.file("gone.gif"), "https://example.org/gone.gif", options_for(8, 8));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "Failed to read: https://example.org/gone.gif");
}

TEST(AnimationStream, ADamagedTailLoopsTheFramesBeforeItAsTheKeptPlayerPlaysThem) {
    TempDir dir;
    // Three good frames, and a fourth announced that never comes.
    const Bytes bytes = testing::colour_per_frame_apng(testing::ApngDamage::FramesMissing);
    const std::string path = write_file(dir, "clip.apng", bytes);
    auto stream = open_stream(path, options_for(8, 8));
    ASSERT_TRUE(stream);
    // Nine frames are three passes over the three good ones, so index / 3 is the pass and index %
    // 3 the colour.
    for (std::size_t index = 0; index < 9; ++index) {
        const VideoFrame frame = next_frame(*stream);
        ASSERT_FALSE(frame.pixels.empty());
        EXPECT_EQ(frame.pass, index / 3) << "frame " << index;
        const Rgba colour = testing::kApngFrameColours[index % 3];
        // The expected colour is RGBA and the stream's pixel BGRA, so bytes 0 and 2 are compared
        // crosswise.
        EXPECT_EQ(frame.pixels[0], colour[2]) << "frame " << index;
        EXPECT_EQ(frame.pixels[1], colour[1]) << "frame " << index;
        EXPECT_EQ(frame.pixels[2], colour[0]) << "frame " << index;
    }
    // The missing frame shortens the loop but must not be recorded as a failure of the stream.
    EXPECT_FALSE(stream->failure());
}

TEST(AnimationStream, PauseHoldsTheDecoderAndResumeGoesOnFromTheNextFrame) {
    TempDir dir;
    using testing::solid_gif_frame;
    const std::string path =
        write_file(dir, "clip.gif",
                   testing::encode_animated_gif(4, 4, kPalette,
                                                {solid_gif_frame(0, 0, 4, 4, 0), solid_gif_frame(0, 0, 4, 4, 1),
                                                 solid_gif_frame(0, 0, 4, 4, 2), solid_gif_frame(0, 0, 4, 4, 3)}));
    VideoStreamOptions options = options_for(8, 8);
    // A short queue limits how far the worker can get ahead before the pause takes hold.
    options.queue_frames = 2;
    auto stream = open_stream(path, options);
    ASSERT_TRUE(stream);
    stream->pause();
    const VideoFrame first = next_frame(*stream);
    EXPECT_EQ(first.time, 0ms);
    // The worker may have queued the frame after it before the pause; past
    // that it waits.
    std::vector<std::chrono::nanoseconds> held;
    while (auto due = stream->next_due()) held.push_back(stream->take_due(*due)->time);
    // The queue has just been emptied, so a worker that is still running has room to decode and
    // would make the descriptor readable. A return of 0 means that 300 ms went by without a frame.
    pollfd ready{stream->ready_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 300), 0) << "a paused stream decoded on";
    EXPECT_LE(held.size(), 2u);
    stream->resume();
    const VideoFrame after = next_frame(*stream);
    // Each frame lasts 100 ms, and the first one and the held ones have been taken. With one held,
    // the next starts at (1 + 1) * 100 = 200 ms; any other time would mean a frame lost or
    // repeated over the pause.
    EXPECT_EQ(after.time, std::chrono::nanoseconds((held.size() + 1) * 100ms));
}

TEST(AnimationDecodeBudget, ASinkThatLetsEachFrameGoIsNotRefusedForTheClipsLength) {
    using Decode = std::function<Result<Animation>(const Bytes&, std::size_t, FrameSink, SinkBudget)>;
    struct Case {
        const char* format;
        Bytes bytes;
        // Gives the three loaders one common signature, so a single loop can run them all.
        Decode decode;
    };
    std::vector<testing::AnimatedGifFrame> gif_frames;
    std::vector<testing::ApngFrame> apng_frames;
    std::vector<testing::WebPFrame> webp_frames;
    for (std::uint8_t index = 0; index < 5; ++index) {
        // The palette has four colours, so the fifth frame wraps round to the first.
        gif_frames.push_back(testing::solid_gif_frame(0, 0, 4, 4, index % 4));
        apng_frames.push_back(apng_frame(0, 0, solid_image(4, 4, index % 2 ? kRed : kBlue), kApngNone, kApngSource));
        webp_frames.push_back(testing::WebPFrame{solid_image(4, 4, index % 2 ? kRed : kBlue), 0, 0, 100, true, false});
    }
    const std::array<Case, 3> cases{{
        {"GIF", testing::encode_animated_gif(4, 4, kPalette, gif_frames),
         [](const Bytes& b, std::size_t max, FrameSink sink, SinkBudget budget) {
             return AnimatedGif::load_from_bytes(b, max, std::move(sink), budget);
         }},
        {"APNG", testing::encode_apng(4, 4, apng_frames),
         [](const Bytes& b, std::size_t max, FrameSink sink, SinkBudget budget) {
             return AnimatedPng::load_from_bytes(b, max, std::move(sink), budget);
         }},
        {"WebP", testing::encode_animated_webp(4, 4, webp_frames),
         [](const Bytes& b, std::size_t max, FrameSink sink, SinkBudget budget) {
             return AnimatedWebP::load_from_bytes(b, max, std::move(sink), budget);
         }},
    }};
    // Room for the decoders' working canvases (three at most) and two 4x4
    // frames, not for five.
    const std::size_t max_bytes = std::size_t{5} * 4 * 4 * 4;
    // The limit is 5 * 64 = 320 bytes: three canvases and two frames fill it, while five frames
    // use it up before any canvas is counted.
    for (const Case& c : cases) {
        std::size_t handed = 0;
        // The frame is taken by value and freed on return, so nothing builds up in the sink under
        // either budget.
        const FrameSink count = [&](AnimationFrame) {
            ++handed;
            return Status{};
        };
        EXPECT_FALSE(c.decode(c.bytes, max_bytes, count, SinkBudget::EveryFrame)) << c.format;
        // The refused run may have handed over some frames before it failed, so the count starts
        // again.
        handed = 0;
        auto released = c.decode(c.bytes, max_bytes, count, SinkBudget::FrameInHand);
        EXPECT_TRUE(released) << c.format << ": " << released.error().report();
        EXPECT_EQ(handed, 5u) << c.format;
    }
}

TEST(AnimationStream, MemoryStaysFlatOverTwentyLoops) {
    TempDir dir;
    std::vector<testing::AnimatedGifFrame> frames;
    // Eight strips, each 8 pixels wide, cover the 64-pixel canvas from x = 0 to x = 56, and each
    // is cleared before the next.
    for (std::uint8_t index = 0; index < 8; ++index)
        frames.push_back(testing::solid_gif_frame(index * 8, 0, 8, 48, index % 4, 2, kGifBackground));
    const std::string path = write_file(dir, "clip.gif", testing::encode_animated_gif(64, 48, kPalette, frames));
    auto stream = open_stream(path, options_for(640, 360));
    ASSERT_TRUE(stream);
    const auto growth = testing::allocation_growth_over_passes(*stream, 20);
    // No result and no recorded failure means that growth can't be measured here, so the test is
    // skipped. If a failure was recorded, the assertion below ends the test instead.
    if (!growth && !HasFailure()) GTEST_SKIP() << "this allocator keeps no statistics (a sanitizer's)";
    ASSERT_TRUE(growth);
    // One 640x360 frame is 920 kB; a leak of one a pass would be 16 MB by
    // now.
    EXPECT_LT(*growth, 2 * 1024 * 1024);
}

}  // namespace
}  // namespace orvel::media
