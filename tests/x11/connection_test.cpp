/*
 * Runs Connection against private X servers and checks the outcome from outside. A typical test
 * starts a server, points DISPLAY at it through ScopedDisplay, creates the connection, and lets a
 * separate XClient read back root properties, pixmaps and pixels. DISPLAY has to be set before
 * Connection::create, which takes the server's name from it. The two clients use separate links,
 * so several tests call is_alive before looking: its round trip makes sure the server has handled
 * what the connection sent. Failures come from a bad DISPLAY, a killed server or a drawing
 * callback that reports an error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/xserver.hpp"
#include "x11/connection.hpp"

namespace orvel::x11 {
namespace {

using testing::ScopedDisplay;
using testing::XClient;
using testing::XServer;

// Every pixel a different colour, so a misplaced row or column shows; the
// top-left one is the reference pixel 0x11, 0x22, 0x33.
media::RgbaImage pattern(std::uint32_t width, std::uint32_t height) {
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 4];
            // The casts wrap at 256. Green gives the row modulo 256 and blue, once the row is
            // known, the column modulo 256; pixel (2, 1) is 15, 3, 7.
            pixel[0] = static_cast<std::uint8_t>(x * 7 + y);
            pixel[1] = static_cast<std::uint8_t>(y * 3);
            pixel[2] = static_cast<std::uint8_t>(x + y * 5);
            pixel[3] = 0xFF;
        }
    }
    // A 0x0 image has no first pixel to overwrite. The alpha of 0x44 is deliberately not 0xFF, so
    // comparisons with the screen must go through opaque().
    if (!image.pixels.empty()) {
        image.pixels[0] = 0x11;
        image.pixels[1] = 0x22;
        image.pixels[2] = 0x33;
        image.pixels[3] = 0x44;
    }
    return image;
}

// The image as the screen shows it: alpha is not part of a depth-24 pixel.
media::RgbaImage opaque(media::RgbaImage image) {
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
    return image;
}

// Returns null after recording a failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Callers therefore check the pointer with ASSERT_TRUE before using
// it.
std::unique_ptr<XServer> start_server(testing::XServerOptions options = {}) {
    auto server = XServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error().report();
    return server ? std::move(*server) : nullptr;
}

// A second client that shares no state with the connection under test, so what it reads is what
// the server really holds.
XClient observe(const XServer& server) {
    auto client = XClient::connect(server.display());
    EXPECT_TRUE(client) << client.error().report();
    return std::move(*client);
}

TEST(ConnectionCreate, FailsWithNoDisplayWhenDisplayIsUnsetOrNotUtf8) {
    // The unset variable is the empty optional; the byte 0xFF cannot occur in UTF-8. Both must
    // give the same message and no causes, since no connection was attempted.
    for (const std::optional<std::string>& display :
         {std::optional<std::string>{}, std::optional<std::string>{"\xff:0"}}) {
        ScopedDisplay scoped(display);
        auto connection = Connection::create();
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().message(), "DISPLAY environment variable not set. Is an X11 server running?");
        EXPECT_TRUE(connection.error().causes().empty());
    }
}

TEST(ConnectionCreate, EmptyDisplayIsAConnectionFailureShowingTheEmptyName) {
    ScopedDisplay scoped(std::string{});
    auto connection = Connection::create();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(),
              "Failed to connect to X server at '': invalid display name. Is the X server running?");
    EXPECT_EQ(connection.error().causes(), std::vector<std::string>{"invalid display name"});
}

TEST(ConnectionCreate, DisplayWithoutServerIsAConnectionFailure) {
    auto server = start_server();
    ASSERT_TRUE(server);
    // Starting a server and killing it gives a well-formed display name that nobody serves any
    // more, so the failure comes from connecting and not from parsing the name.
    server->kill();
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_FALSE(connection);
    // Only the start and the end of the message are pinned; what follows "connection error" is
    // left open.
    EXPECT_TRUE(connection.error().message().starts_with("Failed to connect to X server at '" + server->display() +
                                                         "': connection error"))
        << connection.error().message();
    EXPECT_TRUE(connection.error().message().ends_with(". Is the X server running?"));
    EXPECT_EQ(connection.error().causes().size(), 1u);
}

TEST(ConnectionCreate, ReadsTheScreenAndCreatesItsResources) {
    auto server = start_server({.width = 320, .height = 200});
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    XClient client = observe(*server);

    EXPECT_EQ(connection->screen_dimensions(), (std::pair<std::uint16_t, std::uint16_t>{320, 200}));
    EXPECT_EQ(connection->root(), client.root());
    EXPECT_EQ(connection->root_depth(), 24);
    EXPECT_NE(connection->xrootpmap_atom(), connection->esetroot_atom());
    EXPECT_FALSE(connection->current_pixmap());
    // The GC exists on the server: it can draw.
    xcb_pixmap_t pixmap = xcb_generate_id(connection->xcb());
    // The pixmap has the root's depth because a GC can only draw on drawables of the depth it was
    // made for; another depth would give an error even with a valid GC.
    xcb_create_pixmap(connection->xcb(), 24, pixmap, connection->root(), 1, 1);
    // Drawing zero points changes nothing but still makes the server look up the GC. The checked
    // form is needed so that xcb_request_check can fetch the error of this very request; null
    // means it was accepted.
    auto cookie =
        xcb_poly_point_checked(connection->xcb(), XCB_COORD_MODE_ORIGIN, pixmap, connection->gc(), 0, nullptr);
    xcb_generic_error_t* error = xcb_request_check(connection->xcb(), cookie);
    EXPECT_EQ(error, nullptr);
    std::free(error);
}

TEST(SetWallpaper, PublishesOnePixmapInBothPropertiesAndPaintsTheImage) {
    // 640 wide makes the upload five PutImage bands, the last one partial.
    auto server = start_server({.width = 640, .height = 480});
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    const media::RgbaImage image = pattern(640, 480);

    ASSERT_TRUE(connection->set_wallpaper(image));
    // Waits until the server has handled the requests. Without it the observer, on its own link,
    // could look before the properties and pixels are in place.
    ASSERT_TRUE(connection->is_alive());

    XClient client = observe(*server);
    const auto xrootpmap = client.read_pixmap_property("_XROOTPMAP_ID");
    const auto esetroot = client.read_pixmap_property("ESETROOT_PMAP_ID");
    ASSERT_TRUE(xrootpmap) << "missing, or not PIXMAP/32 with one element";
    EXPECT_EQ(esetroot, xrootpmap);
    EXPECT_EQ(connection->current_pixmap(), xrootpmap);
    EXPECT_TRUE(client.pixmap_exists(*xrootpmap));

    auto screen = client.read_root_pixels();
    ASSERT_TRUE(screen) << screen.error().report();
    EXPECT_EQ(screen->pixels[0], 0x11);
    EXPECT_EQ(screen->pixels[1], 0x22);
    EXPECT_EQ(screen->pixels[2], 0x33);
    EXPECT_TRUE(screen->pixels == opaque(image).pixels) << "root window does not show the image";
    // The pixmap is read as well as the window: other programs find the wallpaper through the
    // properties, and a window can look right while the pixmap does not.
    auto stored = client.read_pixels(*xrootpmap, 640, 480);
    ASSERT_TRUE(stored) << stored.error().report();
    EXPECT_TRUE(stored->pixels == opaque(image).pixels) << "pixmap does not hold the image";
}

TEST(SetWallpaper, SecondCallFreesThePixmapOfTheFirst) {
    auto server = start_server();
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    XClient client = observe(*server);

    ASSERT_TRUE(connection->set_wallpaper(pattern(64, 48)));
    // Kept as a copy, because the next set_wallpaper replaces the current pixmap and the old id is
    // needed to ask whether it is gone.
    const auto first = connection->current_pixmap();
    ASSERT_TRUE(first);
    media::RgbaImage second_image = pattern(64, 48);
    // One changed byte tells the two images apart, so the last check proves that the screen shows
    // the second one.
    second_image.pixels[0] = 0x99;
    ASSERT_TRUE(connection->set_wallpaper(second_image));
    ASSERT_TRUE(connection->is_alive());

    const auto second = connection->current_pixmap();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(client.pixmap_exists(*first));
    EXPECT_TRUE(client.pixmap_exists(*second));
    EXPECT_EQ(client.read_pixmap_property("_XROOTPMAP_ID"), second);
    EXPECT_EQ(client.read_pixmap_property("ESETROOT_PMAP_ID"), second);
    auto screen = client.read_root_pixels();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->pixels[0], 0x99);
}

TEST(SetWallpaper, PixmapDiesWithAnOrdinaryConnection) {
    auto server = start_server();
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    // The observer is outside the inner scope, so it can still ask about the pixmap once the
    // connection is closed.
    XClient client = observe(*server);
    std::optional<xcb_pixmap_t> pixmap;
    {
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        ASSERT_TRUE(connection->set_wallpaper(pattern(64, 48)));
        pixmap = connection->current_pixmap();
    }
    ASSERT_TRUE(pixmap);
    // The server notices a closed connection in its own time, so the pixmap is polled for up to
    // five seconds instead of being checked once.
    EXPECT_TRUE(testing::wait_until([&] { return !client.pixmap_exists(*pixmap); }, std::chrono::seconds(5)));
}

// Hands the rows of `image` on, stopping after `rows` of them, then fails
// when `failure` says so.
struct RowsOf {
    // A reference, so the image must outlive the call that draws from this object.
    const media::RgbaImage& image;
    std::uint32_t rows;
    // Null means success.
    const char* failure = nullptr;

    // Rows go out from the top in order. `rows` must not exceed the image's height, as it is not
    // checked here. The failure is reported after the rows have been handed on, which imitates a
    // decoder that breaks off midway; with `rows` at 20, twenty rows are already in the sink by
    // then.
    Status operator()(media::RowSink& sink) const {
        for (std::uint32_t y = 0; y < rows; ++y) sink.put_row(y, image.row(y));
        if (failure != nullptr) return fail("{}", failure);
        return {};
    }
};

TEST(SetWallpaperRows, ShowsTheRowsAsSetWallpaperShowsThePicture) {
    // 1000 wide: the rows go in bands of 65, the last one partial.
    auto server = start_server({.width = 1000, .height = 600});
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    XClient client = observe(*server);
    const media::RgbaImage image = pattern(1000, 600);

    // 600 rows in bands of 65 make nine full bands and a tenth of 15 rows, so a last band that was
    // not sent would show.
    ASSERT_TRUE(connection->set_wallpaper_rows(RowsOf{image, 600}));
    const auto pixmap = client.read_pixmap_property("_XROOTPMAP_ID");
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(client.read_pixmap_property("ESETROOT_PMAP_ID"), pixmap);
    auto screen = client.read_root_pixels();
    ASSERT_TRUE(screen) << screen.error().report();
    EXPECT_TRUE(screen->pixels == opaque(image).pixels) << "root window does not show the rows";

    // Rows not handed on are black.
    ASSERT_TRUE(connection->set_wallpaper_rows(RowsOf{image, 100}));
    screen = client.read_root_pixels();
    ASSERT_TRUE(screen);
    media::RgbaImage expected = opaque(image);
    std::fill(expected.pixels.begin() + 100 * 1000 * 4, expected.pixels.end(), 0);
    // The fill also cleared the alpha bytes, but the screen is read back as opaque, so they are
    // set again from the first missing row on.
    for (std::size_t i = 100 * 1000 * 4 + 3; i < expected.pixels.size(); i += 4) expected.pixels[i] = 0xFF;
    EXPECT_TRUE(screen->pixels == expected.pixels) << "rows not drawn are not black";
}

TEST(SetWallpaperRows, AFailedDrawingShowsNothingAndLeavesNoPixmap) {
    auto server = start_server({.width = 64, .height = 48});
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    XClient client = observe(*server);
    const media::RgbaImage before = pattern(64, 48);
    ASSERT_TRUE(connection->set_wallpaper(before));
    const auto shown = client.read_pixmap_property("_XROOTPMAP_ID");

    media::RgbaImage other = pattern(64, 48);
    // A flat grey, unlike the picture on screen, so that a row leaking out of the failed drawing
    // would be noticed.
    std::fill(other.pixels.begin(), other.pixels.end(), 0x80);
    const Status failed = connection->set_wallpaper_rows(RowsOf{other, 20, "the decoder gave up"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the decoder gave up");
    ASSERT_TRUE(connection->is_alive());  // a round trip: all it sent has been done
    // The old pixmap must stay published and visible: a drawing may take its place only after it
    // has succeeded.
    EXPECT_EQ(client.read_pixmap_property("_XROOTPMAP_ID"), shown);
    auto screen = client.read_root_pixels();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->pixels == opaque(before).pixels);
    // xcb hands out ids in order: the pixmap drawn into came next after the
    // shown one, and is gone.
    EXPECT_FALSE(client.pixmap_exists(*shown + 1));
}

// `pixel_bytes` stands apart from the size so that a case can claim more rows than its buffer
// holds.
struct SizeCase {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t pixel_bytes;
};

TEST(SetWallpaper, ImageOfAnotherSizeIsShownAtTheTopLeftOverBlack) {
    auto server = start_server({.width = 64, .height = 48});
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    XClient client = observe(*server);

    // The cases share one connection and their order matters. "larger" covers the whole 64x48
    // screen, so the black that "wider but shorter" leaves below row 10 shows that nothing of the
    // previous wallpaper remains.
    const std::vector<SizeCase> cases{
        {"smaller", 40, 30, 40 * 30 * 4},
        {"larger", 100, 70, 100 * 70 * 4},
        {"wider but shorter", 100, 10, 100 * 10 * 4},
        {"pixels missing", 64, 48, 64 * 20 * 4 + 7},
        {"empty", 0, 0, 0},
    };
    for (const SizeCase& c : cases) {
        media::RgbaImage image = pattern(c.width, c.height);
        image.pixels.resize(c.pixel_bytes);
        ASSERT_TRUE(connection->set_wallpaper(image)) << c.name;
        ASSERT_TRUE(connection->is_alive()) << c.name;
        auto screen = client.read_root_pixels();
        ASSERT_TRUE(screen) << c.name;

        // Whole rows only: "pixels missing" has 64 * 20 * 4 + 7 = 5127 bytes, and 5127 / 256 gives
        // 20 rows, the seven extra bytes being dropped. A width of zero is handled first to avoid
        // dividing by zero.
        const std::size_t present_rows =
            c.width == 0 ? 0 : std::min<std::size_t>(c.height, c.pixel_bytes / (c.width * 4));
        for (std::uint32_t y = 0; y < 48; ++y) {
            for (std::uint32_t x = 0; x < 64; ++x) {
                const std::uint8_t* shown = &screen->pixels[(std::size_t{y} * 64 + x) * 4];
                std::vector<std::uint8_t> expected{0, 0, 0};
                if (x < c.width && y < present_rows) {
                    // The source is stepped by its own width and the screen by 64; with one stride
                    // for both, the 100-wide images would be compared askew.
                    const std::uint8_t* source = &image.pixels[(std::size_t{y} * c.width + x) * 4];
                    expected = {source[0], source[1], source[2]};
                }
                // Fatal, so that a wrong picture stops at its first bad pixel instead of reporting
                // up to 3072 of them.
                ASSERT_EQ(std::vector<std::uint8_t>(shown, shown + 3), expected) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(IsAlive, TurnsFalseWhenTheServerDiesAndLaterRequestsFail) {
    auto server = start_server();
    ASSERT_TRUE(server);
    ScopedDisplay scoped(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    // Shows that the answer is true while the server runs, so the false below is a change and not
    // a constant.
    EXPECT_TRUE(connection->is_alive());

    server->kill();
    EXPECT_FALSE(connection->is_alive());
    // A dead server must come back as an error from the call itself, not pass unnoticed because
    // requests are merely queued.
    auto status = connection->set_wallpaper(pattern(64, 48));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with("X11 operation failed: ")) << status.error().message();
}

TEST(XServerHarness, RestartServesTheSameDisplayAfresh) {
    auto server = start_server();
    ASSERT_TRUE(server);
    // Copied before the restart for the comparison after it. DISPLAY stays at this name
    // throughout, so the second create reaches the new server only if that took over the same
    // display.
    const std::string display = server->display();
    ScopedDisplay scoped(display);
    {
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection->keep_wallpaper_on_close();
        ASSERT_TRUE(connection->set_wallpaper(pattern(64, 48)));
    }
    ASSERT_TRUE(server->restart()) << "restart failed";
    EXPECT_EQ(server->display(), display);
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    EXPECT_TRUE(connection->is_alive());
    XClient client = observe(*server);
    // The wallpaper set above published this property on the old root window; finding it now would
    // mean that the same server was still running.
    EXPECT_FALSE(client.read_pixmap_property("_XROOTPMAP_ID")) << "the old server's state survived";
}

}  // namespace
}  // namespace orvel::x11
