/*
 * Checks that an animation renderer puts the right pixels on the root window of a private X server
 * and names the right pixmap in the root properties. A frame is prepared, drawn into the hidden
 * one of two pixmaps and then presented, which swaps the two. The tests do this over one
 * connection and read pixels, geometry and properties back over a second one. X does not order the
 * requests of two connections, so the drawing connection is synced before the second client looks.
 * The parameterised tests run once per upload method, either with whole frames or with frames
 * stored as tile differences.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/bgra.hpp"
#include "support/image_fixtures.hpp"
#include "support/xserver.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"
#include "x11/double_buffer.hpp"
#include "x11/screen_frame.hpp"

namespace orvel::x11 {
namespace {

using testing::ScopedDisplay;
using testing::XClient;
using testing::XServer;

// Every pixel different, so a misplaced band, row or column shows.
media::RgbaImage pattern(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
    // Channel sums are cut to eight bits: with seed 1, the pixel at x 40, y 0 gets 40 * 7 + 0 + 1
    // = 281, stored as 25. The seed enters all three colour sums, so two frames with nearby seeds
    // differ across the whole picture.
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.row(y) + std::size_t{x} * 4;
            pixel[0] = static_cast<std::uint8_t>(x * 7 + y + seed);
            pixel[1] = static_cast<std::uint8_t>(y * 3 + seed * 5);
            pixel[2] = static_cast<std::uint8_t>(x + y * 5 + seed * 11);
            // Opaque alpha matches what screen() returns, which lets the tests compare whole pixel
            // vectors with ==.
            pixel[3] = 0xFF;
        }
    }
    return image;
}

// Segments this process created that still exist, attached or not.
int shared_segments_of_this_process() {
    // The kernel lists one System V segment per row, and the fifth column is the pid of its
    // creator. If the table cannot be opened no row is read and the count is 0.
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string key, shmid, perms, size, cpid;
        fields >> key >> shmid >> perms >> size >> cpid;
        if (cpid == std::to_string(::getpid())) ++count;
    }
    return count;
}

// GoogleTest builds a new fixture for each test, so pixmaps and properties left by one test cannot
// reach the next. connection_ carries the renderer's work, while client_ is an independent
// observer that can only see what has reached the server.
class AnimationPresentation : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = XServer::start({.width = 640, .height = 480});
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so a test
        // never runs with these optionals half filled.
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        display_.emplace(server_->display());
        // create() is given no display name, so display_ has to be in place before it.
        auto connection = Connection::create();
        ASSERT_TRUE(connection) << connection.error().report();
        connection_.emplace(std::move(*connection));
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_.emplace(std::move(*client));
    }

    AnimationRenderer make_renderer(FrameUpload upload) {
        auto renderer = AnimationRenderer::create(*connection_, upload);
        // The ASSERT macros return without a value and so compile only in void functions; helpers
        // that return something use EXPECT.
        EXPECT_TRUE(renderer) << renderer.error().report();
        return std::move(*renderer);
    }

    ScreenFrame prepare(AnimationRenderer& renderer, media::RgbaImage image) {
        auto frame = renderer.prepare_frame(*connection_, std::move(image));
        EXPECT_TRUE(frame) << frame.error().report();
        return std::move(*frame);
    }

    // Rendering touches only the hidden pixmap, presenting brings it to the root, and the closing
    // sync makes the server finish both before client_ reads. An ASSERT that fails in here leaves
    // this helper, not the test that called it.
    void show(AnimationRenderer& renderer, const ScreenFrame& frame) {
        auto rendered = renderer.render_frame(*connection_, frame);
        ASSERT_TRUE(rendered) << rendered.error().report();
        auto presented = renderer.present(*connection_);
        ASSERT_TRUE(presented) << presented.error().report();
        ASSERT_TRUE(testing::sync(connection_->xcb()));
    }

    // What the root shows, as RGBA with alpha 255.
    media::RgbaImage screen() {
        auto pixels = client_->read_root_pixels();
        EXPECT_TRUE(pixels) << pixels.error().report();
        // A failed read yields an empty image, so a later comparison with real pixels fails
        // instead of dereferencing an error.
        return pixels ? std::move(*pixels) : media::RgbaImage{};
    }

    // Members are destroyed in reverse order, so both connections are closed before the server
    // object goes.
    std::unique_ptr<XServer> server_;
    std::optional<ScopedDisplay> display_;
    std::optional<Connection> connection_;
    std::optional<XClient> client_;
};

TEST_F(AnimationPresentation, DoubleBufferHoldsTwoScreenSizedPixmapsUntilDestroyed) {
    // The ids are kept outside the inner scope so that they can still be looked up once the buffer
    // is destroyed.
    xcb_pixmap_t front = XCB_NONE;
    xcb_pixmap_t back = XCB_NONE;
    {
        auto buffer = DoubleBuffer::create(*connection_);
        ASSERT_TRUE(buffer) << buffer.error().report();
        front = buffer->front();
        back = buffer->back();
        EXPECT_NE(front, back);
        EXPECT_EQ(buffer->width(), 640);
        EXPECT_EQ(buffer->height(), 480);
        // Pixmap creation is only queued on connection_; without this sync client_ could ask for a
        // geometry before the pixmap exists.
        ASSERT_TRUE(testing::sync(connection_->xcb()));
        for (xcb_pixmap_t pixmap : {front, back}) {
            // xcb hands out replies allocated with malloc, hence std::free as the deleter. An
            // unknown pixmap gives a null reply.
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
                xcb_get_geometry_reply(client_->get(), xcb_get_geometry(client_->get(), pixmap), nullptr), &std::free);
            ASSERT_TRUE(geometry);
            EXPECT_EQ(geometry->width, 640);
            EXPECT_EQ(geometry->height, 480);
            EXPECT_EQ(geometry->depth, connection_->root_depth());
        }
    }
    // Frees issued at the end of the scope must also be processed before another connection can
    // see the pixmaps gone.
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_FALSE(client_->pixmap_exists(front));
    EXPECT_FALSE(client_->pixmap_exists(back));
}

class AnimationUpload : public AnimationPresentation, public ::testing::WithParamInterface<FrameUpload> {};

TEST_P(AnimationUpload, EachPresentShowsTheFrameAndNamesTheOtherPixmapInBothProperties) {
    AnimationRenderer renderer = make_renderer(GetParam());
    const xcb_pixmap_t first = renderer.buffer().front();
    const xcb_pixmap_t second = renderer.buffer().back();
    const std::vector<media::RgbaImage> images{pattern(640, 480, 1), pattern(640, 480, 2)};
    std::vector<ScreenFrame> frames;
    // prepare() takes its image by value, so the renderer gets a copy and the original stays here
    // for the comparison below.
    for (const auto& image : images) frames.push_back(prepare(renderer, image));
    // Without this check a frame that fell back to the other upload method would let the run pass
    // without exercising the method it is named after.
    for (const ScreenFrame& frame : frames) EXPECT_EQ(frame.upload(), GetParam());

    // Frames 0, 1, 0: the drawn pixmap is always the one that was hidden.
    for (const auto& [index, shown] : {std::pair{0, second}, {1, first}, {0, second}}) {
        // At the start first is in front. Frame 0 is drawn into second, which becomes the front;
        // frame 1 then goes into first, and the next frame 0 into second again.
        show(renderer, frames[static_cast<std::size_t>(index)]);
        EXPECT_EQ(renderer.buffer().front(), shown);
        EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), shown);
        EXPECT_EQ(client_->read_pixmap_property("ESETROOT_PMAP_ID"), shown);
        EXPECT_TRUE(screen().pixels == images[static_cast<std::size_t>(index)].pixels) << "frame " << index;
    }
}

TEST_P(AnimationUpload, PresentingTwiceWithoutDrawingShowsThePreviousFrameAgain) {
    AnimationRenderer renderer = make_renderer(GetParam());
    const media::RgbaImage a = pattern(640, 480, 3);
    const media::RgbaImage b = pattern(640, 480, 4);
    show(renderer, prepare(renderer, a));
    show(renderer, prepare(renderer, b));
    // After the two shows the front holds b and the back still holds a. A present with no drawing
    // in between just swaps them, so a returns; this would break if presenting cleared or
    // overwrote the hidden pixmap.
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_TRUE(screen().pixels == a.pixels);
    EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), renderer.buffer().front());
}

TEST_P(AnimationUpload, FrameOfAnotherSizeIsShownAtTheTopLeftOverBlack) {
    AnimationRenderer renderer = make_renderer(GetParam());
    // The frame is 60 columns wider than the screen and 470 rows shorter. The right edge is cut,
    // which makes (639, 9) the last visible pixel of the frame and (0, 10) the first one below it.
    show(renderer, prepare(renderer, testing::solid_image(700, 10, {200, 100, 50, 255})));
    const media::RgbaImage shown = screen();
    EXPECT_EQ(testing::pixel_at(shown, 639, 9), (testing::Rgba{200, 100, 50, 255}));
    EXPECT_EQ(testing::pixel_at(shown, 0, 10), (testing::Rgba{0, 0, 0, 255}));
    EXPECT_EQ(testing::pixel_at(shown, 639, 479), (testing::Rgba{0, 0, 0, 255}));
}

// A patterned background with a 100x70 patterned inset that moves a little
// further each frame, as most animated wallpapers do: most tiles never
// change, some change in one frame and not the next.
std::vector<media::RgbaImage> moving_inset(std::size_t count) {
    const media::RgbaImage background = pattern(640, 480, 9);
    const media::RgbaImage inset = pattern(100, 70, 200);
    std::vector<media::RgbaImage> frames;
    for (std::size_t index = 0; index < count; ++index) {
        media::RgbaImage frame = background;
        // The inset moves 45 columns per frame, so index 5 starts at column 245. Index 11 ends at
        // 515 + 100 = 615, but index 12 would run past the 640 columns and the copy below would
        // leave its row, so count must stay at 12 or less.
        const std::uint32_t left = 20 + static_cast<std::uint32_t>(index) * 45;
        // The top edge cycles through 30, 80 and 130, so frames 0 to 2 move diagonally and frame 3
        // jumps back up.
        const std::uint32_t top = 30 + static_cast<std::uint32_t>(index % 3) * 50;
        for (std::uint32_t y = 0; y < inset.height; ++y)
            std::memcpy(frame.row(top + y) + left * 4, inset.row(y), inset.row_bytes());
        frames.push_back(std::move(frame));
    }
    return frames;
}

media::CompactFrames compact(const std::vector<media::RgbaImage>& images) {
    const media::TileGrid grid(640, 480);
    media::CompactFrames frames(grid);
    // Differences are encoded from pixels already in the server's BGRA order. All converted frames
    // are kept, because each one after the first is encoded against its predecessor.
    std::vector<std::vector<std::uint8_t>> server;
    for (const auto& image : images) {
        server.push_back(image.pixels);
        media::rgba_to_bgra(server.back());
    }
    for (std::size_t index = 0; index < server.size(); ++index) {
        // The first frame has no predecessor and gets an empty span; each later one is compared
        // with the frame before it.
        auto delta = media::FrameDelta::encode(grid, server[index],
                                               index == 0 ? std::span<const std::uint8_t>{} : server[index - 1]);
        EXPECT_TRUE(delta);
        EXPECT_TRUE(frames.add(std::move(*delta), std::chrono::milliseconds(40)));
    }
    // One more difference leads from the last frame back to the first, so six images give six
    // encoded frames and a closing step from 5 to 0.
    auto loop = media::FrameDelta::encode(grid, server.front(), server.back());
    EXPECT_TRUE(loop);
    frames.close_loop(std::move(*loop));
    return frames;
}

TEST_P(AnimationUpload, CompactFramesShowExactlyTheirPixelsFrameAfterFrameAndAroundTheLoop) {
    AnimationRenderer renderer = make_renderer(GetParam());
    const std::vector<media::RgbaImage> images = moving_inset(6);
    const media::CompactFrames frames = compact(images);
    // Twice round, then a jump back as a late player makes.
    const std::vector<std::size_t> order{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 4, 1};
    for (const std::size_t index : order) {
        // Because the pixmaps swap at each present, the hidden one last held the frame before the
        // one on screen. Drawing frame 2 starts from a pixmap showing frame 0, so the changes of
        // both 1 and 2 must go in; a tile missed there would show up in the comparison below. The
        // jumps from 0 to 4 and from 4 to 1 test this for frames that do not follow each other.
        auto rendered = renderer.render_changes(*connection_, frames, index);
        ASSERT_TRUE(rendered) << rendered.error().report();
        ASSERT_TRUE(renderer.present(*connection_));
        ASSERT_TRUE(testing::sync(connection_->xcb()));
        EXPECT_TRUE(screen().pixels == images[index].pixels) << "frame " << index;
        EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), renderer.buffer().front());
    }
}

TEST_P(AnimationUpload, OnlyTilesThatChangeAreRepaintedOnTheRoot) {
    AnimationRenderer renderer = make_renderer(GetParam());
    const std::vector<media::RgbaImage> images = moving_inset(3);
    const media::CompactFrames frames = compact(images);
    ASSERT_TRUE(renderer.render_changes(*connection_, frames, 0));
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    // Another client scribbles on the root where the inset never goes; a
    // whole repaint would wipe it out.
    xcb_connection_t* link = client_->get();
    const xcb_gcontext_t gc = xcb_generate_id(link);
    const std::uint32_t white = 0xFFFFFF;
    xcb_create_gc(link, gc, client_->root(), XCB_GC_FOREGROUND, &white);
    const xcb_rectangle_t mark{600, 440, 10, 10};
    xcb_poly_fill_rectangle(link, client_->root(), gc, 1, &mark);
    // The mark has to be on the root before the next present arrives over the other connection, or
    // it could land on top afterwards and prove nothing.
    ASSERT_TRUE(testing::sync(link));

    ASSERT_TRUE(renderer.render_changes(*connection_, frames, 1));
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    const media::RgbaImage shown = screen();
    EXPECT_EQ(testing::pixel_at(shown, 605, 445), (testing::Rgba{255, 255, 255, 255}));
    // In frame 0 the inset covers columns 20 to 119 and rows 30 to 99, in frame 1 columns 65 to
    // 164 and rows 80 to 149. So (70, 60) is background uncovered again, (120, 110) is newly
    // covered and (300, 300) never changes.
    for (const auto& [x, y] : {std::pair{70u, 60u}, {120u, 110u}, {300u, 300u}})
        EXPECT_EQ(testing::pixel_at(shown, x, y), testing::pixel_at(images[1], x, y)) << x << "," << y;
}

TEST_P(AnimationUpload, WithoutPublishingEveryFrameThePropertyNamesACopyMadeOnRequest) {
    AnimationRenderer renderer = make_renderer(GetParam());
    renderer.set_publish_every_frame(false);
    const std::vector<media::RgbaImage> images = moving_inset(3);
    const media::CompactFrames frames = compact(images);
    // Read before anything is drawn; with publishing off, two presents must leave the property
    // exactly as it was, even if it was not set at all.
    const std::optional<xcb_pixmap_t> before = client_->read_pixmap_property("_XROOTPMAP_ID");
    for (const std::size_t index : {0u, 1u}) {
        ASSERT_TRUE(renderer.render_changes(*connection_, frames, index));
        ASSERT_TRUE(renderer.present(*connection_));
    }
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), before);
    EXPECT_TRUE(screen().pixels == images[1].pixels);

    // Frame 1 is in front at this moment, so it is what the copy holds; frame 2 is drawn only
    // afterwards.
    ASSERT_TRUE(renderer.publish_front(*connection_));
    ASSERT_TRUE(renderer.render_changes(*connection_, frames, 2));
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    const std::optional<xcb_pixmap_t> published = client_->read_pixmap_property("_XROOTPMAP_ID");
    ASSERT_TRUE(published);
    // The copy must be a third pixmap, because either of the swapped ones would be drawn over
    // while other programs read it.
    EXPECT_NE(*published, renderer.buffer().front());
    EXPECT_NE(*published, renderer.buffer().back());
    // The copy holds the frame it was made of while the root plays on.
    auto copy = client_->read_pixels(*published, 640, 480);
    ASSERT_TRUE(copy) << copy.error().report();
    EXPECT_TRUE(copy->pixels == images[1].pixels);
    EXPECT_TRUE(screen().pixels == images[2].pixels);

    // Renewed, the copy is the frame on screen again, whatever changed
    // in between.
    ASSERT_TRUE(renderer.render_changes(*connection_, frames, 0));
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(renderer.publish_front(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    // Renewing keeps the same pixmap id and replaces only its contents, so the property value does
    // not change.
    EXPECT_EQ(client_->read_pixmap_property("_XROOTPMAP_ID"), published);
    auto renewed = client_->read_pixels(*published, 640, 480);
    ASSERT_TRUE(renewed) << renewed.error().report();
    EXPECT_TRUE(renewed->pixels == images[0].pixels);
}

// The lambda supplies the last part of each test name, as in
// Uploads/AnimationUpload.<test>/PutImage, so a failure tells which upload method broke.
INSTANTIATE_TEST_SUITE_P(Uploads, AnimationUpload, ::testing::Values(FrameUpload::PutImage, FrameUpload::SharedMemory),
                         [](const auto& info) {
                             return info.param == FrameUpload::PutImage ? "PutImage" : "SharedMemory";
                         });

TEST_F(AnimationPresentation, PixelReachesTheServerAsBlueGreenRedAlpha) {
    AnimationRenderer renderer = make_renderer(FrameUpload::PutImage);
    show(renderer, prepare(renderer, testing::solid_image(640, 480, {10, 20, 30, 255})));
    xcb_connection_t* link = client_->get();
    // Reads the raw bytes of a single pixel from the front pixmap, bypassing the conversion to
    // RGBA that screen() relies on. The plane mask ~0u asks for all planes.
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(
            link, xcb_get_image(link, XCB_IMAGE_FORMAT_Z_PIXMAP, renderer.buffer().front(), 0, 0, 1, 1, ~0u), nullptr),
        &std::free);
    ASSERT_TRUE(image);
    ASSERT_GE(xcb_get_image_data_length(image.get()), 4);
    const std::uint8_t* bytes = xcb_get_image_data(image.get());
    EXPECT_EQ(bytes[0], 30);
    EXPECT_EQ(bytes[1], 20);
    EXPECT_EQ(bytes[2], 10);
}

TEST_F(AnimationPresentation, PlainRgbaFrameIsConvertedAsItIsSent) {
    AnimationRenderer renderer = make_renderer(FrameUpload::PutImage);
    const media::RgbaImage image = pattern(640, 480, 5);
    // The image goes straight to render_frame without prepare_frame, which takes the overload for
    // plain RGBA pixels.
    ASSERT_TRUE(renderer.render_frame(*connection_, image));
    ASSERT_TRUE(renderer.present(*connection_));
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_TRUE(screen().pixels == image.pixels);
}

TEST_F(AnimationPresentation, ServerOffersSharedMemoryAndItsSegmentsGoWithTheFrames) {
    // Tests compare against this starting count, so segments the process already holds do not
    // matter.
    const int before = shared_segments_of_this_process();
    {
        AnimationRenderer renderer = make_renderer(FrameUpload::SharedMemory);
        ASSERT_EQ(renderer.upload(), FrameUpload::SharedMemory) << "Xvfb offers MIT-SHM";
        ScreenFrame frame = prepare(renderer, pattern(640, 480, 6));
        EXPECT_EQ(frame.upload(), FrameUpload::SharedMemory);
        EXPECT_EQ(frame.bytes().size(), 640u * 480u * 4u);
        EXPECT_EQ(shared_segments_of_this_process(), before + 1);
        show(renderer, frame);
    }
    // A segment marked for removal stays in the table until its last attachment ends, and the
    // server has one too. The sync lets the server catch up before the rows are counted again.
    ASSERT_TRUE(testing::sync(connection_->xcb()));
    EXPECT_EQ(shared_segments_of_this_process(), before);
}

TEST_F(AnimationPresentation, LostServerEndsPresentWithTheConnectionError) {
    AnimationRenderer renderer = make_renderer(FrameUpload::PutImage);
    ScreenFrame frame = prepare(renderer, pattern(640, 480, 7));
    show(renderer, frame);
    server_->kill();
    Status drawn = renderer.render_frame(*connection_, frame);
    // Drawing may merely queue requests and still succeed after the server has died, so present is
    // tried as well and either step may report the loss.
    if (drawn) drawn = renderer.present(*connection_);
    ASSERT_FALSE(drawn);
    EXPECT_TRUE(drawn.error().message().starts_with("X11 operation failed: ")) << drawn.error().report();
}

}  // namespace
}  // namespace orvel::x11
