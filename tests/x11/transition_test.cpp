/*
 * Steps a transition by hand and reads single pixels back from the root window after chosen steps.
 * A renderer is made from the picture on screen, the new picture, an area and a style; show_step
 * then takes a fraction from 0.0, all old, to 1.0, all new. No clock is involved, so the tests
 * pick the fractions themselves. Solid colours make the expected value of a pixel easy to work
 * out: a plain blend for fades, one colour or the other for wipes and circles.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>

#include "support/image_fixtures.hpp"
#include "support/xserver.hpp"
#include "x11/connection.hpp"
#include "x11/transition.hpp"

namespace orvel::x11 {
namespace {

using testing::Rgba;
using testing::XClient;
using testing::XServer;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

// Red on screen, blue to come, on a 320x240 Xvfb.
class TransitionSteps : public ::testing::Test {
protected:
    // The display is set before Connection::create, which is given no name. Both pixmaps are made
    // on connection_, so they can only be created once it exists.
    void SetUp() override {
        auto server = XServer::start({.width = 320, .height = 240});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
        from_ = solid_pixmap(0xff0000);
        to_ = solid_pixmap(0x0000ff);
        // The old picture is what the screen shows when a transition starts.
        xcb_change_window_attributes(connection_->xcb(), connection_->root(), XCB_CW_BACK_PIXMAP, &from_);
        // A new background does not repaint a window; clearing does, and a width and height of 320
        // x 240 covers the whole root.
        xcb_clear_area(connection_->xcb(), 0, connection_->root(), 0, 0, 320, 240);
    }

    // Colour is a raw pixel value in the order red, green, blue, as in 0xff0000 for red. The
    // caller, or the renderer it is handed to, is responsible for the pixmap.
    xcb_pixmap_t solid_pixmap(std::uint32_t colour) {
        xcb_connection_t* link = connection_->xcb();
        const xcb_pixmap_t pixmap = xcb_generate_id(link);
        xcb_create_pixmap(link, connection_->root_depth(), pixmap, connection_->root(), 320, 240);
        const xcb_gcontext_t gc = xcb_generate_id(link);
        xcb_create_gc(link, gc, pixmap, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t all{0, 0, 320, 240};
        xcb_poly_fill_rectangle(link, pixmap, gc, 1, &all);
        // The context can go at once: the server handles a link's requests in order, so the fill
        // is done by then.
        xcb_free_gc(link, gc);
        return pixmap;
    }

    Rgba at(std::uint32_t x, std::uint32_t y) {
        // Steps are sent on the connection's link and read over the client's, so without this sync
        // the read could see the screen before the step.
        EXPECT_TRUE(testing::sync(connection_->xcb()));
        auto pixels = client_->read_root_pixels();
        // A fatal assertion is not possible in a function that returns a value, so a failed read
        // is recorded here and an empty colour returned.
        EXPECT_TRUE(pixels) << pixels.error().report();
        return pixels ? testing::pixel_at(*pixels, x, y) : Rgba{};
    }

    TransitionRenderer renderer(config::TransitionStyle style, display::Rect area = {0, 0, 320, 240}) {
        // Each renderer takes its own new picture over.
        auto made = TransitionRenderer::create(*connection_, from_, solid_pixmap(0x0000ff), area, style);
        EXPECT_TRUE(made) << made.error().report();
        return std::move(*made);
    }

    std::unique_ptr<XServer> server_;
    std::optional<testing::ScopedDisplay> display_;
    std::optional<Connection> connection_;
    std::optional<XClient> client_;
    xcb_pixmap_t from_ = XCB_NONE;
    xcb_pixmap_t to_ = XCB_NONE;
};

TEST_F(TransitionSteps, FadeBlendsAndEndsExactlyOnTheNewPicture) {
    TransitionRenderer fade = renderer({config::TransitionKind::Fade});
    ASSERT_TRUE(fade.show_step(*connection_, 0.0));
    EXPECT_EQ(at(10, 10), kRed);
    ASSERT_TRUE(fade.show_step(*connection_, 0.5));
    const Rgba middle = at(10, 10);
    // Half of 255 is about 128, and green plays no part. The bounds are wide because this test
    // only asks for a mixture; the exact blend is checked in the next one.
    EXPECT_GT(middle[0], 100);
    EXPECT_LT(middle[0], 155);
    EXPECT_GT(middle[2], 100);
    EXPECT_LT(middle[2], 155);
    ASSERT_TRUE(fade.show_step(*connection_, 1.0));
    EXPECT_EQ(at(10, 10), kBlue);
    EXPECT_EQ(at(319, 239), kBlue);
    // The finished picture must also be the one other programs find through the root property.
    EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), fade.front());
}

TEST_F(TransitionSteps, EachFadeStepIsTheExactBlendAtItsOwnFraction) {
    // Close colours with a channel that starts at 0, stepped as a 4 s fade
    // at 60 steps a second is: a step built on the step before would round
    // its small share away each time and stay behind.
    constexpr Rgba kOld{1, 255, 0, 255};
    constexpr Rgba kNew{101, 155, 58, 255};
    // 4 x 60 = 240 steps. Over them red rises by 100, about 0.42 a step, and blue by 58, about
    // 0.24, both too little to survive rounding to whole values one step at a time.
    constexpr int kSteps = 240;
    auto made = TransitionRenderer::create(*connection_, solid_pixmap(0x01ff00), solid_pixmap(0x659b3a),
                                           {0, 0, 320, 240}, {config::TransitionKind::Fade});
    ASSERT_TRUE(made) << made.error().report();
    // Every step is shown, but the whole root is read back only at these few, spread from start to
    // end.
    const std::set<int> checked{2, 24, 60, 96, 120, 180, 216, 239};
    for (int step = 1; step < kSteps; ++step) {
        // At step 60 the fraction is 0.25, which gives red 1 x 0.75 + 101 x 0.25 = 26, green 230
        // and blue 14.5. The cast keeps the division from being done in integers, which would give
        // 0 each time.
        const double fraction = double(step) / kSteps;
        ASSERT_TRUE(made->show_step(*connection_, fraction));
        if (!checked.contains(step)) continue;
        const Rgba shown = at(160, 120);
        for (std::size_t channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(shown[channel], kOld[channel] * (1 - fraction) + kNew[channel] * fraction, 1.0)
                << "channel " << channel << " at " << fraction;
    }
    // The last step gets no tolerance: the new picture must be there exactly, at the centre and in
    // the far corner.
    ASSERT_TRUE(made->show_step(*connection_, 1.0));
    EXPECT_EQ(at(160, 120), kNew);
    EXPECT_EQ(at(319, 239), kNew);
}

// One direction with two probe points, placed on opposite sides of the halfway line so that a wipe
// running the wrong way fails both checks.
struct WipeCase {
    const char* name;
    config::WipeDirection direction;
    std::uint32_t new_x, new_y, old_x, old_y;  // halfway: a pixel already new, one still old
};

class WipeSteps : public TransitionSteps, public ::testing::WithParamInterface<WipeCase> {};

TEST_P(WipeSteps, TheNewPictureComesInFromTheEdgeAndCoversEverything) {
    const WipeCase& c = GetParam();
    TransitionRenderer wipe = renderer({config::TransitionKind::Wipe, c.direction});
    ASSERT_TRUE(wipe.show_step(*connection_, 0.5));
    EXPECT_EQ(at(c.new_x, c.new_y), kBlue);
    EXPECT_EQ(at(c.old_x, c.old_y), kRed);
    // Only the old point is looked at again, since it is the one that still had to change.
    ASSERT_TRUE(wipe.show_step(*connection_, 1.0));
    EXPECT_EQ(at(c.old_x, c.old_y), kBlue);
}

// The direction names where the edge travels, not where it starts. For Left the edge stands near x
// = 160 halfway, with x = 300 already new and x = 20 still old, so the picture enters from the
// right. Up likewise enters from the bottom: y = 230 is new while y = 10 is old.
INSTANTIATE_TEST_SUITE_P(Directions, WipeSteps,
                         ::testing::Values(WipeCase{"Left", config::WipeDirection::Left, 300, 120, 20, 120},
                                           WipeCase{"Right", config::WipeDirection::Right, 20, 120, 300, 120},
                                           WipeCase{"Up", config::WipeDirection::Up, 160, 230, 160, 10},
                                           WipeCase{"Down", config::WipeDirection::Down, 160, 10, 160, 230}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransitionSteps, GrowOpensACircleFromItsOrigin) {
    TransitionRenderer grow = renderer({config::TransitionKind::Grow, {}, config::TransitionPoint{40, 40}});
    // The origin must be covered early, whereas (300, 220) is about 316 pixels away from (40, 40)
    // and must still be outside the circle.
    ASSERT_TRUE(grow.show_step(*connection_, 0.3));
    EXPECT_EQ(at(40, 40), kBlue);
    EXPECT_EQ(at(300, 220), kRed);
    ASSERT_TRUE(grow.show_step(*connection_, 1.0));
    EXPECT_EQ(at(300, 220), kBlue);
    EXPECT_EQ(at(0, 239), kBlue);
}

TEST_F(TransitionSteps, OnlyTheAreaChanges) {
    // The right half as one monitor.
    TransitionRenderer fade = renderer({config::TransitionKind::Fade}, {160, 0, 160, 240});
    // The area spans x = 160 to 319, so x = 200 is inside and x = 100 outside. The full step is
    // used because any spill over the border would then be plain blue.
    ASSERT_TRUE(fade.show_step(*connection_, 1.0));
    EXPECT_EQ(at(200, 100), kBlue);
    EXPECT_EQ(at(100, 100), kRed);
}

TEST_F(TransitionSteps, AnAreaBeyondSixteenBitsIsRefusedRatherThanWrapped) {
    // Wrapped to 16 bits, 65696 would be a 160-pixel-wide area.
    for (const display::Rect area : {display::Rect{0, 0, 65696, 240}, display::Rect{-40000, 0, 160, 240}}) {
        auto made = TransitionRenderer::create(*connection_, from_, solid_pixmap(0x0000ff), area,
                                               {config::TransitionKind::Fade});
        // X11 positions are signed 16-bit, so -40000 is below the lowest, -32768, and would wrap
        // to 25536. The message is compared as well, so that a refusal for some other reason does
        // not count.
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(),
                  fmt::format("The area {}x240 at {},0 lies beyond X11's coordinates", area.width, area.x));
    }
}

TEST_F(TransitionSteps, EveryStepStartsFromTheScreenAsItWasEvenOnceThatPixmapIsGone) {
    // What a transition started from (a step of one it interrupts, an
    // animation's frame) may go at once; the halfway blend is still red
    // with blue, and the same at each step rather than piled up.
    TransitionRenderer fade = renderer({config::TransitionKind::Fade});
    // Freed after the renderer was made and before its first step, so no step may look the old
    // picture up by this id again.
    xcb_free_pixmap(connection_->xcb(), from_);
    // The same fraction three times over: blending onto the previous result would take red from
    // about 128 to 64 and then 32, while starting from the original keeps it at 128.
    for (int repeat = 0; repeat < 3; ++repeat) {
        ASSERT_TRUE(fade.show_step(*connection_, 0.5));
        const Rgba middle = at(10, 10);
        EXPECT_NEAR(middle[0], 128, 2);
        EXPECT_NEAR(middle[2], 128, 2);
    }
}

// The fixture has red on the root, but the renderer is told nothing about it. Black at the start
// shows that it goes by its argument and does not read the screen.
TEST_F(TransitionSteps, WithNothingKnownOnScreenItStartsFromBlack) {
    auto made = TransitionRenderer::create(*connection_, std::nullopt, solid_pixmap(0x0000ff), {0, 0, 320, 240},
                                           {config::TransitionKind::Fade});
    ASSERT_TRUE(made) << made.error().report();
    ASSERT_TRUE(made->show_step(*connection_, 0.0));
    EXPECT_EQ(at(100, 100), (Rgba{0, 0, 0, 255}));
    ASSERT_TRUE(made->show_step(*connection_, 0.5));
    const Rgba middle = at(100, 100);
    // Red stays at 0 because neither black nor blue has any; a trace of it would mean the
    // fixture's red had leaked into the blend.
    EXPECT_EQ(middle[0], 0);
    EXPECT_NEAR(middle[2], 128, 2);
}

}  // namespace
}  // namespace orvel::x11
