#include "wayland/display.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/frame_store.hpp"
#include "support/image_fixtures.hpp"
#include "support/sway.hpp"
#include "support/wayland_client.hpp"
#include "support/xserver.hpp"

namespace orvel::wayland {
namespace {

using testing::pixels_not;
using testing::Sway;

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb kRed{200, 30, 40};
constexpr Rgb kBlue{10, 40, 220};
constexpr Rgb kGreen{30, 200, 60};

config::Transition instant() { return config::Transition{}; }

config::Transition lasting(std::string_view style, std::chrono::milliseconds length) {
    config::Transition transition;
    transition.style = *config::parse_transition_style(style);
    transition.duration = config::Duration{static_cast<std::uint64_t>(length.count() / 1000),
                                           static_cast<std::uint32_t>(length.count() % 1000 * 1000000)};
    return transition;
}

// A screen of `size`, each rectangle in its own colour over black.
media::RgbaImage screen_of(backend::Size size, const std::vector<std::pair<display::Rect, Rgb>>& parts) {
    media::RgbaImage image = testing::solid_image(size.width, size.height, {0, 0, 0, 255});
    for (const auto& [area, colour] : parts)
        for (std::uint32_t y = 0; y < area.height; ++y)
            for (std::uint32_t x = 0; x < area.width; ++x)
                testing::set_pixel(image, static_cast<std::uint32_t>(area.x) + x,
                                   static_cast<std::uint32_t>(area.y) + y, {colour[0], colour[1], colour[2], 255});
    return image;
}

media::RgbaImage solid(backend::Size size, Rgb colour) {
    return screen_of(size, {{{0, 0, size.width, size.height}, colour}});
}

// Runs the display as the daemon's loop does until `condition` holds.
template <class Condition>
bool serve_until(WaylandDisplay& display, Condition condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline || display.broken()) return false;
        display.flush();
        pollfd readable{.fd = display.fd(), .events = POLLIN, .revents = 0};
        ::poll(&readable, 1, 10);
        display.take_news();
    }
    return true;
}

// Waits until the compositor has everything shown so far.
bool settle(WaylandDisplay& display) {
    const backend::Fence fence = display.mark();
    return serve_until(display, [&] { return display.reached(fence); });
}

struct Session {
    std::unique_ptr<Sway> sway;
    std::unique_ptr<WaylandDisplay> display;
};

// A sway with HEADLESS-1 and whatever `commands` make of it, and a display
// on it.
Session start(const std::vector<std::vector<std::string>>& commands = {}) {
    auto sway = Sway::start();
    EXPECT_TRUE(sway) << sway.error().report();
    if (!sway) return {};
    for (const auto& command : commands) EXPECT_TRUE((*sway)->command(command));
    auto display = WaylandDisplay::open((*sway)->wayland_socket());
    EXPECT_TRUE(display) << display.error().report();
    if (!display) return {};
    return {std::move(*sway), std::move(*display)};
}

std::size_t pixels_not_on(Sway& sway, const std::string& output, Rgb colour) {
    auto shown = sway.screenshot(output);
    EXPECT_TRUE(shown) << shown.error().report();
    return shown ? pixels_not(*shown, colour) : ~std::size_t{0};
}

bool shows(Sway& sway, const std::string& output, Rgb colour) { return pixels_not_on(sway, output, colour) == 0; }

// What the screen shows at (x, y) of `output`.
Rgb colour_at(Sway& sway, const std::string& output, std::uint32_t x, std::uint32_t y) {
    auto shown = sway.screenshot(output);
    EXPECT_TRUE(shown) << shown.error().report();
    if (!shown) return {};
    const auto pixel = testing::pixel_at(*shown, x, y);
    return {pixel[0], pixel[1], pixel[2]};
}

