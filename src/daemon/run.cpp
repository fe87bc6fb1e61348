// Start-up, the event loop and shutdown of the daemon.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "daemon/pid.hpp"
#include "daemon/state.hpp"
#include "ipc/server.hpp"
#include "util/backoff.hpp"
#include "util/event_loop.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/readiness.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::loop"};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLivenessPeriod = 5s;
constexpr auto kDisplayRetryCap = 30s;
constexpr auto kWindowManagerRetryCap = 60s;
// A zero slideshow period would change the wallpaper on every turn of the
// loop, keeping a core busy; one second is the shortest period we honour.
constexpr auto kShortestSlideshowPeriod = 1s;
// A plug or a layout change sends several notifications within a few
// milliseconds; the outputs are read again once they have been quiet this
// long, and at the latest after the longest wait even if they never stop.
constexpr auto kMonitorsQuietPeriod = 60ms;
constexpr auto kMonitorsLongestWait = 1s;
// How long a video waits for the display server to want a frame before the
// wait counts as held playback rather than a late frame.
constexpr auto kLongestFrameWait = 100ms;

// now + period, or nothing when that lies beyond what the clock can hold
// (such a deadline is never reached).
std::optional<Clock::time_point> deadline_after(Clock::time_point now, const std::optional<config::Duration>& period) {
    if (!period) return std::nullopt;
    constexpr std::uint64_t kCenturyInSeconds = 100ull * 365 * 24 * 3600;
    if (period->secs > kCenturyInSeconds) return std::nullopt;
    auto wait = std::chrono::duration_cast<Clock::duration>(period->to_chrono());
    if (wait < kShortestSlideshowPeriod) wait = kShortestSlideshowPeriod;
    return now + wait;
}

// systemd's readiness protocol: one datagram to $NOTIFY_SOCKET, whose name
// may start with "@" for the abstract namespace. A starter waiting on the
// readiness pipe hears it first.
void notify_ready() {
    util::readiness::report_ready();
    const char* target = std::getenv("NOTIFY_SOCKET");
    if (target == nullptr) return;
    const std::string path = target;
    unsetenv("NOTIFY_SOCKET");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        kLog.debug("sd_notify failed (not running under systemd?): {}", "invalid socket name");
        return;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.front() == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    util::UniqueFd socket_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    constexpr std::string_view kReady = "READY=1\n";
    if (!socket_fd || ::sendto(socket_fd.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&address), length) < 0) {
        kLog.debug("sd_notify failed (not running under systemd?): {}", errno_text(errno));
        return;
    }
    kLog.debug("Notified systemd: READY=1");
}

// SIGTERM, SIGINT and SIGHUP delivered through a descriptor the loop polls,
// so no work happens inside a signal handler.
class SignalListener {
public:
    static Result<SignalListener> listen() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signal);
        if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
            return fail_with_cause("Failed to register signal handlers", errno_text(errno));
        util::UniqueFd fd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!fd) return fail_with_cause("Failed to register signal handlers", errno_text(errno));
        return SignalListener(std::move(fd), signals);
    }
    SignalListener(SignalListener&&) noexcept = default;
    SignalListener& operator=(SignalListener&&) noexcept = default;
    ~SignalListener() {
        if (fd_) sigprocmask(SIG_UNBLOCK, &signals_, nullptr);
    }

    int fd() const { return fd_.get(); }

    // The next pending signal, if any.
    std::optional<int> take() {
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
        return static_cast<int>(info.ssi_signo);
    }

private:
    SignalListener(util::UniqueFd fd, sigset_t signals) : fd_(std::move(fd)), signals_(signals) {}
    util::UniqueFd fd_;
    sigset_t signals_{};
};

}  // namespace

// What the loop keeps between turns; lives only for one run.
struct LoopState {
    util::Backoff display_retry{kDisplayRetryCap};
    util::Backoff window_manager_retry{kWindowManagerRetryCap};
    Clock::time_point last_liveness_check;
    std::optional<Clock::time_point> slideshow_deadline;
    std::optional<Clock::time_point> frame_deadline;
    // When the display was last asked whether anybody can see the
    // wallpaper, for the causes that send no news.
    Clock::time_point last_visibility_check;
    // The first and the last output change of a burst not yet acted on.
    std::optional<Clock::time_point> monitors_first_notice;
    std::optional<Clock::time_point> monitors_last_notice;

    std::optional<Clock::time_point> monitors_settled() const {
        if (!monitors_first_notice || !monitors_last_notice) return std::nullopt;
        return std::min(*monitors_last_notice + kMonitorsQuietPeriod, *monitors_first_notice + kMonitorsLongestWait);
    }
};

