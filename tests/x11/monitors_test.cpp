/*
 * Asks real X servers which monitors get_outputs reports: Xvfb for a single output and for the
 * failures, Xorg's dummy driver for layouts of two and three. Tests compare the returned list, or
 * the error, with what they set up, and the last one carries the list on to pixels on the root
 * window. Connection::create takes no display name, so a ScopedDisplay has to be in place before
 * it is called. Changes to a server are made from outside the connection under test, through a
 * second client or the server helper, and must have taken effect before get_outputs asks.
 */
#include "x11/monitors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <xcb/randr.h>
#include <nlohmann/json.hpp>

#include "media/compose.hpp"
#include "support/xorg_dummy.hpp"
#include "support/xserver.hpp"
#include "util/log.hpp"
#include "x11/connection.hpp"

namespace orvel::display {

// Failure messages show outputs the way clients see them.
void PrintTo(const Output& output, std::ostream* out) { *out << to_json(output).dump(); }

}  // namespace orvel::display

namespace orvel::x11 {
namespace {

using testing::ScopedDisplay;
using testing::XClient;
using testing::XorgDummy;
using testing::XServer;

// xcb allocates replies with malloc and leaves them to the caller, so they have to go back through
// free; the delete that unique_ptr uses by default would not match.
template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

// Runs `action` with DEBUG logging on and returns what it logged.
template <class Action>
std::string logged_by(Action action) {
    log::init(/*verbose=*/true, /*color=*/false);
    ::testing::internal::CaptureStdout();
    // The action has to return normally: only the lines after it end the capture and turn DEBUG
    // logging off again.
    action();
    std::string output = ::testing::internal::GetCapturedStdout();
    log::init(/*verbose=*/false, /*color=*/false);
    return output;
}

// Only the end of the line is compared exactly, so whatever the logger puts before the module name
// does not matter, while extra text after the message is a mismatch. The level may stand anywhere
// in the line.
bool has_line(const std::string& log, std::string_view level, std::string_view message) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string ending = "orvel::x11::monitors: " + std::string(message);
        if (line.find(level) != std::string::npos && line.ends_with(ending)) return true;
    }
    return false;
}

// For tests that need one look at the server: the link and the display setting last only for this
// call, and the list is returned by value. A failure to connect comes back as the error of the
// result, so callers assert once.
Result<std::vector<display::Output>> discover(const std::string& display) {
    ScopedDisplay scoped(display);
    auto connection = Connection::create();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return get_outputs(*connection);
}

class XvfbMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = XServer::start({.width = 640, .height = 480});
        ASSERT_TRUE(started) << started.error().report();
        server = std::move(*started);
        display.emplace(server->display());
        auto created = Connection::create();
        ASSERT_TRUE(created) << created.error().report();
        connection.emplace(std::move(*created));
    }

    // The output ids in the server's order and the configuration timestamp,
    // asked for over a link of the test's own.
    std::pair<std::vector<xcb_randr_output_t>, xcb_timestamp_t> screen_outputs(XClient& client) {
        ReplyPtr<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
            client.get(), xcb_randr_get_screen_resources_current(client.get(), client.root()), nullptr));
        // An empty list stands for a failed request; callers notice it by asserting the size or
        // through at(0), which throws.
        if (!resources) return {};
        // This points into the reply, so the ids are copied into a vector before the reply is
        // freed on return.
        const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
        return {{outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(resources.get())},
                resources->config_timestamp};
    }

    // Members are destroyed in reverse order, so the connection goes first, then the display
    // setting, and the server last. Declaring the server below the connection would take it away
    // from under an open link.
    std::unique_ptr<XServer> server;
    std::optional<ScopedDisplay> display;
    std::optional<Connection> connection;
};

TEST_F(XvfbMonitors, TheOneOutputCoversTheScreenAndIsPrimaryOnlyWhenSetSo) {
    auto monitors = get_outputs(*connection);
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors, (std::vector<display::Output>{{"screen", 0, 0, 640, 480, false}}));

    auto client = XClient::connect(server->display());
    ASSERT_TRUE(client) << client.error().report();
    const auto [outputs, timestamp] = screen_outputs(*client);
    ASSERT_EQ(outputs.size(), 1u);
    xcb_randr_set_output_primary(client->get(), client->root(), outputs.front());
    // The request above is only queued on this client's link, and the server promises no order
    // between two links. Without the round trip, get_outputs on the other connection could still
    // see no primary.
    ASSERT_TRUE(testing::sync(client->get()));

    monitors = get_outputs(*connection);
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors, (std::vector<display::Output>{{"screen", 0, 0, 640, 480, true}}));
}

