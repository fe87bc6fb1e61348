#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"
#include "support/process.hpp"
#include "support/xserver.hpp"

namespace orvel::testing {

inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kBlack{0, 0, 0, 255};

// A user session in miniature: a private X server, a private runtime,
// cache, config and home directory, and the real `orvel daemon` running in
// it. Every process started here dies with the fixture.
class DaemonSession {
public:
    explicit DaemonSession(XServerOptions screen = {});
    // A session on a display someone else runs (an Xorg dummy server).
    explicit DaemonSession(std::string display);
    ~DaemonSession();

    // Starts `orvel daemon` with `arguments` and extra environment; returns
    // once the daemon answers on its socket (or it exited).
    bool start_daemon(const std::vector<std::string>& arguments = {},
                      const std::vector<std::string>& extra_environment = {});
    // A second daemon process, not waited for.
    ChildProcess spawn_daemon(const std::string& log_name, const std::vector<std::string>& extra_environment = {});
    void stop_daemon();
    pid_t daemon_pid() const { return daemon_.pid(); }
    bool daemon_running() { return daemon_.running(); }

    // Runs the orvel client in this session.
    ProcessResult orvel(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::optional<std::string>>& environment = {});
    // The same, run from `working_directory` (relative sources resolve there).
    ProcessResult orvel_in(const std::string& working_directory, const std::vector<std::string>& arguments);

    // One raw request line (as sent, no line feed added) and everything the
    // daemon answered before closing.
    std::string raw_request(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The daemon's log so far.
    std::string log() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::string& display() const { return display_; }
    XServer& x_server() { return *x_; }
    XClient& x_client() { return *client_; }
    const TempDir& home() const { return home_; }
    std::string runtime_dir() const { return home_.file("run"); }
    std::string cache_dir() const { return home_.file("cache"); }
    std::string config_dir() const { return home_.file("config"); }
    std::string socket_path() const { return runtime_dir() + "/orvel.sock"; }
    std::string pid_path() const { return runtime_dir() + "/orvel.pid"; }
    std::string state_path() const { return cache_dir() + "/orvel/state.json"; }
    std::vector<std::string> environment() const;

    // A fresh client connection (after an X restart, say).
    void reconnect_client();
    // Kills the X server and starts a new one on its display; the daemon
    // finds out when its loop next wakes, so it is asked until its log says
    // it has reconnected. The client connects to the new server.
    ::testing::AssertionResult restart_x_server();
    // Writes the daemon's configuration file.
    void write_config(const std::string& toml) const;

private:
    void prepare_directories();
    ProcessResult run_orvel(const std::string& working_directory, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::optional<std::string>>& environment);

    TempDir home_;
    std::unique_ptr<XServer> x_;
    std::string display_;
    std::optional<XClient> client_;
    ChildProcess daemon_;
};

// Writes `image` as a PNG file.
void write_png(const std::string& path, const media::RgbaImage& image);
// Writes a solid-colour PNG of the given size.
void write_solid_png(const std::string& path, std::uint32_t width, std::uint32_t height, Rgba colour);
// Red, green and blue frames of 300 ms each on an 8x8 screen, written to
// `path`, which is returned.
std::string write_traffic_light_gif(const std::string& path);

// Whether the daemon says an animation is playing (query_current).
bool animation_active(DaemonSession& session);
// The colour the root window shows at (x, y).
Rgba root_pixel(XClient& client, std::uint32_t x, std::uint32_t y);
// The colours the root shows at each of `points` (x, y), read back every
// 50 ms for `span`: one where a still is, several where an animation plays.
std::vector<std::set<Rgba>> colours_over(DaemonSession& session,
                                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& points,
                                         std::chrono::milliseconds span);

// picom on the session's display, once it owns the compositing selection;
// an error saying why when it cannot run there (tests skip then).
Result<ChildProcess> start_compositor(DaemonSession& session);

// Whether `actual` is `expected` within `tolerance` in each colour channel:
// what a lossy format's colour conversion moves a pure colour.
::testing::AssertionResult colour_near(Rgba actual, Rgba expected, int tolerance = 8);

// The colours the root shows at (4, 4) when looked at every 40 ms or so
// for `period`.
std::set<Rgba> colours_over(DaemonSession& session, std::chrono::milliseconds period);

// Number of open descriptors of a process.
std::size_t open_fd_count(pid_t pid);
// Resident memory of a process in KiB.
std::size_t resident_kib(pid_t pid);

}  // namespace orvel::testing