Status Daemon::run() {
    // Signals are held from the very start: one that arrives while start-up
    // is still busy (downloading the default wallpaper, say) is acted on by
    // the loop's first turn, which removes the socket and PID files, instead
    // of killing the process and leaving both behind.
    auto listening = SignalListener::listen();
    if (!listening) return forward_error(listening);
    std::optional<SignalListener> signals(std::move(*listening));

    auto running = check_stale_pid();
    if (!running) return forward_error(running);
    if (*running) return fail("Another daemon is already running (PID: {})", **running);
    auto written = PidFileGuard::write_pid_file();
    if (!written) return forward_error(written);
    std::optional<PidFileGuard> pid_guard(std::move(*written));

    auto bound = ipc::IpcServer::bind();
    if (!bound) return forward_error(bound);
    std::optional<ipc::IpcServer> server(std::move(*bound));
    kLog.info("Listening on {}", server->path().string());

    if (auto started = start_workers(2); !started) return started;

    notify_ready();

    // The layout is read before anything is drawn for it: a change that
    // comes after this read is announced by the display and drawn again, whereas
    // one read after drawing might never be.
    if (display_) {
        if (auto layout = discover_layout()) known_layout_ = std::move(*layout);
    }
    // A configured default wins; without one, what the user had on screen
    // before comes back. The configuration's outputs show their own
    // pictures either way.
    configure_output_slideshows();
    plan_.apply_configured_monitors();
    if (std::optional<ipc::IpcClient> nobody; !begin_default_wallpaper(nobody) && !restore_recorded_wallpaper()) {
        if (auto applied = apply_default_wallpaper(); !applied)
            kLog.warn("Failed to set initial wallpaper: {}", applied.error().message());
        else if (known_layout_ && plan_.wants_per_monitor(known_layout_->monitors) &&
                 plan_.config.default_.source.empty())
            if (auto drawn = begin_redraw(*known_layout_); !drawn)
                kLog.warn("Failed to set initial wallpaper: {}", drawn.error().message());
    }
    // The first answer finds the start-up picture on screen. It loads on a
    // worker all the same, so that SIGTERM meanwhile (left pending for the
    // loop) still ends the daemon within a second.
    while (loading_screen()) {
        std::array<pollfd, 2> fds{pollfd{signals->fd(), POLLIN, 0}, pollfd{workers_fd(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) on_loads_finished();
    }

    // Without a window manager's socket to follow, the desktop shown at
    // start decides the workspace, as a switch to it would.
    const auto started = Clock::now();
    LoopState loop;
    loop.last_liveness_check = started;
    loop.last_visibility_check = started;
    loop.slideshow_deadline = deadline_after(started, plan_.slideshow_interval);
    if (!connect_window_manager()) {
        loop.window_manager_retry.failed(started);
        on_desktop_changed();
    }

    kLog.info("Daemon started");
    if (plan_.slideshow_interval) kLog.info("Slideshow enabled: {} interval", *plan_.slideshow_interval);

    util::EventLoop events;
    // Served in this order whenever several are ready in one turn; every
    // ready source is served before the loop sleeps again, so none starves.
    events.before_sleep([&] { keep_up(loop); });
    events.watch([&] { return signals ? signals->fd() : -1; }, POLLIN,
                 [&](short) {
                     const auto signal = signals->take();
                     if (!signal) return;
                     if (*signal == SIGTERM || *signal == SIGINT) {
                         kLog.info("Received {}, shutting down...", *signal == SIGTERM ? "SIGTERM" : "SIGINT");
                         kLog.info("Daemon shutdown complete");
                         // Release in order: workers (a request still loading is
                         // answered with how its load ended), listeners, window manager,
                         // socket file, PID file.
                         stop_loading();
                         signals.reset();
                         window_manager_.reset();
                         server.reset();
                         pid_guard.reset();
                         events.stop();
                         return;
                     }
                     kLog.info("Received SIGHUP, reloading configuration...");
                     std::optional<ipc::IpcClient> nobody;
                     begin_reload(nobody);
                     save_record();
                 });
    events.watch_set(
        [&](std::vector<pollfd>& fds) {
            if (server) server->add_poll_fds(fds);
        },
        [&] { return server ? server->next_deadline() : std::nullopt; },
        [&](std::span<const pollfd>) { serve_connections(*server, loop); });
    // Subscribers and the change hook: never waited on, only served as
    // their descriptors turn ready.
    events.watch_set([&](std::vector<pollfd>& fds) { events_.add_poll_fds(fds); },
                     [&] { return events_.next_deadline(); },
                     [&](std::span<const pollfd>) { events_.advance(Clock::now()); });
    events.watch([&] { return workers_fd(); }, POLLIN,
                 [&](short) {
                     on_loads_finished();
                     if (!animation_active())
                         loop.frame_deadline.reset();
                     else if (auto due = take_next_frame_due())
                         loop.frame_deadline = *due;
                     else if (!loop.frame_deadline)
                         loop.frame_deadline = Clock::now();
                     save_record();
                 });
    // A video's streams tell when a frame is queued; it is shown at its time.
    events.watch_set(
        [&](std::vector<pollfd>& fds) {
            for (const int fd : video_ready_fds()) fds.push_back(pollfd{fd, POLLIN, 0});
        },
        [] { return std::optional<Clock::time_point>{}; }, [&](std::span<const pollfd>) { show_next_frame(loop); });
    // The display's messages are read by keep_up; its descriptor wakes the
    // loop for them.
    events.watch([&] { return display_ ? display_->fd() : -1; }, POLLIN, [&](short) { take_news(loop); });
    events.watch([&] { return window_manager_ ? window_manager_->fd() : -1; }, POLLIN,
                 [&](short) {
                     read_window_manager(loop);
                     save_record();
                 });
    // A transition steps even while paused: pause holds slideshows and
    // animations, not a change already asked for.
    events.at([&] { return transition_due(); },
              [&] {
                  step_transition();
                  // The transition into an animation ended on its first frame: the
                  // second is due a frame from now.
                  if (auto due = take_next_frame_due()) loop.frame_deadline = *due;
              });
    events.at([&] { return frame_enabled() ? loop.frame_deadline : std::nullopt; }, [&] { show_next_frame(loop); });
    events.at([&] { return slideshow_enabled() ? loop.slideshow_deadline : std::nullopt; },
              [&] {
                  // A change to the slideshow earlier in this turn starts its period
                  // afresh instead.
                  if (take_slideshow_restart()) {
                      loop.slideshow_deadline = deadline_after(Clock::now(), plan_.slideshow_interval);
                      return;
                  }
                  take_timed_step();
                  // Even a step that failed waits a period before the next try.
                  loop.slideshow_deadline = deadline_after(Clock::now(), plan_.slideshow_interval);
                  save_record();
              });
    events.at([&] { return output_step_due(); },
              [&] {
                  take_due_output_steps();
                  save_record();
              });
    events.at([&] { return loop.monitors_settled(); },
              [&] {
                  loop.monitors_first_notice.reset();
                  loop.monitors_last_notice.reset();
                  if (auto refreshed = on_monitors_changed(); !refreshed)
                      kLog.warn("Monitor change handling failed: {}", refreshed.error().message());
                  if (!animation_active()) loop.frame_deadline.reset();
                  save_record();
              });
    // Some causes of nobody seeing the wallpaper (DPMS) send no news: while
    // an animation plays or holds for them, the display is asked now and
    // then.
    events.at(
        [&]() -> std::optional<Clock::time_point> {
            const auto period = visibility_poll_period();
            if (!period || !animation_active() || !drawing()) return std::nullopt;
            return loop.last_visibility_check + *period;
        },
        [&] {
            loop.last_visibility_check = Clock::now();
            check_visibility();
        });
    events.at([&] { return loop.display_retry.next_attempt(); },
              [&] {
                  reconnect_display(loop);
                  save_record();
              });
    events.at([&] { return window_manager_ ? std::nullopt : loop.window_manager_retry.next_attempt(); },
              [&] {
                  // Every socket is tried again; the log names the one followed last.
                  kLog.debug("Attempting to reconnect to {}...", window_manager_name_);
                  if (connect_window_manager()) {
                      loop.window_manager_retry.reset();
                      kLog.info("Reconnected to {}", window_manager_name_);
                  } else {
                      loop.window_manager_retry.failed(Clock::now());
                      kLog.debug("{} reconnection failed, next attempt in {}", window_manager_name_,
                                 loop.window_manager_retry.describe());
                  }
              });
    events.run();
    return {};
}

void Daemon::keep_up(LoopState& loop) {
    const auto now = Clock::now();
    // Acting on news asks the server questions, and what arrives meanwhile
    // is read into the client library's queue, where poll cannot see it:
    // the news is drained until nothing is left, or it would wait for the
    // next unrelated wake-up.
    take_news(loop);
    answer_drawn();
    tell_changes();
    // Reading is also how a server that went away is found out: its end of
    // stream breaks the link, which is tested at once rather than after the
    // period, when an idle loop might not even wake.
    if (display_ && (display_->broken() || now - loop.last_liveness_check >= kLivenessPeriod)) {
        loop.last_liveness_check = now;
        if (!display_is_alive()) {
            kLog.warn("{} connection lost, will attempt reconnect", display_name_);
            drop_display();
            loop.display_retry.failed(now);
        }
        take_news(loop);  // what came in during the check
    }
    keep_video_held();
    if (display_) display_->flush();
    if (take_slideshow_restart()) loop.slideshow_deadline = deadline_after(now, plan_.slideshow_interval);
}

void Daemon::take_news(LoopState& loop) {
    for (backend::News news = take_display_news(); news.any(); news = take_display_news()) {
        const auto now = Clock::now();
        if (news.outputs_changed) {
            if (!loop.monitors_first_notice) loop.monitors_first_notice = now;
            loop.monitors_last_notice = now;
        }
        if (news.desktop_changed) on_desktop_changed();
        if (news.background_replaced) on_background_replaced();
        if (news.visibility_changed) check_visibility();
        // A video that waited for the server to want frames goes on.
        if (news.frames_wanted && active_animation_ && active_animation_->waits_for_server) loop.frame_deadline = now;
    }
}

void Daemon::serve_connections(ipc::IpcServer& server, LoopState& loop) {
    bool served = false;
    for (auto& arrival : server.advance(Clock::now())) {
        if (!arrival) {
            kLog.debug("Client error: {}", arrival.error().message());
            continue;
        }
        if (!*arrival) continue;  // a liveness probe
        serve_client(std::move((*arrival)->client), (*arrival)->command);
        served = true;
    }
    if (!served) return;
    // A command may have started an animation: show its first frame at
    // once. Without one there is nothing to time.
    if (!animation_active())
        loop.frame_deadline.reset();
    else if (!loop.frame_deadline)
        loop.frame_deadline = Clock::now();
    save_record();
}

bool Daemon::drawing() const { return !plan_.paused && !plan_.yielded; }

bool Daemon::frame_enabled() const {
    return drawing() && animation_active() && !playback_held() && !animation_waits_for_transition();
}

bool Daemon::slideshow_enabled() const {
    // A slideshow step waits for the user's picture that is loading.
    return drawing() && !animation_active() && !loading_screen();
}

void Daemon::show_next_frame(LoopState& loop) {
    if (active_animation_ && active_animation_->is_video()) return show_next_video_frame(loop);
    if (auto drawn = render_animation_frame(); !drawn) {
        kLog.warn("Animation frame render failed: {}", drawn.error().message());
        drop_animation();
        loop.frame_deadline.reset();
    } else if (!*drawn) {
        // The next frame is still being decoded; its arrival makes it due.
        loop.frame_deadline.reset();
    } else if (animation_active()) {
        loop.frame_deadline = Clock::now() + active_animation()->current_delay();
    }
}

void Daemon::show_next_video_frame(LoopState& loop) {
    ActiveAnimation& video = *active_animation_;
    const auto now = Clock::now();
    if (!video.player->wants_frames()) {
        // The server asks for no frame yet (a Wayland compositor whose frame
        // callback has not come): the streams hold until its news says it
        // does, with no timer.
        if (!video.waits_for_server) video.hold_video(now);
        video.waits_for_server = true;
        loop.frame_deadline.reset();
        return;
    }
    if (video.waits_for_server) {
        // A callback a frame or so late leaves the clock alone; a compositor
        // that stopped asking (the output covered or off) held the video,
        // which goes on from the frame held.
        const bool short_wait =
            video.held_at && video.origin &&
            now - (*video.origin + std::chrono::duration_cast<Clock::duration>(*video.held_at)) < kLongestFrameWait;
        video.waits_for_server = false;
        video.resume_video(now, short_wait);
    }
    if (auto drawn = render_animation_frame(); !drawn) {
        kLog.warn("Video stopped: {}", drawn.error().message());
        drop_animation();
        loop.frame_deadline.reset();
        return;
    }
    // Nothing queued yet: the stream's descriptor wakes the loop for it.
    if (animation_active()) loop.frame_deadline = active_animation_->next_video_due();
}

void Daemon::read_window_manager(LoopState& loop) {
    auto changes = window_manager_->read();
    if (!changes) {
        kLog.debug("{} connection lost: {}", window_manager_name_, changes.error().message());
        window_manager_.reset();
        loop.window_manager_retry.failed(Clock::now());
        return;
    }
    loop.window_manager_retry.reset();
    apply_workspace_changes(*changes);
}

void Daemon::reconnect_display(LoopState& loop) {
    kLog.debug("Attempting to reconnect to {}...", display_name_);
    if (!try_connect_display()) {
        loop.display_retry.failed(Clock::now());
        kLog.debug("{} reconnection failed, next attempt in {}", display_name_, loop.display_retry.describe());
        return;
    }
    loop.display_retry.reset();
    loop.last_liveness_check = Clock::now();
    kLog.info("Reconnected to {}", display_name_);
    loop.monitors_first_notice.reset();
    loop.monitors_last_notice.reset();
    if (auto layout = discover_layout()) known_layout_ = std::move(*layout);
    restore_after_reconnect();
    if (!plan_.yielded) on_desktop_changed();
}

}  // namespace orvel::daemon
