#include "wayland/background_surface.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sway.hpp"
#include "support/wayland_client.hpp"
#include "support/xserver.hpp"

namespace orvel::wayland {
namespace {

using testing::dispatch_until;
using testing::dispatch_until_event;
using testing::pixels_not;
using testing::Sway;

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb kRed{200, 30, 40};
constexpr Rgb kGreen{20, 180, 60};
constexpr Rgb kBlue{10, 40, 220};

std::array<std::uint8_t, 4> bgra(Rgb rgb) { return {rgb[2], rgb[1], rgb[0], 255}; }

struct Compositor {
    std::unique_ptr<Sway> sway;
    std::unique_ptr<Connection> connection;
    // Made last, so gone first.
    std::unique_ptr<BackgroundSurface> surface;
};

// A sway with HEADLESS-1 and whatever `commands` make of it, and a
// connection that has seen their outcome.
Compositor start(const std::vector<std::vector<std::string>>& commands = {}) {
    auto sway = Sway::start();
    EXPECT_TRUE(sway) << sway.error().report();
    if (!sway) return {};
    for (const auto& command : commands) EXPECT_TRUE((*sway)->command(command));
    auto connection = Connection::connect((*sway)->wayland_socket());
    EXPECT_TRUE(connection) << connection.error().report();
    if (!connection) return {};
    return {std::move(*sway), std::move(*connection)};
}

// A surface on `output` that has had its first configure.
std::unique_ptr<BackgroundSurface> configured_surface(Connection& connection, const std::string& output) {
    auto surface = BackgroundSurface::create(connection, output);
    EXPECT_TRUE(surface) << surface.error().report();
    if (!surface) return nullptr;
    EXPECT_TRUE(dispatch_until(connection, [&] { return (*surface)->configured(); }));
    return std::move(*surface);
}

// A sway as start() makes it, with a configured surface on HEADLESS-1.
Compositor start_with_surface(const std::vector<std::vector<std::string>>& commands = {}) {
    Compositor compositor = start(commands);
    if (compositor.connection) compositor.surface = configured_surface(*compositor.connection, "HEADLESS-1");
    return compositor;
}

// The buffer for the next frame, waiting as long as both are held; nullptr
// on failure.
ShmBuffer* free_buffer(Connection& connection, BackgroundSurface& surface) {
    ShmBuffer* buffer = nullptr;
    const bool found = dispatch_until(connection, [&] {
        auto next = surface.next_buffer();
        EXPECT_TRUE(next) << next.error().report();
        buffer = next ? *next : nullptr;
        return buffer != nullptr || !next;
    });
    return found ? buffer : nullptr;
}

// Draws `drawn` (all of the surface when empty) in one colour and presents
// it, saying that `damaged` (by default what was drawn) changed.
void send_frame(Connection& connection, BackgroundSurface& surface, Rgb colour, PixelRect drawn = {},
                std::optional<PixelRect> damaged = std::nullopt) {
    ShmBuffer* buffer = free_buffer(connection, surface);
    ASSERT_NE(buffer, nullptr);
    if (drawn.width == 0) drawn = {0, 0, buffer->size().width, buffer->size().height};
    buffer->fill(drawn, bgra(colour));
    const std::array damage{damaged.value_or(drawn)};
    ASSERT_TRUE(surface.present(*buffer, damage));
}

// A frame as send_frame() makes it, waited for until the compositor has it
// (it asks for the next).
void present(Connection& connection, BackgroundSurface& surface, Rgb colour, PixelRect area = {}) {
    ASSERT_NO_FATAL_FAILURE(send_frame(connection, surface, colour, area));
    ASSERT_TRUE(dispatch_until_event<FrameDone>(connection, surface));
}

TEST(BackgroundSurface, EachOutputShowsItsOwnColour) {
    auto [sway, connection, no_surface] = start({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(dispatch_until(*connection, [&] {
        const Output* second = connection->find_output("HEADLESS-2");
        return second && second->info().mode_width == 800;
    }));
    struct Case {
        std::string output;
        Rgb colour;
        PixelSize pixels;
    };
    const std::vector<Case> cases = {{"HEADLESS-1", kRed, {1280, 720}}, {"HEADLESS-2", kBlue, {800, 600}}};
    std::vector<std::unique_ptr<BackgroundSurface>> surfaces;
    for (const auto& each : cases) {
        surfaces.push_back(configured_surface(*connection, each.output));
        ASSERT_TRUE(surfaces.back());
        EXPECT_EQ(surfaces.back()->pixel_size(), each.pixels) << each.output;
        present(*connection, *surfaces.back(), each.colour);
    }
    for (const auto& each : cases) {
        auto shown = sway->screenshot(each.output);
        ASSERT_TRUE(shown) << shown.error().report();
        EXPECT_EQ(shown->width, each.pixels.width);
        EXPECT_EQ(shown->height, each.pixels.height);
        EXPECT_EQ(pixels_not(*shown, each.colour), 0u) << each.output;
    }
}

TEST(BackgroundSurface, AScaledOutputGetsABufferOfItsPixelSize) {
    auto [sway, connection, surface] = start_with_surface({{"output", "HEADLESS-1", "scale", "2"}});
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->logical_size(), (PixelSize{640, 360}));
    EXPECT_EQ(surface->pixel_size(), (PixelSize{1280, 720}));
    EXPECT_EQ(surface->scale_120(), 240u);

    present(*connection, *surface, kGreen, {0, 0, 1280, 720});
    auto shown = sway->screenshot("HEADLESS-1");
    ASSERT_TRUE(shown) << shown.error().report();
    ASSERT_EQ(shown->width, 1280u);
    EXPECT_EQ(pixels_not(*shown, kGreen), 0u);

    // A new mode reaches the surface as a configure, and as news of its size.
    ASSERT_TRUE(sway->command({"output", "HEADLESS-1", "mode", "800x600"}));
    bool resized = false;
    EXPECT_TRUE(dispatch_until(*connection, [&] {
        for (const auto& event : surface->take_events()) {
            const auto* size = std::get_if<SurfaceResized>(&event);
            resized = resized || (size && size->size == PixelSize{800, 600});
        }
        return resized;
    }));
    EXPECT_EQ(surface->logical_size(), (PixelSize{400, 300}));
}

TEST(BackgroundSurface, OnlyTheDamagedRectangleChanges) {
    auto [sway, connection, surface] = start_with_surface();
    ASSERT_TRUE(surface);
    present(*connection, *surface, kRed);

    // Each frame goes into the other buffer, which must first catch up with
    // the frame before it: the green square has to survive the blue one.
    const PixelRect green_square{100, 50, 200, 120};
    const PixelRect blue_square{700, 400, 300, 200};
    present(*connection, *surface, kGreen, green_square);
    present(*connection, *surface, kBlue, blue_square);
    EXPECT_EQ(surface->buffer_count(), 2u);

    auto shown = sway->screenshot("HEADLESS-1");
    ASSERT_TRUE(shown) << shown.error().report();
    EXPECT_EQ(pixels_not(*shown, kGreen, green_square), 0u);
    EXPECT_EQ(pixels_not(*shown, kBlue, blue_square), 0u);
    const std::size_t squares = 200 * 120 + 300 * 200;
    EXPECT_EQ(pixels_not(*shown, kRed), squares);
}

TEST(BackgroundSurface, PixelsOutsideTheDamageAreNotTakenUp) {
    auto [sway, connection, surface] = start_with_surface();
    ASSERT_TRUE(surface);
    present(*connection, *surface, kRed);
    present(*connection, *surface, kRed);

    // Both buffers exist; the next is drawn all green but only a square is
    // said to have changed, so the compositor repaints only that square.
    const PixelRect square{40, 30, 64, 48};
    ASSERT_NO_FATAL_FAILURE(send_frame(*connection, *surface, kGreen, {}, square));
    ASSERT_TRUE(dispatch_until_event<FrameDone>(*connection, *surface));

    auto shown = sway->screenshot("HEADLESS-1");
    ASSERT_TRUE(shown) << shown.error().report();
    EXPECT_EQ(pixels_not(*shown, kGreen, square), 0u);
    EXPECT_EQ(pixels_not(*shown, kRed), 64u * 48u);
}

TEST(BackgroundSurface, TwoBuffersServeEveryFrame) {
    auto [sway, connection, surface] = start_with_surface();
    ASSERT_TRUE(surface);
    const std::array colours{kRed, kGreen, kBlue};
    for (int frame = 0; frame < 30; ++frame) {
        present(*connection, *surface, colours[frame % 3], {0, 0, 1280, 720});
        ASSERT_LE(surface->buffer_count(), 2u) << "frame " << frame;
    }
    auto shown = sway->screenshot("HEADLESS-1");
    ASSERT_TRUE(shown) << shown.error().report();
    EXPECT_EQ(pixels_not(*shown, colours[29 % 3]), 0u);

    // Sway keeps the buffer on screen until another replaces it. One more
    // frame sent and no release read yet: the compositor holds both, and the
    // caller is told to wait rather than given a third buffer.
    ASSERT_NO_FATAL_FAILURE(send_frame(*connection, *surface, kGreen, {0, 0, 10, 10}));
    auto third = surface->next_buffer();
    ASSERT_TRUE(third) << third.error().report();
    EXPECT_EQ(*third, nullptr);
    EXPECT_EQ(surface->buffer_count(), 2u);
    // Once the compositor lets one go, drawing goes on.
    EXPECT_TRUE(dispatch_until(*connection, [&] {
        auto next = surface->next_buffer();
        return next && *next;
    }));
}

TEST(BackgroundSurface, NoFrameIsAskedForWhileAFullscreenWindowCoversIt) {
    auto [sway, connection, surface] = start_with_surface();
    ASSERT_TRUE(surface);
    present(*connection, *surface, kRed);

    const testing::TempDir client_runtime;
    auto window = testing::cover_with_fullscreen_window(*sway, client_runtime);
    ASSERT_TRUE(window) << window.error().report();
    const std::string flower = testing::kFullscreenWindow;

    // The compositor sends frame callbacks only to what it shows; the one
    // asked for stays awaited while the window covers the output.
    ASSERT_NO_FATAL_FAILURE(send_frame(*connection, *surface, kGreen, {0, 0, 10, 10}));
    EXPECT_FALSE(dispatch_until_event<FrameDone>(*connection, *surface, std::chrono::milliseconds(1500)));
    EXPECT_TRUE(surface->frame_awaited_since().has_value());

    ASSERT_TRUE(sway->command({flower, "fullscreen", "disable"}));
    EXPECT_TRUE(dispatch_until_event<FrameDone>(*connection, *surface));
    EXPECT_FALSE(surface->frame_awaited_since().has_value());
}

TEST(BackgroundSurface, IsNotDrawnBeforeItsFirstConfigure) {
    auto [sway, connection, no_surface] = start();
    ASSERT_TRUE(connection);
    auto surface = BackgroundSurface::create(*connection, "HEADLESS-1");
    ASSERT_TRUE(surface) << surface.error().report();
    auto early = (*surface)->next_buffer();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "The wallpaper surface of output HEADLESS-1 is not configured yet");

    auto elsewhere = BackgroundSurface::create(*connection, "HEADLESS-7");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(), "No Wayland output is named 'HEADLESS-7'");
}

}  // namespace
}  // namespace orvel::wayland
