// A short-lived process keeps its wallpaper pixmap alive after it exits, so
// that compositors, which paint the root from _XROOTPMAP_ID, go on showing
// it; later runs and the daemon clean up after it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/xserver.hpp"
#include "x11/connection.hpp"

namespace orvel::x11 {
namespace {

using testing::ScopedDisplay;
using testing::XClient;
using testing::XServer;

constexpr std::uint16_t kWidth = 64;
constexpr std::uint16_t kHeight = 48;
const std::string kRetained{Connection::kRetainedPixmapProperty};

media::RgbaImage solid(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    media::RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = red;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = blue;
        image.pixels[i + 3] = 0xFF;
    }
    return image;
}

bool shows(const Result<media::RgbaImage>& pixels, const media::RgbaImage& image) {
    return pixels && pixels->pixels == image.pixels;
}

class RetainedWallpaper : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> extra_arguments) {
        auto server = XServer::start({.width = kWidth, .height = kHeight, .extra_arguments = extra_arguments});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
    }

    // What a foreground command does: one connection, one wallpaper, exit.
    // Returns the pixmap the run created itself.
    std::optional<xcb_pixmap_t> foreground_run(const media::RgbaImage& image) {
        auto connection = Connection::create();
        EXPECT_TRUE(connection) << connection.error().report();
        if (!connection) return std::nullopt;
        connection->keep_wallpaper_on_close();
        const auto status = connection->set_wallpaper(image);
        EXPECT_TRUE(status) << status.error().report();
        return connection->current_pixmap();
    }

    std::optional<xcb_pixmap_t> property(const std::string& name) { return client_->read_pixmap_property(name); }

    void set_property(const std::string& name, xcb_pixmap_t pixmap) {
        set_property_on(client_->get(), name, pixmap);
        ASSERT_TRUE(testing::sync(client_->get()));
    }

    static void set_property_on(xcb_connection_t* link, const std::string& name, xcb_pixmap_t pixmap) {
        auto* reply = xcb_intern_atom_reply(
            link, xcb_intern_atom(link, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        ASSERT_NE(reply, nullptr);
        auto root = xcb_setup_roots_iterator(xcb_get_setup(link)).data->root;
        xcb_change_property(link, XCB_PROP_MODE_REPLACE, root, reply->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        std::free(reply);
    }

    // A screen-high pixmap published and recorded by a run that exited with
    // its resources retained.
    xcb_pixmap_t leave_retained_pixmap(std::uint16_t width) {
        auto client = XClient::connect(server_->display());
        EXPECT_TRUE(client);
        if (!client) return XCB_NONE;
        xcb_connection_t* link = client->get();
        const xcb_pixmap_t pixmap = xcb_generate_id(link);
        xcb_create_pixmap(link, 24, pixmap, client->root(), width, kHeight);
        for (const std::string& name : {std::string("_XROOTPMAP_ID"), std::string("ESETROOT_PMAP_ID"), kRetained}) {
            set_property_on(link, name, pixmap);
        }
        xcb_set_close_down_mode(link, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
        EXPECT_TRUE(testing::sync(link));
        return pixmap;
    }

    Result<media::RgbaImage> pixels_of(xcb_drawable_t drawable) {
        return client_->read_pixels(drawable, kWidth, kHeight);
    }

    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<XClient> client_;
};

TEST_F(RetainedWallpaper, PixmapOutlivesTheProcessAndIsRecorded) {
    const media::RgbaImage image = solid(0x11, 0x22, 0x33);
    const auto created = foreground_run(image);
    ASSERT_TRUE(created);

    EXPECT_EQ(property("_XROOTPMAP_ID"), created);
    EXPECT_EQ(property("ESETROOT_PMAP_ID"), created);
    EXPECT_EQ(property(kRetained), created);
    EXPECT_TRUE(client_->pixmap_exists(*created));
    EXPECT_TRUE(shows(pixels_of(*created), image));
}

TEST_F(RetainedWallpaper, NextRunShowsItsImageThroughTheRetainedPixmapAndFreesItsOwn) {
    const auto first = foreground_run(solid(0x11, 0x22, 0x33));
    ASSERT_TRUE(first);
    const media::RgbaImage second_image = solid(0xAA, 0xBB, 0xCC);
    const auto second = foreground_run(second_image);
    ASSERT_TRUE(second);
    ASSERT_NE(*second, *first);

    EXPECT_EQ(property("_XROOTPMAP_ID"), first);
    EXPECT_EQ(property("ESETROOT_PMAP_ID"), first);
    EXPECT_EQ(property(kRetained), first);
    EXPECT_TRUE(shows(pixels_of(*first), second_image));
    EXPECT_TRUE(shows(client_->read_root_pixels(), second_image));
    EXPECT_TRUE(testing::wait_until([&] { return !client_->pixmap_exists(*second); }, std::chrono::seconds(5)));
}

TEST_F(RetainedWallpaper, DaemonStyleSetFreesTheRetainedPixmapAndForgetsIt) {
    const auto retained = foreground_run(solid(0x11, 0x22, 0x33));
    ASSERT_TRUE(retained);

    auto daemon = Connection::create();
    ASSERT_TRUE(daemon) << daemon.error().report();
    ASSERT_TRUE(daemon->set_wallpaper(solid(0x44, 0x55, 0x66)));
    ASSERT_TRUE(daemon->is_alive());

    EXPECT_FALSE(client_->pixmap_exists(*retained));
    EXPECT_FALSE(property(kRetained));
    EXPECT_EQ(property("_XROOTPMAP_ID"), daemon->current_pixmap());
    EXPECT_TRUE(client_->pixmap_exists(*daemon->current_pixmap()));
}

// Another wallpaper program may kill the retained client, the way such
// programs clean up after each other; the server then hands its slot, and so
// the same ids, to the next client, whose new pixmap can carry the recorded id.
TEST_F(RetainedWallpaper, RecordNamingTheInstalledPixmapIsLeftAlone) {
    const auto retained = foreground_run(solid(1, 2, 3));
    ASSERT_TRUE(retained);
    xcb_kill_client(client_->get(), *retained);
    ASSERT_TRUE(testing::sync(client_->get()));
    ASSERT_FALSE(client_->pixmap_exists(*retained));

    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    ASSERT_TRUE(connection->set_wallpaper(solid(4, 5, 6)));
    ASSERT_TRUE(connection->is_alive());
    ASSERT_EQ(connection->current_pixmap(), retained) << "precondition: the server reused the slot and the id";
    EXPECT_TRUE(client_->pixmap_exists(*retained)) << "the wallpaper just installed was freed";
    EXPECT_EQ(property(kRetained), retained);
}

// An earlier run's pixmap is not reused when it no longer fits the screen or
// is no longer the published wallpaper: it is freed and the new run keeps its
// own pixmap instead.
TEST_F(RetainedWallpaper, UnfitEarlierPixmapIsFreedAndTheNewOneKept) {
    struct Case {
        const char* name;
        std::uint16_t earlier_width;
        bool replaced_by_another_program;
    };
    for (const Case c : {Case{"screen size changed", kWidth / 2, false}, Case{"replaced meanwhile", kWidth, true}}) {
        SCOPED_TRACE(c.name);
        const xcb_pixmap_t leftover = leave_retained_pixmap(c.earlier_width);
        if (c.replaced_by_another_program) {
            const xcb_pixmap_t foreign = xcb_generate_id(client_->get());
            xcb_create_pixmap(client_->get(), 24, foreign, client_->root(), kWidth, kHeight);
            set_property("_XROOTPMAP_ID", foreign);
        }
        ASSERT_TRUE(client_->pixmap_exists(leftover));

        const media::RgbaImage image = solid(0x12, 0x34, 0x56);
        const auto created = foreground_run(image);
        ASSERT_TRUE(created);
        EXPECT_FALSE(client_->pixmap_exists(leftover));
        EXPECT_TRUE(client_->pixmap_exists(*created));
        EXPECT_EQ(property("_XROOTPMAP_ID"), created);
        EXPECT_EQ(property(kRetained), created);
        EXPECT_TRUE(shows(pixels_of(*created), image));
    }
}

// Sums the pixmaps of every client the server knows, as xrestop reports them.
std::optional<int> pixmaps_in_server(const std::string& display) {
    const std::string command = "DISPLAY=" + display + " xrestop -b -m 1 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    int total = 0;
    bool seen = false;
    char line[256];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        int count = 0;
        if (std::sscanf(line, " pixmaps : %d", &count) == 1) {
            total += count;
            seen = true;
        }
    }
    return seen ? std::optional<int>(total) : std::nullopt;
}

// Each retained client keeps its slot on the server until it is killed or
// the server resets, freed pixmap or not. With room for 64 clients, 100 runs
// would lock everyone out if each one left a client behind.
TEST_F(RetainedWallpaper, ManyRunsLeaveOneRetainedPixmapAndDoNotExhaustClientSlots) {
    server_.reset();
    start({"-maxclients", "64"});
    const auto baseline = pixmaps_in_server(server_->display());
    ASSERT_TRUE(baseline) << "xrestop gave no pixmap counts";

    std::set<xcb_pixmap_t> published;
    media::RgbaImage last;
    for (int run = 0; run < 100; ++run) {
        last = solid(static_cast<std::uint8_t>(run), 0x40, static_cast<std::uint8_t>(255 - run));
        ASSERT_TRUE(foreground_run(last)) << "run " << run;
        const auto shown = property("_XROOTPMAP_ID");
        ASSERT_TRUE(shown) << "run " << run;
        published.insert(*shown);
    }
    EXPECT_EQ(published.size(), 1u) << "every run should reuse the first run's pixmap";
    EXPECT_TRUE(shows(client_->read_root_pixels(), last));
    EXPECT_EQ(pixmaps_in_server(server_->display()), *baseline + 1);

    auto connection = Connection::create();
    EXPECT_TRUE(connection) << connection.error().report();
}

// A compositor started (or restarted) after the process has gone paints the
// desktop from _XROOTPMAP_ID: a pixmap that died with its process shows as
// its plain grey instead of the wallpaper.
TEST_F(RetainedWallpaper, CompositorStartedLaterShowsTheWallpaper) {
    const media::RgbaImage image = solid(0x11, 0x22, 0x33);
    ASSERT_TRUE(foreground_run(image));
    // Only the compositor's own painting may bring the image back: the
    // server itself would now paint the root magenta, on exposures too.
    xcb_connection_t* link = client_->get();
    const std::uint32_t magenta = 0xFF00FF;
    xcb_change_window_attributes(link, client_->root(), XCB_CW_BACK_PIXEL, &magenta);
    xcb_clear_area(link, 0, client_->root(), 0, 0, 0, 0);
    ASSERT_TRUE(testing::sync(link));
    ASSERT_FALSE(shows(client_->read_root_pixels(), image));

    auto picom = testing::ChildProcess::spawn({"picom", "--backend", "xrender", "--config", "/dev/null"},
                                              {"DISPLAY=" + server_->display()});
    if (!picom) GTEST_SKIP() << "picom cannot be started: " << picom.error().report();
    if (!testing::wait_until([&] { return client_->selection_owned("_NET_WM_CM_S0") || !picom->running(); },
                             std::chrono::seconds(10)) ||
        !picom->running()) {
        GTEST_SKIP() << "picom does not run on this headless server";
    }
    EXPECT_TRUE(
        testing::wait_until([&] { return shows(client_->read_root_pixels(), image); }, std::chrono::seconds(10)))
        << "the composited screen does not show the wallpaper";
    EXPECT_TRUE(picom->running());
}

}  // namespace
}  // namespace orvel::x11
