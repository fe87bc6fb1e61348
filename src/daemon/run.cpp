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
#include <random>
#include <span>
#include <vector>

#include "daemon/pid.hpp"
#include "daemon/state.hpp"
#include "ipc/server.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/readiness.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::loop"};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLivenessPeriod = 5s;
constexpr auto kX11RetryCap = 30s;
constexpr auto kNivoRetryCap = 60s;
// A zero slideshow period would change the wallpaper on every turn of the
// loop, keeping a core busy; one second is the shortest period we honour.
constexpr auto kShortestSlideshowPeriod = 1s;
// A plug or an xrandr call sends several RandR notifications within a few
// milliseconds; the outputs are read again once they have been quiet this
// long, and at the latest after the longest wait even if they never stop.
constexpr auto kMonitorsQuietPeriod = 60ms;
constexpr auto kMonitorsLongestWait = 1s;

std::string describe(Clock::duration duration) {
    return config::format_duration(config::Duration{
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()),
        static_cast<std::uint32_t>((std::chrono::duration_cast<std::chrono::nanoseconds>(duration) % 1s).count())});
}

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

// The loop's own state; lives only for one run.
struct LoopState {
    bool x11_lost = false;
    Clock::duration x11_retry_delay = 1s;
    Clock::time_point last_x11_attempt;
    Clock::time_point last_x11_check;
    std::optional<Clock::time_point> slideshow_deadline;
    std::optional<ipc::NivoIpcClient> nivo;
    Clock::duration nivo_retry_delay = 1s;
    Clock::time_point last_nivo_attempt;
    std::optional<Clock::time_point> frame_deadline;
    // When the display power is asked again (see polls_visibility).
    Clock::time_point last_visibility_check;
    // The first and the last RandR notification of a burst not yet acted on.
    std::optional<Clock::time_point> monitors_first_notice;
    std::optional<Clock::time_point> monitors_last_notice;

    std::optional<Clock::time_point> monitors_settled() const {
        if (!monitors_first_notice || !monitors_last_notice) return std::nullopt;
        return std::min(*monitors_last_notice + kMonitorsQuietPeriod, *monitors_first_notice + kMonitorsLongestWait);
    }
};

enum class Branch {
    Signal,
    Connection,
    Frame,
    Slideshow,
    NivoEvent,
    X11Retry,
    NivoRetry,
    MonitorsSettled,
    LoadsFinished,
    Visibility,
    TransitionStep
};
constexpr std::size_t kBranchCount = 11;