TEST(WaylandDisplay, EachOutputShowsItsOwnPartOfTheCanvas) {
    auto [sway, display] = start({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(display);
    ASSERT_TRUE(serve_until(*display, [&] {
        auto outputs = display->outputs();
        return outputs && outputs->size() == 2 && display->size() == backend::Size{2080, 720};
    }));
    auto outputs = display->outputs();
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].area(), (display::Rect{0, 0, 1280, 720}));
    EXPECT_EQ((*outputs)[1].area(), (display::Rect{1280, 0, 800, 600}));
    EXPECT_EQ((*outputs)[1].name, "HEADLESS-2");

    ASSERT_TRUE(display->show(screen_of(display->size(), {{{0, 0, 1280, 720}, kRed}, {{1280, 0, 800, 600}, kBlue}}),
                              instant(), std::nullopt, std::nullopt));
    EXPECT_TRUE(
        serve_until(*display, [&] { return shows(*sway, "HEADLESS-1", kRed) && shows(*sway, "HEADLESS-2", kBlue); }));

    // A change on one output leaves the other as it was.
    ASSERT_TRUE(display->show(screen_of(display->size(), {{{0, 0, 1280, 720}, kRed}, {{1280, 0, 800, 600}, kRed}}),
                              instant(), std::nullopt, std::nullopt));
    EXPECT_TRUE(
        serve_until(*display, [&] { return shows(*sway, "HEADLESS-1", kRed) && shows(*sway, "HEADLESS-2", kRed); }));
}

TEST(WaylandDisplay, TransitionsShowBothPicturesMidwayAndEndOnTheNewOne) {
    struct Case {
        std::string style;
        // Where the middle step shows the old picture and the new one.
        std::pair<std::uint32_t, std::uint32_t> old_at;
        std::pair<std::uint32_t, std::uint32_t> new_at;
    };
    const std::vector<Case> cases = {
        // A fade shows neither picture alone anywhere.
        {"fade", {0, 0}, {0, 0}},
        {"wipe:left", {5, 360}, {1275, 360}},
        {"grow", {2, 2}, {640, 360}},
    };
    auto [sway, display] = start();
    ASSERT_TRUE(display);
    display->reset_kept(std::uint64_t{64} << 20);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.style);
        ASSERT_TRUE(display->show(solid(display->size(), kRed), instant(), std::nullopt, std::nullopt));
        const auto length = std::chrono::milliseconds(2000);
        ASSERT_TRUE(display->show(solid(display->size(), kBlue), lasting(each.style, length), std::nullopt, "blue"));
        // A step near the middle, then nothing until it is read back.
        std::this_thread::sleep_for(length / 2);
        ASSERT_EQ(display->take_step(), backend::StepOutcome::Running);
        // The compositor has the step once the fence is reached, and shows
        // it from its next frame on.
        ASSERT_TRUE(settle(*display));
        Rgb old_side;
        Rgb new_side;
        EXPECT_TRUE(serve_until(*display, [&] {
            old_side = colour_at(*sway, "HEADLESS-1", each.old_at.first, each.old_at.second);
            new_side = colour_at(*sway, "HEADLESS-1", each.new_at.first, each.new_at.second);
            return new_side != kRed;
        }));
        if (each.style == "fade") {
            EXPECT_GT(old_side[2], kRed[2]);
            EXPECT_LT(old_side[2], kBlue[2]);
            EXPECT_GT(old_side[0], kBlue[0]);
            EXPECT_LT(old_side[0], kRed[0]);
        } else {
            EXPECT_EQ(old_side, kRed);
            EXPECT_EQ(new_side, kBlue);
        }
        ASSERT_TRUE(serve_until(*display, [&] {
            const auto due = display->next_step_due();
            if (!due) return true;
            if (std::chrono::steady_clock::now() >= *due) display->take_step();
            return false;
        }));
        EXPECT_TRUE(serve_until(*display, [&] { return shows(*sway, "HEADLESS-1", kBlue); }));
        EXPECT_TRUE(display->keeps("blue"));
    }
}