TEST_F(XvfbMonitors, LogsTheServersVersionAndEachMonitorAtDebug) {
    auto client = XClient::connect(server->display());
    ASSERT_TRUE(client) << client.error().report();
    xcb_randr_set_output_primary(client->get(), client->root(), screen_outputs(*client).first.at(0));
    ASSERT_TRUE(testing::sync(client->get()));

    // Starts as an error, so the assertion below fails if the action never assigns a result.
    Result<std::vector<display::Output>> monitors = fail("not run");
    const std::string log = logged_by([&] { monitors = get_outputs(*connection); });
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_TRUE(has_line(log, "DEBUG", "Found monitor: screen (640x480 at 0,0, primary)")) << log;
    // Only the major version is fixed here, since the minor one depends on the server.
    EXPECT_NE(log.find("DEBUG orvel::x11::monitors: RandR version: 1."), std::string::npos) << log;
}

// An id the server does not know gets an error reply, as an output that
// vanished between two requests would.
TEST_F(XvfbMonitors, AnOutputWhoseInfoFailsIsLeftOutWithAWarning) {
    auto client = XClient::connect(server->display());
    ASSERT_TRUE(client) << client.error().report();
    auto [outputs, timestamp] = screen_outputs(*client);
    ASSERT_EQ(outputs.size(), 1u);
    const xcb_randr_output_t unknown = 0x7ffffff;
    // The unknown id stands on both sides of the real one: the loop has to go on after a failure,
    // and a later failure must not lose what was already found.
    const std::vector<xcb_randr_output_t> listed{unknown, outputs.front(), unknown};

    std::vector<display::Output> monitors;
    const std::string log =
        logged_by([&] { monitors = detail::describe_outputs(connection->xcb(), listed, timestamp, XCB_NONE); });

    // Not primary, because XCB_NONE was passed as the primary output.
    EXPECT_EQ(monitors, (std::vector<display::Output>{{"screen", 0, 0, 640, 480, false}}));
    EXPECT_TRUE(has_line(log, "WARN", "Failed to get output info: Failed to get output info")) << log;
    // An error reply concerns a single request and leaves the connection usable.
    EXPECT_TRUE(connection->is_alive());
}

TEST(MonitorsWithoutRandr, FailWithTheUnsupportedExtensionAloneAndKeepTheLink) {
    auto server = XServer::start({.extra_arguments = {"-extension", "RANDR"}});
    ASSERT_TRUE(server) << server.error().report();
    ScopedDisplay display((*server)->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();

    auto monitors = get_outputs(*connection);
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().message(), "RANDR extension not supported by the X server");
    EXPECT_TRUE(monitors.error().causes().empty());
    EXPECT_TRUE(connection->is_alive());
}

// The server is killed only after the connection is made, so the failure has to surface in
// get_outputs and not in Connection::create.
TEST(MonitorsOfALostServer, FailWithTheConnectionErrorAlone) {
    auto server = XServer::start();
    ASSERT_TRUE(server) << server.error().report();
    ScopedDisplay display((*server)->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    (*server)->kill();

    auto monitors = get_outputs(*connection);
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().message(), connection_error_text(XCB_CONN_ERROR));
    EXPECT_TRUE(monitors.error().causes().empty());
}

// Several outputs need Xorg with the dummy driver, which only root can start.
class DummyMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies may rely on the
        // server being there.
        if (::geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
        auto started = XorgDummy::start();
        ASSERT_TRUE(started) << started.error().report();
        server = std::move(*started);
    }

    // A failed ASSERT leaves only this helper: the test counts as failed, but its body goes on.
    void light(const std::string& output, std::uint16_t width, std::uint16_t height, std::uint16_t x, std::uint16_t y) {
        auto lit = server->add_monitor(output, width, height, x, y);
        ASSERT_TRUE(lit) << lit.error().report();
    }

    std::unique_ptr<XorgDummy> server;
};

TEST_F(DummyMonitors, TwoOutputsSideBySide) {
    light("DUMMY0", 640, 480, 0, 0);
    light("DUMMY1", 800, 600, 640, 0);
    ASSERT_TRUE(server->set_primary("DUMMY1"));

    auto monitors = discover(server->display());
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors,
              (std::vector<display::Output>{{"DUMMY0", 0, 0, 640, 480, false}, {"DUMMY1", 640, 0, 800, 600, true}}));
}

// By name the outputs lie at x 1440, 0 and 640, so a list left in name order would begin with
// DUMMY0 and fail.
TEST_F(DummyMonitors, ThreeOutputsComeSortedByXWhateverTheServersOrder) {
    light("DUMMY1", 640, 480, 0, 0);
    light("DUMMY2", 800, 600, 640, 0);
    light("DUMMY0", 320, 240, 1440, 0);
    // Without this DUMMY0 could be reported as primary, as it is in the tests that set none.
    ASSERT_TRUE(server->clear_primary());

    auto monitors = discover(server->display());
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors, (std::vector<display::Output>{{"DUMMY1", 0, 0, 640, 480, false},
                                                       {"DUMMY2", 640, 0, 800, 600, false},
                                                       {"DUMMY0", 1440, 0, 320, 240, false}}));
}

