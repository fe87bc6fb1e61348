/*
 * Plays small generated clips through VideoStream and checks the pixels, size, time and pass
 * number of the frames that come out. A test builds its clip in a temporary directory, opens it
 * with a target size and scale mode, then pulls frames and samples a few points against the
 * colours the clip was made from. Since the clips have a known colour at each time, one sample
 * shows whether the right frame arrived at the right moment. Other tests watch the stream's
 * descriptor, its worker threads' processor time, its allocations, its log output and the errors
 * from files that cannot be opened.
 */
#include "media/video_stream.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/stream_frames.hpp"
#include "support/video_clips.hpp"
#include "util/log.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using config::ScaleMode;
using testing::ClipRecipe;
using testing::ColourSegment;
using testing::TempDir;

// Each segment lasts five frames at 20 frames a second, so the clip has 20 frames in one second
// and frame i shows entry i / 5: frame 7, at 350 ms, is lime.
const std::vector<ColourSegment> kFourColours{{"red"}, {"lime"}, {"blue"}, {"white"}};

// Generous: the tests share a loaded two-core machine with sanitizers.
constexpr auto kFrameDeadline = 30s;

// Hardware decoding is off by default here so that results do not depend on the machine's graphics
// device; the test for automatic selection turns it back on.
VideoStreamOptions options_for(std::uint32_t width, std::uint32_t height, ScaleMode mode = ScaleMode::Fill) {
    VideoStreamOptions options;
    options.target_width = width;
    options.target_height = height;
    options.mode = mode;
    options.decoder.hardware = HardwareDecoding::None;
    return options;
}

// Returns null after recording a failure with the full error report. A fatal assertion cannot be
// used in a function that returns a value, so each caller has to check the pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<VideoStream> open_stream(const std::string& path, const VideoStreamOptions& options) {
    auto stream = VideoStream::open(path, options);
    if (!stream) ADD_FAILURE() << stream.error().report();
    return stream ? std::move(*stream) : nullptr;
}

