// The daemon's policy driven through a display in memory: what the screen
// shows after sets, workspace switches, plugs, other setters and restores,
// read back from the fake's canvas, with no display server at all. The
// requests go over the real control socket and the pictures are real files
// loaded by the real workers; the test turns the loop by hand.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/state.hpp"
#include "ipc/server.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fake_display.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "util/fd.hpp"

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using config_tests::ScopedEnv;
using testing::FakeScreen;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::Rgba;
using Clock = std::chrono::steady_clock;

const display::Output kLeft{"LEFT", 0, 0, 32, 24, true};
const display::Output kRight{"RIGHT", 32, 0, 32, 24, false};
constexpr Rgba kForeign{200, 100, 50, 255};
// Loads are a few small PNGs; a deadline this long is only reached by a
// daemon that never draws what the test waits for.
constexpr auto kPatience = 20s;

// A request sent over the control socket whose reply may come later, once
// its picture is on screen.
struct PendingReply {
    util::UniqueFd stream;
    std::string received;
    bool closed = false;

    // Reads what has arrived; the daemon closes the connection after its
    // one reply.
    void read_available() {
        char buffer[4096];
        while (!closed) {
            const ssize_t got = ::recv(stream.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0)
                closed = true;
            else
                received.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

class PolicyTest : public ::testing::Test {
protected:
    // The daemon on `outputs`, configured by `toml`, as at its start: the
    // workers run and the layout has been read.
    void start(std::vector<display::Output> outputs = {kLeft, kRight}, const std::string& toml = "") {
        // A second start replaces the first daemon, which goes first.
        daemon_.reset();
        server_.reset();
        screen_ = std::make_shared<FakeScreen>(std::move(outputs));
        auto config = config::Config::parse(toml);
        ASSERT_TRUE(config) << config.error().report();
        auto bound = ipc::IpcServer::bind();
        ASSERT_TRUE(bound) << bound.error().report();
        server_.emplace(std::move(*bound));
        auto made = Daemon::create(std::move(*config), FakeScreen::opener(screen_));
        ASSERT_TRUE(made) << made.error().report();
        daemon_.emplace(std::move(*made));
        ASSERT_TRUE(daemon_->start_workers(2));
        ASSERT_TRUE(daemon_->on_monitors_changed());
    }

    // A solid picture of the whole screen's size in a real PNG file.
    std::string picture(const std::string& name, Rgba colour) const {
        const std::string path = home_.file(name + ".png");
        testing::write_solid_png(path, 64, 24, colour);
        return path;
    }

    static ipc::Command set(const std::string& source) { return ipc::commands::Set{.source = source}; }
    static ipc::Command set_monitor(const std::string& monitor, const std::string& source) {
        return ipc::commands::SetMonitor{.monitor = monitor, .source = source};
    }

    // Sends `command` over the control socket and hands it to the daemon,
    // which answers at once or once its picture is loaded and shown.
    PendingReply begin(const ipc::Command& command) {
        PendingReply reply{connect_to_daemon()};
        auto line = ipc::encode_command(command);
        EXPECT_TRUE(line);
        *line += '\n';
        EXPECT_EQ(::send(reply.stream.get(), line->data(), line->size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line->size()));
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
            for (auto& arrival : server_->advance(Clock::now())) {
                if (!arrival || !*arrival) continue;
                daemon_->serve_client(std::move((*arrival)->client), (*arrival)->command);
                return reply;
            }
            std::vector<pollfd> fds;
            server_->add_poll_fds(fds);
            ::poll(fds.data(), fds.size(), 50);
        }
        ADD_FAILURE() << "The request never arrived";
        return reply;
    }

    // Turns the loop until the daemon has answered `reply`.
    ipc::Response finish(PendingReply& reply) {
        EXPECT_TRUE(run_until([&] {
            reply.read_available();
            return reply.closed;
        }));
        auto response = ipc::decode_response(reply.received);
        EXPECT_TRUE(response) << "undecodable reply: " << reply.received;
        return response.value_or(ipc::Response::err("no reply"));
    }

    ipc::Response request(const ipc::Command& command) {
        auto reply = begin(command);
        return finish(reply);
    }

    // Turns the loop as the daemon's own does, until `done` or the deadline.
    bool run_until(const std::function<bool()>& done) {
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
            turn();
            if (done()) return true;
        }
        return false;
    }

    // One turn: the display's news, the loads that finished (waiting a
    // little for one), one transition step, an animation frame when one is
    // due, the replies whose picture is drawn, the replies still being
    // written.
    void turn() {
        for (auto news = daemon_->take_display_news(); news.any(); news = daemon_->take_display_news()) {
            if (news.outputs_changed) {
                EXPECT_TRUE(daemon_->on_monitors_changed());
            }
            if (news.desktop_changed) daemon_->on_desktop_changed();
            if (news.background_replaced) daemon_->on_background_replaced();
            if (news.visibility_changed) daemon_->check_visibility();
        }
        if (pollfd workers{daemon_->workers_fd(), POLLIN, 0}; ::poll(&workers, 1, 20) > 0) {
            daemon_->on_loads_finished();
        }
        if (daemon_->transition_due()) daemon_->step_transition();
        play_frame();
        daemon_->answer_drawn();
        server_->advance(Clock::now());
    }

    // Shows the animation's next frame once it is due, as the loop's timer
    // does.
    void play_frame() {
        if (auto due = daemon_->take_next_frame_due()) frame_due_ = *due;
        if (!daemon_->animation_active())
            frame_due_.reset();
        else if (!frame_due_)
            frame_due_ = Clock::now();
        if (!frame_due_ || Clock::now() < *frame_due_ || daemon_->animation_waits_for_transition()) return;
        auto drawn = daemon_->render_animation_frame();
        ASSERT_TRUE(drawn) << drawn.error().report();
        // A frame still being decoded is due once it arrives.
        frame_due_.reset();
        if (*drawn && daemon_->animation_active())
            frame_due_ = Clock::now() + daemon_->active_animation()->current_delay();
    }

    // Whether the left and the right half of the screen show these colours.
    bool shows(Rgba left, Rgba right) const {
        const auto& canvas = screen_->canvas();
        return canvas.width == 64 && canvas.height == 24 && screen_->pixel(4, 12) == left &&
               screen_->pixel(28, 12) == left && screen_->pixel(36, 12) == right && screen_->pixel(60, 12) == right;
    }
    // Whether the screen is LEFT alone, showing `colour`.
    bool shows_left_alone(Rgba colour) const {
        const auto& canvas = screen_->canvas();
        return canvas.width == 32 && canvas.height == 24 && screen_->pixel(4, 12) == colour &&
               screen_->pixel(28, 12) == colour;
    }

    testing::TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path()};
    ScopedEnv cache_env_{"XDG_CACHE_HOME", home_.file("cache")};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", home_.file("config")};
    ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home_.file("run")};
    std::shared_ptr<FakeScreen> screen_;
    std::optional<ipc::IpcServer> server_;
    std::optional<Clock::time_point> frame_due_;
    // Declared last: it goes first, answering whoever still waits.
    std::optional<Daemon> daemon_;

