/*
 * Runs a ScreenCache against a throwaway X server and checks the outcome from outside. One
 * connection sets solid-colour wallpapers and lends them to the cache, while a second client reads
 * back the root's pixels, the published pixmap id and whether a pixmap still exists. A wallpaper
 * has to be set before it can be remembered, because the cache is given the connection and a key
 * but no image. Budgets are counted in whole screens of 64 * 48 * 4 = 12288 bytes.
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
constexpr std::uint64_t kScreenBytes = std::uint64_t{kWidth} * kHeight * 4;

class ScreenCacheOnXvfb : public ::testing::Test {
protected:
    // Connection::create() is given no display name, so display_ has to be in place before it. A
    // failed ASSERT here keeps the test body from running on empty optionals.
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

    void show_and_keep(ScreenCache& cache, const char* key, Rgba colour) {
        ASSERT_TRUE(connection_->set_wallpaper(testing::solid_image(kWidth, kHeight, colour)));
        cache.remember(*connection_, key);
    }

    // The colour in the middle of the root, or black when it cannot be read.
    Rgba shown() {
        // The server promises no order between requests from different connections. This round
        // trip makes sure connection_'s drawing is done before client_ reads the root.
        EXPECT_TRUE(testing::sync(connection_->xcb()));
        auto pixels = client_->read_root_pixels();
        // Black is none of the three test colours, so a failed read cannot pass for a match.
        if (!pixels) return {0, 0, 0, 255};
        return testing::pixel_at(*pixels, kWidth / 2, kHeight / 2);
    }

    // Members are destroyed in reverse order, so both X connections close before the server goes
    // away.
    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<Connection> connection_;
    std::optional<XClient> client_;
};

TEST_F(ScreenCacheOnXvfb, ShowsKeptScreensAndDropsTheLeastRecentlyShownFirst) {
    ScreenCache cache(2 * kScreenBytes);
    show_and_keep(cache, "red", kRed);
    show_and_keep(cache, "green", kGreen);
    EXPECT_EQ(cache.used_bytes(), 2 * kScreenBytes);

    // The outer result tells whether the call worked, the inner bool whether the key was held.
    // Showing red also makes it the more recent of the two, which decides the eviction below.
    auto red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    EXPECT_EQ(shown(), kRed);

    // Green was shown longest ago, so the third screen takes its place.
    show_and_keep(cache, "blue", kBlue);
    EXPECT_EQ(cache.size(), 2u);
    auto green = cache.show(*connection_, "green");
    ASSERT_TRUE(green);
    EXPECT_FALSE(*green);
    EXPECT_EQ(shown(), kBlue);  // a miss leaves the screen alone
    red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    EXPECT_EQ(shown(), kRed);

    // The screen on show is the kept pixmap itself; clearing hands it over
    // to the connection, which frees it once another wallpaper replaces it.
    const auto pixmap = client_->read_pixmap_property("_XROOTPMAP_ID");
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(connection_->current_pixmap(), pixmap);
    cache.clear(*connection_);
    EXPECT_EQ(cache.used_bytes(), 0u);
    EXPECT_EQ(shown(), kRed);
    EXPECT_TRUE(client_->pixmap_exists(*pixmap));
    ASSERT_TRUE(connection_->set_wallpaper(testing::solid_image(kWidth, kHeight, kGreen)));
    EXPECT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_FALSE(client_->pixmap_exists(*pixmap));
}

TEST_F(ScreenCacheOnXvfb, KeptScreenIsTheWallpaperItselfAndIsFreedWhenEvicted) {
    ScreenCache cache(kScreenBytes);
    show_and_keep(cache, "red", kRed);
    auto red = cache.show(*connection_, "red");
    ASSERT_TRUE(red && *red);
    // Noted while red is on show, so that its pixmap can still be looked up by id after the
    // eviction.
    const auto lent = connection_->current_pixmap();
    ASSERT_TRUE(lent);
    EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), lent);

    // Room for one screen only: keeping green evicts red, no longer on show.
    show_and_keep(cache, "green", kGreen);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(shown(), kGreen);
    EXPECT_FALSE(client_->pixmap_exists(*lent));
    auto green = cache.show(*connection_, "green");
    ASSERT_TRUE(green && *green);
    EXPECT_EQ(shown(), kGreen);
}

TEST_F(ScreenCacheOnXvfb, KeepsNothingBeyondItsBudget) {
    // Zero bytes and 12287 bytes, one short of a single screen. In both cases the wallpaper is
    // still set, but remembering it keeps nothing, and asking for it later is a miss rather than
    // an error.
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