// A timeout gives 0 from poll and an error gives -1, so both count as no frame. The call only
// waits; it takes nothing from the stream.
bool frame_arrives_within(VideoStream& stream, int milliseconds) {
    pollfd ready{stream.ready_fd(), POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1;
}

VideoFrame next_frame(VideoStream& stream) { return testing::next_stream_frame(stream); }

// Pixels are four bytes each in the order blue, green, red, alpha, so the indices are reversed to
// give red first. At x = 60 the pixel starts 240 bytes into the row. The point must lie inside the
// frame, as nothing here checks it.
std::array<std::uint8_t, 3> rgb_at(const VideoFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* pixel = frame.row(y) + std::size_t{x} * 4;
    return {pixel[2], pixel[1], pixel[0]};
}

// Encoding moves colours a little; the clips' colours are far apart.
::testing::AssertionResult near(std::array<std::uint8_t, 3> got, std::array<std::uint8_t, 3> expected) {
    // Each channel is judged alone, and a difference of exactly 48 still passes: 207 matches 255
    // but 206 does not. The int conversions in the message make the channels print as numbers
    // rather than as characters.
    for (int c = 0; c < 3; ++c)
        if (std::abs(int{got[c]} - int{expected[c]}) > 48)
            return ::testing::AssertionFailure()
                   << "got (" << int{got[0]} << ", " << int{got[1]} << ", " << int{got[2]} << "), expected ("
                   << int{expected[0]} << ", " << int{expected[1]} << ", " << int{expected[2]} << ")";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult shows(const VideoFrame& frame, std::uint32_t x, std::uint32_t y, const std::string& colour) {
    return near(rgb_at(frame, x, y), testing::colour_value(colour)) << " at (" << x << ", " << y << ")";
}

// The file lives in the caller's TempDir, which therefore has to stay alive for as long as the
// path is used.
std::string make(const TempDir& dir, const std::string& name, ClipRecipe recipe) {
    const std::string path = dir.file(name);
    testing::make_clip(path, recipe);
    return path;
}

// Makes the clip and opens it.
std::unique_ptr<VideoStream> play(const TempDir& dir, const std::string& name, ClipRecipe recipe,
                                  const VideoStreamOptions& options) {
    return open_stream(make(dir, name, std::move(recipe)), options);
}

struct CodecCase {
    const char* name;
    const char* file;
    std::vector<std::string> encoder;
};

class EachCodec : public ::testing::TestWithParam<CodecCase> {};

// The size assertions are fatal because the colour check after them reads the pixel at (160, 120),
// the centre of a 320x240 frame. The target is wider than the 160-pixel source, so the source
// width reported by the stream must stay apart from the frame's width.
TEST_P(EachCodec, FramesAtTheirTimesShowTheirSegmentsColour) {
    TempDir dir;
    const std::string path = make(dir, GetParam().file, {.segments = kFourColours, .encoder = GetParam().encoder});
    auto stream = open_stream(path, options_for(320, 240));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->source_width(), 160u);
    for (int index = 0; index < 20; ++index) {
        const VideoFrame frame = next_frame(*stream);
        ASSERT_EQ(frame.width, 320u);
        ASSERT_EQ(frame.height, 240u);
        EXPECT_EQ(frame.time, index * 50ms) << "frame " << index;
        EXPECT_TRUE(shows(frame, 160, 120, kFourColours[index / 5].colour)) << "frame " << index;
    }
}

// The last argument names each instance after its case. GoogleTest accepts only letters, digits
// and underscores there, which limits what a case's name may contain.
INSTANTIATE_TEST_SUITE_P(VideoStream, EachCodec,
                         ::testing::Values(CodecCase{"H264", "clip.mp4", testing::h264_encoder()},
                                           CodecCase{"VP9", "clip.webm", testing::vp9_encoder()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoStream, AVariableFrameRateKeepsEachFramesOwnTime) {
    TempDir dir;
    // Five frames 100 ms apart, then two 500 ms apart.
    auto stream =
        play(dir, "vfr.mkv", {.segments = {{"red", 10, 0.5}, {"blue", 2, 1.0}}, .encoder = testing::vp9_encoder()},
             options_for(160, 120));
    ASSERT_TRUE(stream);
    // Red runs at 10 frames a second for 0.5 s, giving frames at 0 to 400 ms; blue runs at 2 a
    // second for 1 s, giving 500 and 1000 ms. A stream that worked out times from one average rate
    // would miss these values.
    const std::chrono::nanoseconds times[] = {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 1000ms};
    for (int index = 0; index < 7; ++index) {
        const VideoFrame frame = next_frame(*stream);
        EXPECT_EQ(frame.time, times[index]) << "frame " << index;
        EXPECT_TRUE(shows(frame, 80, 60, index < 5 ? "red" : "blue")) << "frame " << index;
    }
    // The muxer gives every frame the first segment's 100 ms, so the second
    // pass starts 100 ms after the last frame.
    const VideoFrame again = next_frame(*stream);
    EXPECT_EQ(again.pass, 1u);
    EXPECT_EQ(again.time, 1100ms);
    EXPECT_TRUE(shows(again, 80, 60, "red"));
}

TEST(VideoStream, LoopsWithTheFirstFrameAfterTheLastAndTimeGoingOn) {
    TempDir dir;
    auto stream =
        play(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()}, options_for(160, 120));
    ASSERT_TRUE(stream);
    // Starts below zero so that the first frame, at time 0, passes the strictly greater check.
    std::chrono::nanoseconds previous{-1};
    // Sixty frames are three passes of 20. Frame 20 is the first one again, red, but with pass 1
    // and time 1000 ms, so time runs on across the loop instead of returning to 0.
    for (int index = 0; index < 60; ++index) {
        const VideoFrame frame = next_frame(*stream);
        ASSERT_GT(frame.time, previous) << "frame " << index;
        previous = frame.time;
        EXPECT_EQ(frame.pass, static_cast<std::uint64_t>(index / 20)) << "frame " << index;
        EXPECT_EQ(frame.time, index * 50ms) << "frame " << index;
        EXPECT_TRUE(shows(frame, 80, 60, kFourColours[(index % 20) / 5].colour)) << "frame " << index;
    }
}

TEST(VideoStream, TakeDueGivesTheLatestFrameWhoseTimeHasComeAndDropsTheOnesBefore) {
    TempDir dir;
    auto stream =
        play(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()}, options_for(160, 120));
    ASSERT_TRUE(stream);
    // Let the worker fill its queue of three.
    const auto deadline = std::chrono::steady_clock::now() + kFrameDeadline;
    // The comma makes take_due run before each check; frame times start at 0, so a time of -1 ns
    // takes no frame out. The loop ends when 500 ms go by without the descriptor becoming ready,
    // which is read as a full queue, or at the deadline if a frame is waiting by then.
    while (stream->take_due(-1ns), !stream->next_due() || std::chrono::steady_clock::now() < deadline)
        if (!frame_arrives_within(*stream, 500)) break;
    EXPECT_FALSE(stream->take_due(-1ns)) << "nothing is due before the first frame";
    // With 0, 50 and 100 ms queued, asking at 120 ms must give the 100 ms frame and discard the
    // two before it. The next frame is then 150 ms, which shows that nothing later was lost.
    const auto due = stream->take_due(120ms);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->time, 100ms);
    EXPECT_EQ(next_frame(*stream).time, 150ms);
}

