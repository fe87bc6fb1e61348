// Compact frames must show on the root exactly what whole frames show, for
// every way the three formats compose a frame, frame after frame and round
// the loop: both are made from the same file by the worker's own load and
// read back from a real X server.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/animation_load.hpp"
#include "support/animation_fixtures.hpp"
#include "support/xserver.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"

namespace orvel::daemon {
namespace {

using testing::Bytes;
using testing::solid_image;

// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete on return. Binary mode keeps the encoded bytes unchanged.
void write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The screen and the loads share this size. The 40x30 clips have the same 4:3 shape, so Fill
// scales them by 8 both ways (320/40, 240/30) and crops nothing.
constexpr std::uint16_t kWidth = 320;
constexpr std::uint16_t kHeight = 240;

// Neighbouring pixels differ, so a frame drawn at the wrong offset changes the result, and the
// seed sets one frame's colours apart from another's. With seed 1, the pixel at x 2, y 3 is (19,
// 22, 25). Alpha stays as solid_image filled it, since only the first three bytes are rewritten.
media::RgbaImage gradient(std::uint32_t width, std::uint32_t height, std::uint8_t alpha, std::uint8_t seed) {
    media::RgbaImage image = solid_image(width, height, {0, 0, 0, alpha});
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.row(y) + std::size_t{x} * 4;
            // The cast wraps modulo 256: x 39 with seed 1 gives 352, stored as 96.
            pixel[0] = static_cast<std::uint8_t>(x * 9 + seed);
            pixel[1] = static_cast<std::uint8_t>(y * 7 + seed);
            pixel[2] = static_cast<std::uint8_t>((x + y) * 5);
        }
    return image;
}

// Sub-rectangles, transparency and every disposal: kept, restored to the
// background, restored to the frame before.
Bytes gif_with_every_disposal() {
    const testing::Palette palette{{0, 0, 0}, {250, 20, 20}, {20, 250, 20}, {20, 20, 250}, {240, 240, 0}};
    testing::AnimatedGifFrame holed = testing::solid_gif_frame(8, 6, 16, 12, 4, 4, 1);
    // Every third index becomes the transparent one. As 16 columns leave a remainder of 1 when
    // divided by 3, the holes shift by one column per row and form diagonals.
    for (std::size_t i = 0; i < holed.indices.size(); i += 3) holed.indices[i] = 0;
    holed.transparent_index = 0;
    // The last argument of a frame is its disposal in GIF numbering: 1 keeps, 2 clears to the
    // background, 3 restores what was there before, 0 leaves it unspecified. The holed frame
    // overlaps both the cleared and the restored rectangle, so a wrong disposal shows through its
    // holes.
    return testing::encode_animated_gif(
        40, 30, palette,
        {testing::solid_gif_frame(0, 0, 40, 30, 1, 4, 1), testing::solid_gif_frame(4, 4, 12, 10, 2, 4, 2),
         testing::solid_gif_frame(20, 10, 14, 14, 3, 4, 3), holed, testing::solid_gif_frame(0, 20, 40, 10, 2, 4, 0)});
}

// Blending over and replacing, and disposal to nothing and to the frame
// before.
Bytes apng_with_every_operation() {
    std::vector<testing::ApngFrame> frames;
    // After the offsets come the delay as a fraction, 1/25 s or 40 ms, then the disposal and the
    // blend operation. This first frame covers the whole canvas, as APNG requires. The one with
    // alpha 200 replaces instead of blending, which leaves partly transparent pixels on the canvas
    // itself.
    frames.push_back({gradient(40, 30, 255, 1), 0, 0, 1, 25, 0, 0});
    frames.push_back({gradient(16, 12, 128, 2), 6, 4, 1, 25, 1, 1});
    frames.push_back({gradient(20, 10, 90, 3), 10, 12, 1, 25, 2, 1});
    frames.push_back({gradient(12, 12, 200, 4), 22, 2, 1, 25, 0, 0});
    frames.push_back({gradient(40, 6, 255, 5), 0, 24, 1, 25, 0, 1});
    return testing::encode_apng(40, 30, frames);
}

Bytes webp_with_every_operation() {
    std::vector<testing::WebPFrame> frames;
    // The offsets are even because WebP stores them halved. The duration is in milliseconds, so 40
    // matches the pace of the APNG clip.
    frames.push_back({gradient(40, 30, 255, 1), 0, 0, 40, true, false});
    frames.push_back({gradient(16, 12, 128, 2), 6, 4, 40, true, true});
    frames.push_back({gradient(20, 10, 90, 3), 10, 12, 40, false, false});
    frames.push_back({gradient(12, 12, 200, 4), 22, 2, 40, true, false});
    return testing::encode_animated_webp(40, 30, frames);
}

// One parameter of the suite: name ends up in the test's name, and file ends the path of the
// temporary file. make is a plain function pointer, so a clip is encoded in SetUp and not when the
// suite is registered.
struct Clip {
    const char* name;
    const char* file;
    Bytes (*make)();
};

// Gives each test a server of its own and two connections to it: connection_ draws, and client_
// reads the root back as a separate client would see it.
class CompactPlayback : public ::testing::TestWithParam<Clip> {
protected:
    void SetUp() override {
        auto server = testing::XServer::start({.width = kWidth, .height = kHeight});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        // Connection::create takes no display name, so the display has to be set before it is
        // called.
        display_.emplace(server_->display());
        auto connection = x11::Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
        auto client = testing::XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
        file_ = ::testing::TempDir() + "orvel-compact-" + GetParam().file;
        write_bytes(file_, GetParam().make());
    }