TEST(WaylandDisplay, AKeptScreenComesBackAndTheBudgetLetsItGo) {
    auto [sway, display] = start();
    ASSERT_TRUE(display);
    display->reset_kept(std::uint64_t{64} << 20);
    ASSERT_TRUE(display->show(solid(display->size(), kRed), instant(), std::nullopt, "red"));
    ASSERT_TRUE(display->show(solid(display->size(), kBlue), instant(), std::nullopt, "blue"));
    EXPECT_TRUE(serve_until(*display, [&] { return shows(*sway, "HEADLESS-1", kBlue); }));

    auto shown = display->show_kept("red", instant());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(serve_until(*display, [&] { return shows(*sway, "HEADLESS-1", kRed); }));

    // One screen's budget keeps the latest alone.
    display->reset_kept(std::uint64_t{1280} * 720 * 4);
    ASSERT_TRUE(display->show(solid(display->size(), kRed), instant(), std::nullopt, "red"));
    ASSERT_TRUE(display->show(solid(display->size(), kBlue), instant(), std::nullopt, "blue"));
    EXPECT_TRUE(display->keeps("blue"));
    EXPECT_FALSE(display->keeps("red"));
    auto gone = display->show_kept("red", instant());
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST(WaylandDisplay, AStillAtRestComesBackOutOfTheOutputsBuffers) {
    // Once shown everywhere a still lives only in the buffers on screen:
    // a transition from it, and the kept screen it becomes when replaced,
    // must take each output's part from its own place.
    constexpr Rgb kGreen{20, 180, 60};
    auto [sway, display] = start({{"create_output"}, {"output", "HEADLESS-2", "mode", "800x600"}});
    ASSERT_TRUE(display);
    ASSERT_TRUE(serve_until(*display, [&] { return display->size() == backend::Size{2080, 720}; }));
    display->reset_kept(std::uint64_t{64} << 20);
    const auto parts = screen_of(display->size(), {{{0, 0, 1280, 720}, kRed}, {{1280, 0, 800, 600}, kBlue}});
    const auto both_parts = [&] { return shows(*sway, "HEADLESS-1", kRed) && shows(*sway, "HEADLESS-2", kBlue); };
    ASSERT_TRUE(display->show(parts, instant(), std::nullopt, "parts"));
    ASSERT_TRUE(serve_until(*display, both_parts));
    ASSERT_TRUE(settle(*display));

    const auto length = std::chrono::milliseconds(2000);
    ASSERT_TRUE(display->show(solid(display->size(), kGreen), lasting("wipe:left", length), std::nullopt, "green"));
    std::this_thread::sleep_for(length / 2);
    ASSERT_EQ(display->take_step(), backend::StepOutcome::Running);
    ASSERT_TRUE(settle(*display));
    EXPECT_TRUE(serve_until(*display, [&] {
        return colour_at(*sway, "HEADLESS-1", 1275, 360) == kGreen && colour_at(*sway, "HEADLESS-1", 5, 360) == kRed &&
               colour_at(*sway, "HEADLESS-2", 795, 300) == kGreen;
    }));
    display->stop_transition();

    EXPECT_TRUE(display->keeps("parts"));
    auto shown = display->show_kept("parts", instant());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(serve_until(*display, both_parts));
    // The picture the transition went to was kept though it stopped early.
    shown = display->show_kept("green", instant());
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(serve_until(*display,
                            [&] { return shows(*sway, "HEADLESS-1", kGreen) && shows(*sway, "HEADLESS-2", kGreen); }));
}

// Compact frames of `size`, one colour each.
media::CompactFrames compact_frames(backend::Size size, const std::vector<Rgb>& colours) {
    const media::TileGrid grid(static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height));
    media::CompactFrames frames(grid);
    media::FrameDeltaEncoder encoder(grid);
    for (const Rgb& colour : colours) {
        std::vector<std::uint8_t> frame(grid.frame_bytes());
        for (std::size_t pixel = 0; pixel < frame.size(); pixel += 4) {
            frame[pixel] = colour[2];
            frame[pixel + 1] = colour[1];
            frame[pixel + 2] = colour[0];
            frame[pixel + 3] = 255;
        }
        auto delta = encoder.add(std::move(frame));
        EXPECT_TRUE(delta);
        EXPECT_TRUE(frames.add(std::move(*delta), std::chrono::milliseconds(100)));
    }
    return frames;
}