TEST(VideoStream, AMaxFpsDropsTheFramesInBetween) {
    TempDir dir;
    const std::string path = make(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()});
    auto options = options_for(160, 120);
    options.max_fps = 10;  // the clip has 20
    auto stream = open_stream(path, options);
    ASSERT_TRUE(stream);
    // At 10 a second every other frame of the clip is kept, which leaves ten a pass. Indices 10
    // and 11 therefore come from the second pass, at 1000 and 1100 ms, and show that the spacing
    // holds across the loop.
    for (int index = 0; index < 12; ++index) EXPECT_EQ(next_frame(*stream).time, index * 100ms) << "frame " << index;
}

// The processor time of the worker and the codec threads it started, which
// carry its name, in clock ticks; nothing when no thread has that name.
std::optional<long> worker_cpu_ticks() {
    // Stays empty until a thread matches, so that a missing worker is told apart from one that has
    // used zero ticks.
    std::optional<long> ticks;
    // Linux keeps one directory here for each thread of the process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        // The name stands in parentheses and may itself contain one, so the last closing
        // parenthesis ends it. Counting fields by spaces from the start of the line would go wrong
        // for names with spaces.
        const auto close = line.rfind(')');
        // A thread that ended after the directory was listed leaves an empty line, which has no
        // parenthesis and is skipped here, before the position of the closing one is used.
        if (open == std::string::npos || line.substr(open + 1, close - open - 1) != "orvel-video") continue;
        // Skips the closing parenthesis and the space after it, so the first field read is the
        // state.
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        // After the name: state is field 3; utime and stime are 14 and 15.
        for (int number = 3; number <= 13; ++number) fields >> field;
        long user = 0, system = 0;
        fields >> user >> system;
        ticks = ticks.value_or(0) + user + system;
    }
    return ticks;
}

