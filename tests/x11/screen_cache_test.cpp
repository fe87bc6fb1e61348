/*
 * Checks a cache that keeps whole screens as server-side pixmaps under string keys, within a
 * budget in bytes. A wallpaper is set through the connection, the cache remembers it, and later
 * shows bring it back by key. Results are read from the root window over a second client, so they
 * reflect what the server displays. Because the two links are not ordered against each other, the
 * connection has to be synced before the client looks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/image_fixtures.hpp"
#include "support/xserver.hpp"
#include "x11/connection.hpp"
#include "x11/screen_cache.hpp"

namespace orvel::x11 {
namespace {

using testing::Rgba;
using testing::ScopedDisplay;
using testing::XClient;
using testing::XServer;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr std::uint16_t kWidth = 64;
constexpr std::uint16_t kHeight = 48;
// 64 x 48 x 4 = 12288 bytes for one screen, the unit in which the tests below set their budgets.
constexpr std::uint64_t kScreenBytes = std::uint64_t{kWidth} * kHeight * 4;

class ScreenCacheOnXvfb : public ::testing::Test {
protected:
    // Connection::create is given no display name, so display_ has to be in place before it is
    // called.
    void SetUp() override {
        auto server = XServer::start({.width = kWidth, .height = kHeight});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
    }

    // The order matters: remember is handed the connection and not the picture, so the wallpaper
    // must already be set. A failed set returns from this helper before anything is kept.
    void show_and_keep(ScreenCache& cache, const char* key, Rgba colour) {
        ASSERT_TRUE(connection_->set_wallpaper(testing::solid_image(kWidth, kHeight, colour)));
        cache.remember(*connection_, key);
    }

    // The colour in the middle of the root, or black when it cannot be read.
    Rgba shown() {
        EXPECT_TRUE(testing::sync(connection_->xcb()));
        auto pixels = client_->read_root_pixels();
        // No test colour is black, so a failed read cannot pass for a match.
        if (!pixels) return {0, 0, 0, 255};
        return testing::pixel_at(*pixels, kWidth / 2, kHeight / 2);
    }

    // Members are destroyed in reverse order, so both links close before the server stops.
    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<Connection> connection_;
    std::optional<XClient> client_;
};

TEST_F(ScreenCacheOnXvfb, ShowsKeptScreensAndDropsTheLeastRecentlyShownFirst) {
    // Room for exactly two screens, 24576 bytes, so a third has to push one out.
    ScreenCache cache(2 * kScreenBytes);
    show_and_keep(cache, "red", kRed);
    show_and_keep(cache, "green", kGreen);
    EXPECT_EQ(cache.used_bytes(), 2 * kScreenBytes);

    // The outer result tells whether the call worked, the inner bool whether the key was found.
    // This show also makes red the more recently used of the two.
    auto red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    EXPECT_EQ(shown(), kRed);

    // Green was shown longest ago, so the third screen takes its place.
    show_and_keep(cache, "blue", kBlue);
    EXPECT_EQ(cache.size(), 2u);
    auto green = cache.show(*connection_, "green");
    // A miss is not an error: the call succeeds and holds false.
    ASSERT_TRUE(green);
    EXPECT_FALSE(*green);
    EXPECT_EQ(shown(), kBlue);  // a miss leaves the screen alone
    red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    EXPECT_EQ(shown(), kRed);

    // Clearing frees every kept screen; the one on show is the connection's.
    const auto kept = cache.find("red");
    ASSERT_TRUE(kept);
    cache.clear();
    EXPECT_EQ(cache.used_bytes(), 0u);
    // The cache's frees travel on the connection's link while the next question goes over the
    // client's, so they must be finished first.
    EXPECT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_FALSE(client_->pixmap_exists(*kept));
    EXPECT_EQ(shown(), kRed);
}

// xwallpaper and its kind draw their picture into the pixmap _XROOTPMAP_ID
// names, so that pixmap must never be a kept screen.
TEST_F(ScreenCacheOnXvfb, AnotherProgramDrawingIntoThePublishedPixmapLeavesTheKeptScreenAlone) {
    ScreenCache cache(2 * kScreenBytes);
    show_and_keep(cache, "red", kRed);
    show_and_keep(cache, "green", kGreen);
    auto red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    const auto published = client_->read_pixmap_property("_XROOTPMAP_ID");
    ASSERT_TRUE(published);
    // The published pixmap must be a separate one even while red is on show, or the drawing below
    // would spoil the kept copy.
    EXPECT_NE(published, cache.find("red"));
    EXPECT_NE(published, cache.find("green"));

    xcb_connection_t* other = client_->get();
    const xcb_gcontext_t gc = xcb_generate_id(other);
    const std::uint32_t blue = 0x0000ff;
    xcb_create_gc(other, gc, *published, XCB_GC_FOREGROUND, &blue);
    const xcb_rectangle_t everything{0, 0, kWidth, kHeight};
    xcb_poly_fill_rectangle(other, *published, gc, 1, &everything);
    // Drawing into the pixmap need not change the window by itself; clearing the root repaints it
    // from its background.
    xcb_clear_area(other, 0, client_->root(), 0, 0, kWidth, kHeight);
    xcb_free_gc(other, gc);
    ASSERT_TRUE(testing::sync(other));
    // Shows that the foreign drawing really reached the screen; otherwise the loop below would
    // prove nothing.
    EXPECT_EQ(shown(), kBlue);

    // Green goes first because red was shown last, so both shows have to change the screen.
    for (const auto& [key, colour] : {std::pair{"green", kGreen}, std::pair{"red", kRed}}) {
        auto again = cache.show(*connection_, key);
        ASSERT_TRUE(again && *again) << key;
        EXPECT_EQ(shown(), colour) << key;
    }
}

TEST_F(ScreenCacheOnXvfb, KeepsNothingBeyondItsBudget) {
    // The second budget is 12287 bytes, one short of a screen, which pins the limit to the exact
    // byte. In both cases the wallpaper itself is still set, and only the keeping is declined.
    for (const std::uint64_t budget : {std::uint64_t{0}, kScreenBytes - 1}) {
        ScreenCache cache(budget);
        show_and_keep(cache, "red", kRed);
        EXPECT_EQ(cache.size(), 0u) << budget;
        auto shown_again = cache.show(*connection_, "red");
        ASSERT_TRUE(shown_again);
        EXPECT_FALSE(*shown_again);
    }
}

}  // namespace
}  // namespace orvel::x11