TEST_F(DummyMonitors, AnOutputSwitchedOffIsLeftOutThoughStillConnected) {
    light("DUMMY0", 640, 480, 0, 0);
    light("DUMMY1", 800, 600, 640, 0);
    light("DUMMY2", 320, 240, 1440, 0);
    ASSERT_TRUE(server->remove_monitor("DUMMY1"));
    auto listing = server->xrandr({});
    ASSERT_TRUE(listing) << listing.error().report();
    // The newline ties the name to the start of a line. The check proves the output is merely off,
    // so its absence below is not due to a disconnect.
    ASSERT_NE(listing->find("\nDUMMY1 connected"), std::string::npos) << *listing;

    auto monitors = discover(server->display());
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors,
              (std::vector<display::Output>{{"DUMMY0", 0, 0, 640, 480, true}, {"DUMMY2", 1440, 0, 320, 240, false}}));
}

// No secondary key: a sort that looked at y would swap these two.
TEST_F(DummyMonitors, MonitorsAtTheSameXKeepTheServersOrder) {
    light("DUMMY1", 800, 600, 0, 0);
    light("DUMMY0", 640, 480, 0, 600);

    auto monitors = discover(server->display());
    ASSERT_TRUE(monitors) << monitors.error().report();
    EXPECT_EQ(*monitors,
              (std::vector<display::Output>{{"DUMMY0", 0, 600, 640, 480, true}, {"DUMMY1", 0, 0, 800, 600, false}}));
}

media::RgbaImage solid(std::uint32_t width, std::uint32_t height, std::uint8_t red, std::uint8_t green,
                       std::uint8_t blue) {
    media::RgbaImage image{width, height, {}};
    // Widening before the multiplication keeps the pixel count from wrapping at 32 bits.
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        image.pixels.insert(image.pixels.end(), {red, green, blue, 0xFF});
    }
    return image;
}

// The whole path a per-monitor wallpaper takes: discovery, the canvas, the
// root window; the screen is read back to see what each monitor shows.
TEST_F(DummyMonitors, CompositeShowsEachMonitorsImageWhereTheMonitorIs) {
    light("DUMMY0", 320, 240, 0, 0);
    // The second monitor is 80 rows shorter than the first. The screen becomes 320 + 200 = 520
    // wide and 240 high, with an area at x 320 to 519, y 160 to 239 that no monitor shows.
    light("DUMMY1", 200, 160, 320, 0);
    ScopedDisplay display(server->display());
    auto connection = Connection::create();
    ASSERT_TRUE(connection) << connection.error().report();
    auto monitors = get_outputs(*connection);
    ASSERT_TRUE(monitors) << monitors.error().report();
    ASSERT_EQ(monitors->size(), 2u);

    std::vector<media::OutputPicture> wallpapers{{monitors->at(0), solid(320, 240, 0xFF, 0, 0)},
                                                 {monitors->at(1), solid(200, 160, 0, 0, 0xFF)}};
    const media::Composer compositor = media::Composer::for_outputs(*monitors);
    ASSERT_EQ(connection->screen_dimensions(), (std::pair<std::uint16_t, std::uint16_t>{520, 240}));
    auto canvas = compositor.composite(wallpapers);
    ASSERT_TRUE(canvas) << canvas.error().report();
    ASSERT_TRUE(connection->set_wallpaper(*canvas));

    auto client = XClient::connect(server->display());
    ASSERT_TRUE(client) << client.error().report();
    auto screen = client->read_root_pixels();
    ASSERT_TRUE(screen) << screen.error().report();
    ASSERT_EQ(screen->width, 520u);
    ASSERT_EQ(screen->height, 240u);
    // Pixels are four bytes wide; the first three are compared and the fourth is ignored.
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* at = screen->row(y) + std::size_t{x} * 4;
        return std::vector<std::uint8_t>(at, at + 3);
    };
    const std::vector<std::uint8_t> red{0xFF, 0, 0}, blue{0, 0, 0xFF}, black{0, 0, 0};
    EXPECT_EQ(pixel(0, 0), red);
    // The far corner of each monitor is its origin plus its size minus one: 319,239 for the first,
    // and 320 + 200 - 1 = 519 by 159 for the second. Together with the near corners this catches
    // an image shifted by a single pixel.
    EXPECT_EQ(pixel(319, 239), red);
    EXPECT_EQ(pixel(320, 0), blue);
    EXPECT_EQ(pixel(519, 159), blue);
    // The first row below the second monitor: its image must stop at row 159 and the rest of the
    // canvas stay black.
    EXPECT_EQ(pixel(320, 160), black);
    EXPECT_EQ(pixel(519, 239), black);
}

}  // namespace
}  // namespace orvel::x11