TEST(VideoStream, PauseHoldsTheDecoderAndResumeGoesOnFromTheHeldFrame) {
    TempDir dir;
    // Large enough frames that decoding them takes measurable time.
    auto stream = play(dir, "clip.mp4",
                       {.segments = kFourColours, .width = 1280, .height = 720, .encoder = testing::h264_encoder()},
                       options_for(1280, 720));
    ASSERT_TRUE(stream);
    stream->pause();
    // Take what was decoded before the pause took hold.
    std::chrono::nanoseconds last{-1};
    // A time of 24 hours lies beyond any frame here, so each take empties the queue and returns
    // its latest frame. The loop goes on until a whole second passes without a new one, since the
    // worker may still finish a frame it had begun; last then holds the newest time.
    do {
        while (auto frame = stream->take_due(24h)) last = frame->time;
    } while (frame_arrives_within(*stream, 1000));
    // Fails if no frame came at all, in which case the resumed time below would have nothing to be
    // measured from.
    ASSERT_GE(last, 0ns);

    // Read only after the stream has gone quiet, because work finished after this reading would
    // count as work done during the pause.
    const auto before = worker_cpu_ticks();
    ASSERT_TRUE(before) << "no thread is named orvel-video";
    EXPECT_FALSE(frame_arrives_within(*stream, 1500)) << "a paused stream decoded";
    EXPECT_FALSE(stream->next_due());
    // Both sides are optional, so this also fails if the worker thread has ended and there are no
    // ticks to read.
    EXPECT_EQ(worker_cpu_ticks(), before) << "the paused worker used the processor";

    stream->resume();
    // Frames are 50 ms apart, so if the last one taken was at 150 ms this must be 200 ms: the
    // pause neither skips a frame nor gives one twice.
    EXPECT_EQ(next_frame(*stream).time, last + 50ms);
}

// One source size, target size and scale mode, with sample points chosen where a wrong scale or
// offset would show a different colour.
struct SizeCase {
    const char* name;
    std::uint32_t source_width, source_height, target_width, target_height;
    ScaleMode mode;
    // Points of the frame and the colour each must have.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, const char*>> points;
};

class EachSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EachSize, ComesOutAtTheTargetSizeInItsMode) {
    const SizeCase& c = GetParam();
    TempDir dir;
    auto stream = play(dir, "clip.mp4",
                       {.segments = {{"red", 10, 0.2}},
                        .width = c.source_width,
                        .height = c.source_height,
                        .encoder = testing::h264_encoder()},
                       options_for(c.target_width, c.target_height, c.mode));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->source_width(), c.source_width);
    EXPECT_EQ(stream->source_height(), c.source_height);
    const VideoFrame frame = next_frame(*stream);
    ASSERT_EQ(frame.width, c.target_width);
    ASSERT_EQ(frame.height, c.target_height);
    // Rows follow each other without padding: a 192x96 frame is exactly 73728 bytes.
    ASSERT_EQ(frame.pixels.size(), std::size_t{c.target_width} * c.target_height * 4);
    for (const auto& [x, y, colour] : c.points) EXPECT_TRUE(shows(frame, x, y, colour));
    // Alpha is the fourth byte of each pixel and must be opaque in the bars as well as in the
    // picture. The assertion is fatal so that a bad frame reports one pixel instead of up to two
    // million.
    for (std::size_t i = 3; i < frame.pixels.size(); i += 4) ASSERT_EQ(frame.pixels[i], 255) << "pixel " << i / 4;
}