int poll_timeout(Clock::time_point now, std::initializer_list<std::optional<Clock::time_point>> deadlines) {
    std::optional<Clock::duration> soonest;
    for (const auto& deadline : deadlines) {
        if (!deadline) continue;
        const auto wait = *deadline <= now ? Clock::duration::zero() : *deadline - now;
        if (!soonest || wait < *soonest) soonest = wait;
    }
    if (!soonest) return -1;
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*soonest).count();
    return static_cast<int>(std::min<long long>(millis, 24 * 3600 * 1000));
}

}  // namespace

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
    // comes after this read is announced by RandR and drawn again, whereas
    // one read after drawing might never be.
    if (display_) {
        if (auto layout = discover_layout()) known_layout_ = std::move(*layout);
    }
    // A configured default wins; without one, what the user had on screen
    // before comes back. The configuration's outputs show their own
    // pictures either way.
    plan_.apply_configured_monitors();
    if (std::optional<ipc::IpcClient> nobody; !begin_default_wallpaper(nobody) && !restore_recorded_wallpaper()) {
        if (auto applied = apply_default_wallpaper(); !applied)
            kLog.warn("Failed to set initial wallpaper: {}", applied.error().message());
        else if (known_layout_ && plan_.wants_per_monitor(known_layout_->monitors) && plan_.config.default_.source.empty())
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

    auto nivo = try_connect_nivo();
    // Under a window manager other than nivo the desktop shown at start
    // decides the workspace, as a switch to it would.
    if (!nivo) on_desktop_changed();

    const auto started = Clock::now();
    LoopState loop{false, 1s, started, started, deadline_after(started, plan_.slideshow_interval), std::move(nivo),
                   1s, started};

    kLog.info("Daemon started");
    if (plan_.slideshow_interval) kLog.info("Slideshow enabled: {} interval", *plan_.slideshow_interval);

    std::mt19937 chooser{std::random_device{}()};
    while (true) {
        auto now = Clock::now();
        // Errors of requests we never wait for arrive as events; read them so
        // they do not pile up in the client library. Reading is also how a
        // server that went away is found out: its end of stream breaks the
        // link, and a broken link is tested at once rather than after the
        // period, when an idle loop might not even wake.
        //
        // Acting on events asks the server questions, and events that arrive
        // meanwhile are read off the socket into the client library's queue,
        // where poll cannot see them: drain until nothing is left, or such
        // an event would wait for the next unrelated wake-up.
        const auto drain_x11 = [&] {
            for (backend::News news = take_display_news(); news.any(); news = take_display_news()) {
                if (news.outputs_changed) {
                    if (!loop.monitors_first_notice) loop.monitors_first_notice = now;
                    loop.monitors_last_notice = now;
                }
                // With nivo connected its workspace events rule, so that one
                // switch is never applied twice.
                if (news.desktop_changed && !loop.nivo) on_desktop_changed();
                if (news.background_replaced) on_background_replaced();
                if (news.visibility_changed) check_visibility();
            }
        };
        drain_x11();
        answer_drawn();
        const bool x11_broken = display_ && display_->broken();
        if (!loop.x11_lost && (x11_broken || now - loop.last_x11_check >= kLivenessPeriod)) {
            loop.last_x11_check = now;
            if (!display_is_alive()) {
                kLog.warn("{} connection lost, will attempt reconnect", display_name_);
                drop_display();
                loop.x11_lost = true;
                loop.last_x11_attempt = now;
            }
            drain_x11();  // what came in during the check
        }
        if (display_) display_->flush();

        const bool drawing = !plan_.paused && !plan_.yielded;
        // A slideshow step waits for the user's picture that is loading.
        const bool slideshow_enabled = loop.slideshow_deadline && drawing && !animation_active() && !loading_screen();
        const bool frame_enabled = loop.frame_deadline && drawing && animation_active() && !playback_held() &&
                                   !animation_waits_for_transition();
        // DPMS has no events: while an animation plays or holds for it, the
        // display power is asked now and then.
        const auto poll_period = visibility_poll_period();
        const std::optional<Clock::time_point> visibility_poll =
            poll_period && animation_active() && drawing ? std::optional(loop.last_visibility_check + *poll_period)
                                                         : std::nullopt;
        const std::optional<Clock::time_point> monitors_settled = loop.monitors_settled();
        const std::optional<Clock::time_point> x11_retry =
            loop.x11_lost ? std::optional(loop.last_x11_attempt + loop.x11_retry_delay) : std::nullopt;
        const std::optional<Clock::time_point> nivo_retry =
            loop.nivo ? std::nullopt : std::optional(loop.last_nivo_attempt + loop.nivo_retry_delay);

        // A negative descriptor is skipped by poll: no window manager, no wait
        // on it. The X connection is watched only to wake the loop; what it
        // delivers is read at the top of the next turn.
        const int x11_fd = display_ ? display_->fd() : -1;
        // The control socket's connections come last, as many as are open.
        std::vector<pollfd> fds{pollfd{signals->fd(), POLLIN, 0}, pollfd{loop.nivo ? loop.nivo->fd() : -1, POLLIN, 0},
                                pollfd{x11_fd, POLLIN, 0}, pollfd{workers_fd(), POLLIN, 0}};
        const std::size_t first_connection = fds.size();
        server->add_poll_fds(fds);
        const int timeout =
            poll_timeout(now, {slideshow_enabled ? loop.slideshow_deadline : std::nullopt,
                               frame_enabled ? loop.frame_deadline : std::nullopt, x11_retry, nivo_retry,
                               monitors_settled, visibility_poll, transition_due(), server->next_deadline()});
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            kLog.warn("Event loop wait failed: {}", errno_text(errno));
            continue;
        }
        now = Clock::now();

        std::array<bool, kBranchCount> ready{};
        ready[static_cast<std::size_t>(Branch::Signal)] = (fds[0].revents & POLLIN) != 0;
        ready[static_cast<std::size_t>(Branch::Connection)] =
            server->is_due(std::span(fds).subspan(first_connection), now);
        ready[static_cast<std::size_t>(Branch::Slideshow)] = slideshow_enabled && now >= *loop.slideshow_deadline;
        ready[static_cast<std::size_t>(Branch::Frame)] = frame_enabled && now >= *loop.frame_deadline;
        ready[static_cast<std::size_t>(Branch::X11Retry)] = x11_retry && now >= *x11_retry;
        ready[static_cast<std::size_t>(Branch::NivoEvent)] = loop.nivo && fds[1].revents != 0;
        ready[static_cast<std::size_t>(Branch::NivoRetry)] = nivo_retry && now >= *nivo_retry;
        ready[static_cast<std::size_t>(Branch::MonitorsSettled)] = monitors_settled && now >= *monitors_settled;
        ready[static_cast<std::size_t>(Branch::LoadsFinished)] = (fds[3].revents & POLLIN) != 0;
        ready[static_cast<std::size_t>(Branch::Visibility)] = visibility_poll && now >= *visibility_poll;
        // A transition steps even while paused: pause holds slideshows and
        // animations, not a change already asked for.
        ready[static_cast<std::size_t>(Branch::TransitionStep)] = transition_due() && now >= *transition_due();

        // Start looking at a random branch each turn so none starves another.
        const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kBranchCount - 1)(chooser);
        std::optional<Branch> chosen;
        for (std::size_t offset = 0; offset < kBranchCount && !chosen; ++offset) {
            const std::size_t index = (start + offset) % kBranchCount;
            if (ready[index]) chosen = static_cast<Branch>(index);
        }
        if (!chosen) continue;

        switch (*chosen) {
            case Branch::Signal: {
                const auto signal = signals->take();
                if (!signal) break;
                if (*signal == SIGTERM || *signal == SIGINT) {
                    kLog.info("Received {}, shutting down...", *signal == SIGTERM ? "SIGTERM" : "SIGINT");
                    kLog.info("Daemon shutdown complete");
                    // Release in order: workers (a request still loading is
                    // answered with how its load ended), listeners, window
                    // manager, socket file, PID file.
                    stop_loading();
                    signals.reset();
                    loop.nivo.reset();
                    server.reset();
                    pid_guard.reset();
                    return {};
                }
                kLog.info("Received SIGHUP, reloading configuration...");
                std::optional<ipc::IpcClient> nobody;
                begin_reload(nobody);
                break;
            }
            case Branch::Connection: {
                bool served = false;
                for (auto& arrival : server->advance(Clock::now())) {
                    if (!arrival) {
                        kLog.debug("Client error: {}", arrival.error().message());
                        continue;
                    }
                    if (!*arrival) continue;  // a liveness probe
                    serve_client(std::move((*arrival)->client), (*arrival)->command);
                    served = true;
                }
                if (!served) break;
                // A command may have started an animation: show its first
                // frame at once. Without one there is nothing to time.
                if (!animation_active()) loop.frame_deadline.reset();
                else if (!loop.frame_deadline) loop.frame_deadline = Clock::now();
                break;
            }
            case Branch::Frame:
                if (auto drawn = render_animation_frame(); !drawn) {
                    kLog.warn("Animation frame render failed: {}", drawn.error().message());
                    drop_animation();
                    loop.frame_deadline.reset();
                } else if (!*drawn) {
                    // The next frame is still being decoded; its arrival
                    // makes it due.
                    loop.frame_deadline.reset();
                } else if (animation_active()) {
                    loop.frame_deadline = Clock::now() + active_animation()->current_delay();
                }
                break;
            case Branch::Slideshow:
                take_timed_step();
                // Even a step that failed waits a period before the next try.
                loop.slideshow_deadline = deadline_after(Clock::now(), plan_.slideshow_interval);
                break;
            case Branch::NivoEvent: {
                auto event = loop.nivo->read_event();
                if (!event) {
                    kLog.debug("nivo connection lost: {}", event.error().message());
                    loop.nivo.reset();
                    loop.last_nivo_attempt = Clock::now();
                    break;
                }
                if (!*event) break;  // only part of a line so far
                loop.nivo_retry_delay = 1s;
                if (auto handled = handle_nivo_event(**event); !handled)
                    kLog.warn("nivo event handling failed: {}", handled.error().message());
                break;
            }
            case Branch::NivoRetry:
                kLog.debug("Attempting to reconnect to nivo...");
                loop.last_nivo_attempt = now;
                loop.nivo = try_connect_nivo();
                if (loop.nivo) {
                    loop.nivo_retry_delay = 1s;
                    kLog.info("Reconnected to nivo");
                } else {
                    loop.nivo_retry_delay = std::min<Clock::duration>(loop.nivo_retry_delay * 2, kNivoRetryCap);
                    kLog.debug("nivo reconnection failed, next attempt in {}", describe(loop.nivo_retry_delay));
                }
                break;
            case Branch::LoadsFinished:
                on_loads_finished();
                if (!animation_active()) loop.frame_deadline.reset();
                else if (auto due = take_next_frame_due()) loop.frame_deadline = *due;
                else if (!loop.frame_deadline) loop.frame_deadline = Clock::now();
                break;
            case Branch::TransitionStep:
                step_transition();
                // The transition into an animation ended on its first frame:
                // the second is due a frame from now.
                if (auto due = take_next_frame_due()) loop.frame_deadline = *due;
                break;
            case Branch::Visibility:
                loop.last_visibility_check = now;
                check_visibility();
                break;
            case Branch::MonitorsSettled:
                loop.monitors_first_notice.reset();
                loop.monitors_last_notice.reset();
                if (auto refreshed = on_monitors_changed(); !refreshed)
                    kLog.warn("Monitor change handling failed: {}", refreshed.error().message());
                if (!animation_active()) loop.frame_deadline.reset();
                break;
            case Branch::X11Retry:
                kLog.debug("Attempting to reconnect to {}...", display_name_);
                loop.last_x11_attempt = now;
                if (try_connect_display()) {
                    loop.x11_lost = false;
                    loop.x11_retry_delay = 1s;
                    loop.last_x11_check = Clock::now();
                    kLog.info("Reconnected to {}", display_name_);
                    loop.monitors_first_notice.reset();
                    loop.monitors_last_notice.reset();
                    if (auto layout = discover_layout()) known_layout_ = std::move(*layout);
                    restore_after_reconnect();
                    if (!loop.nivo && !plan_.yielded) on_desktop_changed();
                } else {
                    loop.x11_retry_delay = std::min<Clock::duration>(loop.x11_retry_delay * 2, kX11RetryCap);
                    kLog.debug("{} reconnection failed, next attempt in {}", display_name_,
                               describe(loop.x11_retry_delay));
                }
                break;
        }
        if (take_slideshow_restart())
            loop.slideshow_deadline = deadline_after(Clock::now(), plan_.slideshow_interval);
        // Whatever the user changed is on record before the next turn; a
        // frame changes nothing there.
        if (*chosen != Branch::Frame && *chosen != Branch::TransitionStep) save_record();
    }
}

}  // namespace orvel::daemon