private:
    util::UniqueFd connect_to_daemon() const {
        util::UniqueFd stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = server_->path().string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(stream.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        return stream;
    }
};

TEST_F(PolicyTest, SetShowsThePictureOnEveryOutput) {
    start();
    EXPECT_TRUE(request(set(picture("red", kRed))).success);
    EXPECT_TRUE(shows(kRed, kRed));
}

TEST_F(PolicyTest, SetMonitorChangesOnlyThatOutput) {
    start();
    ASSERT_TRUE(request(set(picture("red", kRed))).success);
    EXPECT_TRUE(request(set_monitor("RIGHT", picture("green", kGreen))).success);
    EXPECT_TRUE(shows(kRed, kGreen));
}

TEST_F(PolicyTest, AMonitorsTransitionRunsOverThatMonitorAlone) {
    start();
    ASSERT_TRUE(request(set(picture("red", kRed))).success);
    ipc::commands::SetMonitor faded{.monitor = "RIGHT", .source = picture("green", kGreen)};
    faded.transition = config::TransitionStyle{config::TransitionKind::Fade};
    ASSERT_TRUE(request(faded).success);
    ASSERT_TRUE(run_until([&] { return shows(kRed, kGreen); }));
    EXPECT_EQ(screen_->shown().back().area, kRight.area());
}

TEST_F(PolicyTest, AnAnimationIsAnsweredOnceItsFirstFrameIsDrawnAndThenPlays) {
    const std::string lights = testing::write_traffic_light_gif(home_.file("lights.gif"));
    // Frames kept compact are drawn from their changes, whole ones as they
    // are.
    for (const bool compact : {true, false}) {
        SCOPED_TRACE(compact ? "compact frames" : "whole frames");
        start({kLeft, kRight}, fmt::format("[animation]\ncompact_frames = {}\n", compact));
        // The server has drawn nothing sent from now on.
        screen_->drawn_up_to = 0;
        auto reply = begin(ipc::commands::Set{.source = lights, .animate = true});
        ASSERT_TRUE(run_until([&] { return screen_->presents() > 0; }));
        EXPECT_TRUE(shows(kRed, kRed));
        reply.read_available();
        EXPECT_FALSE(reply.closed);
        screen_->drawn_up_to.reset();
        EXPECT_TRUE(finish(reply).success);
        EXPECT_TRUE(run_until([&] { return shows(kGreen, kGreen); }));
    }
}