    // Runs a load to its end on the calling thread, so the notification callback can be empty and
    // take() follows at once. The two kinds of load differ in the compact flag alone.
    AnimationLoad::Progress load(bool compact) {
        AnimationLoad::Request request;
        request.source = file_;
        request.file = file_;
        request.width = kWidth;
        request.height = kHeight;
        request.mode = config::ScaleMode::Fill;
        request.compact = compact;
        AnimationLoad load(std::move(request), [] {});
        const std::atomic<bool> cancelled{false};
        load.run(cancelled);
        return load.take();
    }

    // Returns nothing because the ASSERT macros need a void function; the picture goes out through
    // shown.
    void show_and_read(x11::AnimationRenderer& renderer, std::vector<media::RgbaImage>& shown) {
        auto presented = renderer.present(*connection_);
        ASSERT_TRUE(presented) << presented.error().report();
        // X keeps no order between requests of different connections. Without this round trip
        // client_ could read the root before the drawing had been carried out.
        ASSERT_TRUE(testing::sync(connection_->xcb()));
        auto pixels = client_->read_root_pixels();
        ASSERT_TRUE(pixels) << pixels.error().report();
        shown.push_back(std::move(*pixels));
    }

    // Members are destroyed in reverse order, so both connections close before the server goes
    // away.
    std::unique_ptr<testing::XServer> server_;
    std::optional<testing::ScopedDisplay> display_;
    std::optional<x11::Connection> connection_;
    std::optional<testing::XClient> client_;
    std::string file_;
};

TEST_P(CompactPlayback, ShowsWhatWholeFramesShowFrameAfterFrameAndRoundTheLoop) {
    AnimationLoad::Progress whole = load(false);
    AnimationLoad::Progress compact = load(true);
    ASSERT_TRUE(whole.outcome && *whole.outcome) << whole.outcome->error().report();
    ASSERT_TRUE(compact.outcome && *compact.outcome) << compact.outcome->error().report();
    ASSERT_EQ(compact.frames.size(), whole.frames.size());
    ASSERT_TRUE(compact.loop.has_value());
    EXPECT_LT(compact.store_bytes, whole.store_bytes);

    auto whole_renderer = x11::AnimationRenderer::create(*connection_);
    ASSERT_TRUE(whole_renderer) << whole_renderer.error().report();
    std::vector<media::RgbaImage> expected;
    // Only the pixels are moved out of each frame; the delays stay behind for the comparison with
    // the compact load below.
    for (auto& frame : whole.frames) {
        auto ready = whole_renderer->adopt_frame(*connection_, std::move(std::get<media::FramePixels>(frame.pixels)));
        ASSERT_TRUE(ready) << ready.error().report();
        ASSERT_TRUE(whole_renderer->render_frame(*connection_, *ready));
        show_and_read(*whole_renderer, expected);
    }

    media::CompactFrames frames(media::TileGrid(kWidth, kHeight));
    for (std::size_t index = 0; index < compact.frames.size(); ++index) {
        EXPECT_EQ(compact.frames[index].delay, whole.frames[index].delay) << "frame " << index;
        // A delta describes a change, so the frames have to be added in playing order.
        ASSERT_TRUE(frames.add(std::move(std::get<media::FrameDelta>(compact.frames[index].pixels)),
                               compact.frames[index].delay));
    }
    // Needed before the second turn, where playback passes from the last frame back to frame 0.
    frames.close_loop(std::move(*compact.loop));
    auto renderer = x11::AnimationRenderer::create(*connection_);
    ASSERT_TRUE(renderer) << renderer.error().report();
    std::vector<media::RgbaImage> shown;
    // Two full turns and one frame more: five frames give 11 steps, and steps 5 and 10 both go
    // from the last frame to the first. Errors that build up over a loop would show in the second
    // turn.
    for (std::size_t turn = 0; turn < 2 * frames.size() + 1; ++turn) {
        const std::size_t index = turn % frames.size();
        auto rendered = renderer->render_changes(*connection_, frames, index);
        ASSERT_TRUE(rendered) << rendered.error().report();
        show_and_read(*renderer, shown);
        EXPECT_TRUE(shown.back().pixels == expected[index].pixels) << "frame " << index << " of turn " << turn;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CompactPlayback,
                         ::testing::Values(Clip{"Gif", "disposal.gif", gif_with_every_disposal},
                                           Clip{"Apng", "operations.apng", apng_with_every_operation},
                                           Clip{"WebP", "operations.webp", webp_with_every_operation}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnimationLoadLimit, AClipPastTheMemoryLimitStreamsFromItsFileInstead) {
    const std::string file = ::testing::TempDir() + "orvel-limit.gif";
    write_bytes(file, gif_with_every_disposal());
    AnimationLoad::Request request;
    request.source = file;
    request.file = file;
    request.width = 2000;
    request.height = 1500;
    request.compact = true;
    // At 2000x1500 one whole RGBA frame takes 12,000,000 bytes, far above this limit of 1,048,576.
    request.memory_limit = 1 << 20;
    AnimationLoad load(std::move(request), [] {});
    const std::atomic<bool> cancelled{false};
    load.run(cancelled);
    AnimationLoad::Progress progress = load.take();
    ASSERT_TRUE(progress.outcome.has_value());
    ASSERT_TRUE(*progress.outcome) << progress.outcome->error().report();
    EXPECT_TRUE(progress.streamed);
    ASSERT_EQ(progress.videos.size(), 1u);
    EXPECT_EQ(progress.videos.front().places, (std::vector<display::Rect>{{0, 0, 2000, 1500}}));
    // The kept decode stopped at the frame that passed the limit: what was
    // handed over stays within it.
    EXPECT_LT(progress.frame_count, 5u);
    EXPECT_LE(progress.store_bytes, std::size_t{1} << 20);
    // The stream plays the clip from its first frame, at the screen's size.
    media::VideoStream& stream = *progress.videos.front().stream;
    // Time zero is the start of the clip, so a frame has to be due at once.
    const auto first = stream.take_due(std::chrono::nanoseconds{0});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 2000u);
    EXPECT_EQ(first->height, 1500u);
}

}  // namespace
}  // namespace orvel::daemon