TEST(WaylandDisplay, AnAnimationPlaysAndHoldsWhileNobodyAsksForFrames) {
    auto [sway, display] = start();
    ASSERT_TRUE(display);
    ASSERT_TRUE(display->show(solid(display->size(), kRed), instant(), std::nullopt, std::nullopt));
    const media::CompactFrames frames = compact_frames(display->size(), {kBlue, kRed});
    auto started = display->start_animation();
    ASSERT_TRUE(started) << started.error().report();
    backend::AnimationPlayer& player = **started;
    // Each frame as the daemon's timer shows it; a frame drawn before the
    // compositor asked for the next is left out, so the timer's next turn
    // draws it again.
    const auto play = [&](std::size_t index) {
        ASSERT_TRUE(player.draw(frames, index));
        ASSERT_TRUE(player.present());
        ASSERT_TRUE(settle(*display));
    };
    const auto plays_until_shown = [&](std::size_t index, Rgb colour) {
        return serve_until(*display, [&] {
            if (!player.draw(frames, index) || !player.present() || !settle(*display)) return false;
            return shows(*sway, "HEADLESS-1", colour);
        });
    };
    EXPECT_TRUE(plays_until_shown(0, kBlue));
    EXPECT_TRUE(plays_until_shown(1, kRed));

    const testing::TempDir client_runtime;
    auto window = testing::cover_with_fullscreen_window(*sway, client_runtime);
    ASSERT_TRUE(window) << window.error().report();
    const std::string flower = testing::kFullscreenWindow;
    // Under the window every frame is taken without a word, and nothing
    // waits on the compositor: fences are reached all the same.
    for (std::size_t index = 0; index < 10; ++index) ASSERT_NO_FATAL_FAILURE(play(index % 2));

    // Uncovered, the compositor asks again and the frame then due shows.
    ASSERT_TRUE(sway->command({flower, "fullscreen", "disable"}));
    window->stop();
    EXPECT_TRUE(plays_until_shown(0, kBlue));
}

// A frame as a video stream makes it: BGRA, the size of its place.
media::VideoFrame video_frame(std::uint32_t width, std::uint32_t height, Rgb colour) {
    media::VideoFrame frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::size_t at = 0; at < frame.pixels.size(); at += 4) {
        frame.pixels[at] = colour[2];
        frame.pixels[at + 1] = colour[1];
        frame.pixels[at + 2] = colour[0];
        frame.pixels[at + 3] = 255;
    }
    return frame;
}

TEST(WaylandDisplay, AVideoFrameFillsItsPlaceAndUnwantedFramesEndInNews) {
    auto [sway, display] = start();
    ASSERT_TRUE(display);
    const backend::Size size = display->size();
    ASSERT_TRUE(display->show(solid(size, kRed), instant(), std::nullopt, std::nullopt));
    ASSERT_TRUE(settle(*display));
    auto started = display->start_animation();
    ASSERT_TRUE(started) << started.error().report();
    backend::AnimationPlayer& player = **started;
    // The left half plays; the right half keeps what was on screen.
    const display::Rect left{0, 0, size.width / 2, size.height};
    const auto shows_frame = [&](Rgb colour) {
        return serve_until(*display, [&] {
            if (!player.draw_video(video_frame(left.width, left.height, colour), left) || !player.present() ||
                !settle(*display))
                return false;
            return colour_at(*sway, "HEADLESS-1", 10, 10) == colour &&
                   colour_at(*sway, "HEADLESS-1", size.width - 10, 10) == kRed;
        });
    };
    EXPECT_TRUE(shows_frame(kBlue));
    // Between a commit and its frame callback no frame is wanted; shown, it
    // is asked for again.
    EXPECT_TRUE(serve_until(*display, [&] { return player.wants_frames(); }));
    EXPECT_FALSE(player.draw_video(video_frame(8, 8, kBlue), left)) << "a frame of another size than its place";

    const testing::TempDir client_runtime;
    auto window = testing::cover_with_fullscreen_window(*sway, client_runtime);
    ASSERT_TRUE(window) << window.error().report();
    // Covered, the compositor stops asking: the player says so.
    EXPECT_TRUE(serve_until(*display, [&] {
        if (player.wants_frames() &&
            (!player.draw_video(video_frame(left.width, left.height, kBlue), left) || !player.present()))
            return false;
        return !player.wants_frames();
    }));

    // Uncovered, the first frame callback is news, and frames show again.
    ASSERT_TRUE(sway->command({testing::kFullscreenWindow, "fullscreen", "disable"}));
    window->stop();
    // Served as the daemon's loop does, every piece of news read here.
    bool wanted = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wanted && std::chrono::steady_clock::now() < until && !display->broken()) {
        display->flush();
        pollfd readable{.fd = display->fd(), .events = POLLIN, .revents = 0};
        ::poll(&readable, 1, 10);
        wanted = display->take_news().frames_wanted;
    }
    EXPECT_TRUE(wanted);
    EXPECT_TRUE(player.wants_frames());
    EXPECT_TRUE(shows_frame(kGreen));
}

}  // namespace
}  // namespace orvel::wayland