TEST_F(PolicyTest, AnAnimationHoldsWhileNobodyCanSeeTheWallpaper) {
    start();
    const std::string lights = testing::write_traffic_light_gif(home_.file("lights.gif"));
    ASSERT_TRUE(request(ipc::commands::Set{.source = lights, .animate = true}).success);
    screen_->set_unseen(display::Unseen::Fullscreen);
    ASSERT_TRUE(run_until([&] { return daemon_->playback_held().has_value(); }));
    EXPECT_EQ(daemon_->playback_held(), display::Unseen::Fullscreen);
    // Whatever paints the background from what the server publishes gets
    // the frame that stays.
    EXPECT_EQ(screen_->holds(), 1u);
    screen_->set_unseen(std::nullopt);
    EXPECT_TRUE(run_until([&] { return !daemon_->playback_held(); }));
}

TEST_F(PolicyTest, AWorkspaceWithAnEntryShowsItsPictureAndLeavingItBringsTheChoiceBack) {
    start({kLeft, kRight}, "[[workspaces]]\nid = 2\nsource = \"" + picture("blue", kBlue) + "\"\n");
    ASSERT_TRUE(request(set(picture("red", kRed))).success);
    screen_->switch_workspace({2, "2"});
    EXPECT_TRUE(run_until([&] { return shows(kBlue, kBlue); }));
    screen_->switch_workspace({1, "1"});
    EXPECT_TRUE(run_until([&] { return shows(kRed, kRed); }));
}

TEST_F(PolicyTest, APluggedOutputShowsTheScreensPictureAndGetsItsOwnChoiceBackWhenReplugged) {
    start({kLeft});
    ASSERT_TRUE(request(set(picture("red", kRed))).success);
    screen_->plug(kRight);
    EXPECT_TRUE(run_until([&] { return shows(kRed, kRed); }));
    ASSERT_TRUE(request(set_monitor("RIGHT", picture("green", kGreen))).success);
    screen_->unplug("RIGHT");
    EXPECT_TRUE(run_until([&] { return shows_left_alone(kRed); }));
    screen_->plug(kRight);
    EXPECT_TRUE(run_until([&] { return shows(kRed, kGreen); }));
}

TEST_F(PolicyTest, ASetWhileAnotherLoadsSupersedesIt) {
    start();
    auto first = begin(set(picture("red", kRed)));
    auto second = begin(set(picture("green", kGreen)));
    EXPECT_EQ(finish(first).error, "Superseded by a newer request");
    EXPECT_TRUE(finish(second).success);
    EXPECT_TRUE(shows(kGreen, kGreen));
}

TEST_F(PolicyTest, AnotherSetterIsLeftAloneUntilTheNextCommand) {
    start();
    ASSERT_TRUE(request(set(picture("blue", kBlue))).success);
    screen_->transition_steps = 4;
    ipc::commands::Set faded{.source = picture("red", kRed)};
    faded.transition = config::TransitionStyle{config::TransitionKind::Fade};
    faded.transition_duration = config::Duration::from_secs(1);
    ASSERT_TRUE(request(faded).success);
    ASSERT_TRUE(screen_->transition_running());

    screen_->replace_background(kForeign);
    // The transition's remaining steps would draw over the other picture.
    ASSERT_TRUE(run_until([&] { return !screen_->transition_running(); }));
    EXPECT_TRUE(shows(kForeign, kForeign));
    EXPECT_TRUE(daemon_->plan().yielded);

    EXPECT_TRUE(request(set(picture("green", kGreen))).success);
    EXPECT_TRUE(shows(kGreen, kGreen));
    EXPECT_FALSE(daemon_->plan().yielded);
}

TEST_F(PolicyTest, RestoringARecordShowsTheScreensAndTheOutputsPictures) {
    start();
    state::ScreenRecord record;
    record.screen = state::ScreenRecord::Picture{.source = picture("red", kRed)};
    record.monitors["RIGHT"] = state::ScreenRecord::Picture{.source = picture("green", kGreen)};
    ASSERT_TRUE(daemon_->restore_screen(record));
    EXPECT_TRUE(run_until([&] { return shows(kRed, kGreen); }));
}

}  // namespace
}  // namespace orvel::daemon
