/*
 * Tests how animated pictures are decoded and then played on the root window of a test X server.
 * The first test only decodes; the others build an AnimationLoop and mostly call run() on the
 * test's own thread. Where run() would not end by itself, a second thread sets the shared stop
 * flag or kills the server, and is joined once run() returns. A separate X client reads the screen
 * and _XROOTPMAP_ID, so the checks rest on what another program would see.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/animation_decode.hpp"
#include "media/gif.hpp"
#include "support/animation_fixtures.hpp"
#include "support/xserver.hpp"
#include "x11/animation_loop.hpp"

namespace orvel::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Rgba;
using testing::solid_gif_frame;
using testing::solid_image;
using Clock = std::chrono::steady_clock;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
const testing::Palette kPalette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Red, green and blue frames of `width` x `height`, each shown for
// `hundredths` / 100 s.
Bytes three_colour_gif(std::uint16_t width, std::uint16_t height, int hundredths) {
    // The fifth argument of each frame is its palette index: 0 red, 1 green, 2 blue. Each frame
    // covers the whole picture.
    return testing::encode_animated_gif(
        width, height, kPalette,
        {solid_gif_frame(0, 0, width, height, 0, hundredths), solid_gif_frame(0, 0, width, height, 1, hundredths),
         solid_gif_frame(0, 0, width, height, 2, hundredths)});
}

media::Animation three_colour_animation(int hundredths) {
    auto animation = media::AnimatedGif::load_from_bytes(three_colour_gif(8, 6, hundredths));
    EXPECT_TRUE(animation) << animation.error().report();
    return animation ? std::move(*animation) : media::Animation{};
}

// The name picks the decoder, in upper or lower case and with a query after it; "webp" as a folder
// in the address is enough. The same plain PNG gives different errors under .png and .apng. A name
// of no known kind, such as movie.mp4, is tried as a GIF, so GIF bytes decode and PNG bytes fail.
TEST(DecodeAnimation, SourceNameChoosesTheDecoderAndSingleFramesAreRefused) {
    const Bytes gif = three_colour_gif(2, 2, 10);
    const Bytes still_gif = testing::encode_animated_gif(2, 2, kPalette, {solid_gif_frame(0, 0, 2, 2, 0)});
    const Bytes webp = testing::encode_animated_webp(
        2, 2, {{solid_image(2, 2, kRed), 0, 0, 50, true, false}, {solid_image(2, 2, kBlue), 0, 0, 50, true, false}});
    const Bytes one_frame_webp =
        testing::encode_animated_webp(2, 2, {{solid_image(2, 2, kRed), 0, 0, 50, true, false}});
    const Bytes still_webp = testing::encode_webp(solid_image(2, 2, kRed));
    const Bytes apng = testing::encode_apng(2, 2, {{solid_image(2, 2, kRed)}, {solid_image(2, 2, kGreen)}});
    const Bytes one_frame_apng = testing::encode_apng(2, 2, {{solid_image(2, 2, kRed)}});
    const Bytes png = testing::encode_png(solid_image(2, 2, kRed));

    struct Case {
        std::string source;
        // A reference, so the encoded pictures above must outlive the table.
        const Bytes& bytes;
        std::string label;  // or the error
        bool succeeds;
    };
    const std::vector<Case> cases{
        {"/walls/loop.gif", gif, "GIF", true},
        {"/walls/LOOP.GIF", still_gif, "GIF is not animated (single frame)", false},
        {"/walls/clip.webp", webp, "WebP", true},
        {"https://example.org/webp/clip", webp, "WebP", true},
        {"https://example.org/clip.WEBP?size=2", one_frame_webp, "WebP is not animated (single frame)", false},
        {"/walls/still.webp", still_webp, "WebP is not animated", false},
        {"/walls/spin.apng", apng, "APNG", true},
        {"/walls/spin.png", apng, "APNG", true},
        {"/walls/spin.png", one_frame_apng, "PNG is not animated", false},
        {"/walls/photo.png", png, "PNG is not animated (use without --animate)", false},
        {"/walls/photo.apng", png, "Failed to load APNG: PNG is not animated (APNG)", false},
        {"https://example.org/photo.apng?v=2", png, "Failed to load APNG: PNG is not animated (APNG)", false},
        {"/walls/movie.mp4", gif, "GIF", true},
        {"/walls/movie.mp4", png, "Failed to create GIF decoder", false},
    };
    for (const Case& c : cases) {
        auto decoded = media::decode_animation(c.bytes, c.source);
        ASSERT_EQ(decoded.has_value(), c.succeeds) << c.source << ": " << (decoded ? "" : decoded.error().report());
        if (c.succeeds) {
            EXPECT_EQ(decoded->label, c.label) << c.source;
            // The comparison adds 1 for a GIF, which has three frames here, while the WebP and
            // APNG ones have two.
            EXPECT_EQ(decoded->animation.frames.size(), 2u + (c.label == "GIF")) << c.source;
        } else {
            EXPECT_EQ(decoded.error().message(), c.label) << c.source;
        }
    }
}

class AnimationLoopOnScreen : public ::testing::Test {
protected:
    // The display must be set before Connection::create(), which is given no display name. This is
    // SetUp and not a constructor because ASSERT needs a function that returns void.
    void SetUp() override {
        auto server = testing::XServer::start({.width = 64, .height = 48});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto connection = x11::Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
    }

    AnimationLoop make_loop(media::Animation animation, std::uint32_t max_fps = 60, bool skip_frames = true) {
        auto loop =
            AnimationLoop::create(std::move(animation), *connection_, max_fps, config::ScaleMode::Fill, skip_frames);
        EXPECT_TRUE(loop) << loop.error().report();
        return std::move(*loop);
    }

    testing::XClient observer() {
        auto client = testing::XClient::connect(server_->display());
        EXPECT_TRUE(client) << client.error().report();
        return std::move(*client);
    }

    // Members go in reverse order: the connection closes while its server still runs, and the
    // server goes last.
    std::unique_ptr<testing::XServer> server_;
    std::optional<testing::ScopedDisplay> display_;
    std::optional<x11::Connection> connection_;
};

TEST_F(AnimationLoopOnScreen, InfoSummarisesTheDecodedAnimation) {
    AnimationLoop loop = make_loop(three_colour_animation(10));
    const AnimationInfo info = loop.info();
    EXPECT_EQ(info.frame_count, 3u);
    // Three frames of 10 hundredths are 300 ms, and 3 / 0.3 s gives 10 frames a second.
    EXPECT_EQ(info.total_duration, 300ms);
    EXPECT_DOUBLE_EQ(info.fps, 10.0);
    EXPECT_EQ(info.width, 8u);
    EXPECT_EQ(info.height, 6u);
    EXPECT_FALSE(info.paused);
    loop.paused_flag()->store(true);
    EXPECT_TRUE(loop.info().paused);
    std::move(loop).destroy(*connection_);
}

// What the screen showed, each time it changed, and the pixmap named in
// _XROOTPMAP_ID at that moment.
struct Shown {
    Rgba colour;
    std::optional<xcb_pixmap_t> pixmap;
};

TEST_F(AnimationLoopOnScreen, PlaysFramesInOrderFromTheFirstThroughBothPixmapsUntilStopped) {
    // Each frame stays 200 ms and the watcher pauses 2 ms between looks, so each colour should be
    // seen.
    AnimationLoop loop = make_loop(three_colour_animation(20));
    auto stop = loop.stop_flag();
    std::vector<Shown> shown;
    std::thread watcher([&] {
        testing::XClient client = observer();
        const auto deadline = Clock::now() + 10s;
        // Six changes are two rounds of the colours. The deadline lets the watcher set the stop
        // flag even when it has seen too few; without it run() would go on and the join would not
        // be reached.
        while (shown.size() < 6 && Clock::now() < deadline) {
            auto screen = client.read_root_pixels();
            if (screen) {
                // The bottom right corner of the 64x48 screen. The 8x6 picture has the same 4:3
                // shape, so scaled with Fill it reaches there.
                const Rgba colour = testing::pixel_at(*screen, 63, 47);
                // Black is the screen before the first frame; the same colour again is the same
                // frame still showing.
                if (colour != Rgba{0, 0, 0, 255} && (shown.empty() || shown.back().colour != colour))
                    shown.push_back({colour, client.read_pixmap_property("_XROOTPMAP_ID")});
            }
            std::this_thread::sleep_for(2ms);
        }
        stop->store(true);
    });
    auto played = loop.run(*connection_);
    watcher.join();
    ASSERT_TRUE(played) << played.error().report();

    ASSERT_EQ(shown.size(), 6u);
    // Which pixmap is in front at the stop depends on the number of swaps, so either is accepted
    // below, and neighbouring changes must differ. The ids are noted before destroy() takes the
    // loop.
    const xcb_pixmap_t front = loop.buffer().front();
    const xcb_pixmap_t back = loop.buffer().back();
    const std::vector<Rgba> cycle{kRed, kGreen, kBlue};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].colour, cycle[i % 3]) << "change " << i;
        ASSERT_TRUE(shown[i].pixmap) << "change " << i;
        EXPECT_TRUE(*shown[i].pixmap == front || *shown[i].pixmap == back) << "change " << i;
        if (i > 0) {
            EXPECT_NE(shown[i].pixmap, shown[i - 1].pixmap) << "change " << i;
        }
    }

    std::move(loop).destroy(*connection_);
    testing::XClient client = observer();
    // Waits until the server has handled this connection's requests, so the pixmaps are freed
    // before another client asks about them.
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_FALSE(client.pixmap_exists(front));
    EXPECT_FALSE(client.pixmap_exists(back));
}

TEST_F(AnimationLoopOnScreen, StopWhilePausedReturnsWithoutShowingAnything) {
    AnimationLoop loop = make_loop(three_colour_animation(10));
    loop.paused_flag()->store(true);
    auto stop = loop.stop_flag();
    std::thread stopper([stop] {
        // Three times a frame's 100 ms, so a loop that ignored the pause would have shown
        // something by then.
        std::this_thread::sleep_for(300ms);
        stop->store(true);
    });
    auto played = loop.run(*connection_);
    stopper.join();
    EXPECT_TRUE(played) << played.error().report();
    EXPECT_FALSE(observer().read_pixmap_property("_XROOTPMAP_ID"));
    std::move(loop).destroy(*connection_);
}

TEST_F(AnimationLoopOnScreen, LoopWithoutFramesHasNothingToDisplay) {
    AnimationLoop loop = make_loop(media::Animation{});
    auto played = loop.run(*connection_);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), "No frames to display");
    // Creation accepts an empty animation and run() refuses it; with no duration to divide by, the
    // rate is 0.
    EXPECT_EQ(loop.info().fps, 0.0);
    std::move(loop).destroy(*connection_);
}

TEST_F(AnimationLoopOnScreen, LostServerEndsRunWithTheConnectionError) {
    AnimationLoop loop = make_loop(three_colour_animation(5));
    std::thread killer([&] {
        testing::XClient client = observer();
        // The property shows that a frame went up, so the server dies while run() is playing and
        // not before it starts.
        testing::wait_until([&] { return client.read_pixmap_property("_XROOTPMAP_ID").has_value(); }, 10s);
        server_->kill();
    });
    auto played = loop.run(*connection_);
    killer.join();
    ASSERT_FALSE(played);
    EXPECT_TRUE(played.error().message().starts_with("X11 operation failed: ")) << played.error().report();
}

}  // namespace
}  // namespace orvel::x11