// Filling 1920x1080 from 1366x768 needs the larger factor, 1.40625, which gives a width of about
// 1920.9, so the corners would show an edge lost to rounding. The 64x96 portrait fits 192x96
// unscaled at x = 64 to 127, and fills it at three times its size, 192x288, with rows cropped. The
// centred 64x48 picture covers x 64 to 127 and y 24 to 71, and its points lie just inside and just
// outside that. Tiles of 48x32 leave partial ones of 8 columns and 4 rows at the far edges of
// 200x100.
INSTANTIATE_TEST_SUITE_P(
    VideoStream, EachSize,
    ::testing::Values(
        SizeCase{"Wide1366x768FillsA1080pScreen",
                 1366,
                 768,
                 1920,
                 1080,
                 ScaleMode::Fill,
                 {{0, 0, "red"}, {1919, 1079, "red"}, {960, 540, "red"}}},
        SizeCase{"PortraitFitsWithBarsBeside",
                 64,
                 96,
                 192,
                 96,
                 ScaleMode::Fit,
                 {{10, 48, "black"}, {96, 48, "red"}, {181, 48, "black"}}},
        SizeCase{"PortraitFillsCropped", 64, 96, 192, 96, ScaleMode::Fill, {{0, 0, "red"}, {191, 95, "red"}}},
        SizeCase{"StretchedToTheWholeTarget", 64, 96, 192, 96, ScaleMode::Stretch, {{0, 0, "red"}, {191, 95, "red"}}},
        SizeCase{"CenteredUnscaled",
                 64,
                 48,
                 192,
                 96,
                 ScaleMode::Center,
                 {{63, 47, "black"}, {64, 24, "red"}, {127, 71, "red"}, {128, 72, "black"}}},
        SizeCase{"CenteredLargerIsCropped", 256, 192, 128, 96, ScaleMode::Center, {{0, 0, "red"}, {127, 95, "red"}}},
        SizeCase{"TiledAcrossTheTarget", 48, 32, 200, 100, ScaleMode::Tile, {{0, 0, "red"}, {199, 99, "red"}}},
        SizeCase{"FourKOnA1080pScreen", 3840, 2160, 1920, 1080, ScaleMode::Fill, {{0, 0, "red"}, {1919, 1079, "red"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoStream, FitPlacesTheWholePictureInTheMiddle) {
    TempDir dir;
    // Left half red, right half blue: the scaled picture's edges show where
    // it was placed.
    const std::string path = dir.file("halves.mp4");
    // Stacks two 32x64 halves into one 64x64 picture, a shape that leaves bars at both sides of a
    // 256x128 target.
    testing::run_ffmpeg(path, {"-f", "lavfi", "-i",
                               "color=c=red:s=32x64:r=10:d=0.2[l];color=c=blue:s=32x64:r=10:d=0.2[r];"
                               "[l][r]hstack[out0]",
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
    auto stream = open_stream(path, options_for(256, 128, ScaleMode::Fit));
    ASSERT_TRUE(stream);
    const VideoFrame frame = next_frame(*stream);
    // 64x64 fitted into 256x128 is 128x128 at x = 64.
    EXPECT_TRUE(shows(frame, 60, 64, "black"));
    // The picture covers x = 64 to 191 with its halves meeting at 128. The samples keep four to
    // six pixels away from the outer edges, where scaling may blend the colours.
    EXPECT_TRUE(shows(frame, 68, 64, "red"));
    EXPECT_TRUE(shows(frame, 186, 64, "blue"));
    EXPECT_TRUE(shows(frame, 196, 64, "black"));
}

std::string read_bytes(const std::string& path) { return testing::read_file(path); }

// Overwrites a tenth of the coded frames, in the middle of the file's media
// data, with a pattern; the index and the headers stay whole.
void damage_middle(const std::string& path) {
    std::string bytes = read_bytes(path);
    const auto media = bytes.find("mdat");
    // The assertion returns from this helper only, not from the test that called it, and needs the
    // helper to return void.
    ASSERT_NE(media, std::string::npos);
    const auto index = bytes.find("moov", media);
    // The index may stand before the media data or after it. With none after it, the media data is
    // taken to run to the end of the file.
    const std::size_t end = index == std::string::npos ? bytes.size() : index;
    const std::size_t length = (end - media) / 10;
    // If the media data runs from 48 to 10048, this overwrites 1000 bytes from 5048 on. The file
    // keeps its length, so the offsets in its index still hold.
    const std::size_t at = media + (end - media) / 2;
    for (std::size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<char>(0x5a ^ (i * 37));
    testing::write_file(path, bytes);
}

struct BadInputCase {
    const char* name;
    // Writes the input into the directory and returns its path.
    std::function<std::string(const TempDir&)> make;
    // Each part must occur somewhere in the error's full report, causes included; their order is
    // not checked.
    std::vector<std::string> message_parts;
};

class EachBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(EachBadInput, FailsToOpenWithAClearMessage) {
    TempDir dir;
    const std::string path = GetParam().make(dir);
    // Opens directly rather than through open_stream, which would record the expected error as a
    // test failure.
    auto stream = VideoStream::open(path, options_for(64, 48));
    ASSERT_FALSE(stream) << "opened " << path;
    const std::string report = stream.error().report();
    for (const auto& part : GetParam().message_parts) EXPECT_THAT(report, ::testing::HasSubstr(part));
}

INSTANTIATE_TEST_SUITE_P(
    VideoStream, EachBadInput,
    ::testing::Values(
        BadInputCase{"Truncated",
                     [](const TempDir& dir) {
                         const std::string path =
                             make(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()});
                         const std::string bytes = read_bytes(path);
                         // Half the file still begins like a video, so the expected message says
                         // it cannot be read, not that it is no video.
                         testing::write_file(path, bytes.substr(0, bytes.size() / 2));
                         return path;
                     },
                     {"Cannot read ", "clip.mp4 as a video"}},
        BadInputCase{"RandomBytesNamedMp4",
                     [](const TempDir& dir) {
                         std::string bytes(4096, '\0');
                         // A fixed formula keeps the bytes the same on each run: 0, 138, 25 and so
                         // on, repeating after 251 bytes.
                         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
                         testing::write_file(dir.file("noise.mp4"), bytes);
                         return dir.file("noise.mp4");
                     },
                     {"Not a video: ", "noise.mp4"}},
        BadInputCase{
            "GifNamedMp4",
            [](const TempDir& dir) {
                // ffmpeg chooses the output format from the file name, so the file is written as a
                // GIF first and renamed afterwards.
                testing::run_ffmpeg(dir.file("anim.gif"), {"-f", "lavfi", "-i", "color=c=red:s=32x32:r=10:d=0.3"});
                std::filesystem::rename(dir.file("anim.gif"), dir.file("anim.mp4"));
                return dir.file("anim.mp4");
            },
            {"Not a video: ", "anim.mp4"}},
        BadInputCase{"HtmlNamedMp4",
                     [](const TempDir& dir) {
                         testing::write_file(dir.file("page.mp4"),
                                             "<!DOCTYPE html><html><body>Not found</body></html>");
                         return dir.file("page.mp4");
                     },
                     {"Not a video: "}},
        BadInputCase{"OnlySound",
                     [](const TempDir& dir) {
                         // The container is valid and opens as one; only the missing picture
                         // stream makes it unusable.
                         testing::run_ffmpeg(dir.file("sound.mp4"),
                                             {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac"});
                         return dir.file("sound.mp4");
                     },
                     {"No video stream in ", "sound.mp4"}},
        BadInputCase{"UnknownCodec",
                     [](const TempDir& dir) {
                         // An FFV1 clip whose codec tag is renamed to one no decoder knows.
                         const std::string path = dir.file("odd.mkv");
                         testing::run_ffmpeg(path, {"-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.2", "-c:v", "ffv1"});
                         std::string bytes = read_bytes(path);
                         const auto at = bytes.find("FFV1");
                         // The replacement has the same length as the tag, so the sizes stored in
                         // the file stay right and only the codec is unknown.
                         if (at != std::string::npos) bytes.replace(at, 4, "ZZZZ");
                         testing::write_file(path, bytes);
                         return path;
                     },
                     {"Cannot decode unknown (\"ZZZZ\") video in ", "odd.mkv", "no decoder"}},
        BadInputCase{"NamedPipe",
                     [](const TempDir& dir) {
                         // Nothing ever writes to this pipe, and an ordinary open for reading
                         // would wait for a writer. The stream has to refuse it by its file type
                         // for the test to finish.
                         const std::string path = dir.file("pipe.mp4");
                         ::mkfifo(path.c_str(), 0600);
                         return path;
                     },
                     {"Not a regular file: ", "a named pipe"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoStream, ADamagedMiddleIsPassedOverAndPlaybackGoesOn) {
    TempDir dir;
    const std::string path = make(
        dir, "clip.mp4", {.segments = kFourColours, .width = 320, .height = 240, .encoder = testing::h264_encoder()});
    damage_middle(path);
    auto stream = open_stream(path, options_for(160, 120));
    ASSERT_TRUE(stream);
    std::size_t first_pass = 0;
    bool saw_white = false;
    for (;;) {
        const VideoFrame frame = next_frame(*stream);
        ASSERT_FALSE(frame.pixels.empty());
        // Waiting for a frame of the third pass means that the damaged part was met twice and did
        // not stop the loop either time.
        if (frame.pass > 1) break;
        if (frame.pass == 0) {
            ++first_pass;
            saw_white = saw_white || near(rgb_at(frame, 80, 60), {255, 255, 255});
        }
    }
    // A whole pass has 20 frames, so fewer shows that the damage did hit coded frames. White is
    // the last segment, so seeing it proves that decoding recovered after the middle.
    EXPECT_LT(first_pass, 20u) << "no damaged frame was passed over";
    EXPECT_TRUE(saw_white) << "playback did not go on past the damage";
    EXPECT_FALSE(stream->failure());
}

TEST(VideoStream, MemoryStaysFlatOverTwentyLoops) {
    TempDir dir;
    auto stream = play(dir, "clip.mp4",
                       {.segments = kFourColours, .width = 640, .height = 360, .encoder = testing::h264_encoder()},
                       options_for(640, 360));
    ASSERT_TRUE(stream);
    const auto growth = testing::allocation_growth_over_passes(*stream, 20);
    // No figure and no failure means that the allocator cannot be measured, so the test is
    // skipped. No figure after a recorded failure falls through to the assertion below instead of
    // hiding behind a skip.
    if (!growth && !HasFailure()) GTEST_SKIP() << "this allocator keeps no statistics (a sanitizer's)";
    ASSERT_TRUE(growth);
    // One decoded 640x360 picture is 350 kB; a leak of one a pass would be
    // 6 MB by now.
    EXPECT_LT(*growth, 2 * 1024 * 1024);
}

TEST(VideoStream, AutomaticHardwareDecodingFallsBackToSoftwareWithOneInfoLine) {
    TempDir dir;
    const std::string path = make(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()});
    auto options = options_for(160, 120);
    options.decoder.hardware = HardwareDecoding::Auto;
    log::init(/*verbose=*/false, /*color=*/false);
    ::testing::internal::CaptureStdout();
    auto stream = open_stream(path, options);
    // The capture ends before the stream is checked, so that a failed assertion cannot leave
    // standard output redirected.
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stream);
    // Without this line in the log a device was opened and no fallback took place, so there is
    // nothing to check.
    if (logged.find("No VA-API device opened") == std::string::npos) GTEST_SKIP() << "this machine has a VA-API device";
    EXPECT_THAT(logged, ::testing::HasSubstr("INFO"));
    EXPECT_THAT(logged, ::testing::HasSubstr("decoding clip.mp4 in software"));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_TRUE(shows(next_frame(*stream), 80, 60, "red"));
}

TEST(VideoStream, CodecThreadsCanBeMoreThanOne) {
    TempDir dir;
    const std::string path = make(dir, "clip.mp4", {.segments = kFourColours, .encoder = testing::h264_encoder()});
    auto options = options_for(160, 120);
    // With two threads decoding, frames must still come out in order with their own times, down to
    // the last ones of the clip.
    options.decoder.codec_threads = 2;
    auto stream = open_stream(path, options);
    ASSERT_TRUE(stream);
    for (int index = 0; index < 20; ++index) {
        const VideoFrame frame = next_frame(*stream);
        EXPECT_EQ(frame.time, index * 50ms);
        EXPECT_TRUE(shows(frame, 80, 60, kFourColours[index / 5].colour)) << "frame " << index;
    }
}

}  // namespace
}  // namespace orvel::media
