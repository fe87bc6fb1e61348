/*
 * Drives a real daemon process inside a throwaway session and observes it from outside, through
 * its socket, its log file and the pixels of the X root window. A constructor settles the display
 * first, then connects a client and creates the directories; start_daemon launches the process
 * with an environment built from those paths and polls the socket until it answers. Setup failures
 * throw, while waits report by bool or assertion result. The free functions sample root colours,
 * process figures and daemon state through the same session, and most rely on its current X client
 * being connected.
 */
#include "support/daemon_fixture.hpp"

#include <cstdlib>

#include "support/animation_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace orvel::testing {

// The server has to be up before display_ can be read from it, and prepare_directories connects to
// that display. A constructor has no result to return, so a failure is thrown with the server's
// own report.
DaemonSession::DaemonSession(XServerOptions screen) {
    auto server = XServer::start(screen);
    if (!server) throw std::runtime_error(server.error().report());
    x_ = std::move(*server);
    display_ = x_->display();
    prepare_directories();
}

// x_ stays null here, so x_server() and restart_x_server() must not be used on such a session.
DaemonSession::DaemonSession(std::string display) : display_(std::move(display)) { prepare_directories(); }

void DaemonSession::prepare_directories() {
    reconnect_client();
    for (const auto& dir : {runtime_dir(), cache_dir(), config_dir()}) std::filesystem::create_directories(dir);
    // Replaces the mode left by the umask with owner-only access, which the XDG specification
    // demands of a runtime directory.
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

// The daemon is stopped while the X server, the client and the home directory still exist, as
// members are destroyed only after this body.
DaemonSession::~DaemonSession() { stop_daemon(); }

void DaemonSession::reconnect_client() {
    // The old connection is dropped first, so if connecting throws, client_ is empty and
    // x_client() must not be called.
    client_.reset();
    auto client = XClient::connect(display_);
    if (!client) throw std::runtime_error(client.error().report());
    client_.emplace(std::move(*client));
}

namespace {

// `environment` with the variables `extra` names set as it says: a process
// reads the first of two settings of one variable.
std::vector<std::string> overridden(std::vector<std::string> environment, const std::vector<std::string>& extra) {
    for (const auto& setting : extra) {
        // The name keeps its '=', so DISPLAY= cannot match a longer name that begins with DISPLAY.
        // Each setting must contain one: without it npos + 1 wraps to 0, and the empty prefix
        // would erase every entry.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        // Settings added by earlier rounds are erased as well, so the last of two extras for one
        // variable wins.
        std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
        environment.push_back(setting);
    }
    return environment;
}

}  // namespace

std::vector<std::string> DaemonSession::environment() const {
    return {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtime_dir(), "XDG_CACHE_HOME=" + cache_dir(),
            "XDG_CONFIG_HOME=" + config_dir(), "HOME=" + home_.path(), "NO_COLOR=1",
            // The window manager's socket is the one a test starts, if any.
            "SWAYSOCK=", "I3SOCK=", "HYPRLAND_INSTANCE_SIGNATURE="};
}

// Shares the session's directories, and so its socket path, with the main daemon. Its output goes
// to `log_name`; log() reads only daemon.log. The caller owns the returned process.
ChildProcess DaemonSession::spawn_daemon(const std::string& log_name,
                                         const std::vector<std::string>& extra_environment) {
    const auto env = overridden(environment(), extra_environment);
    auto child = ChildProcess::spawn({orvel_binary(), "-v", "daemon"}, env, home_.file(log_name));
    if (!child) throw std::runtime_error(child.error().report());
    return std::move(*child);
}

bool DaemonSession::start_daemon(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& extra_environment) {
    const auto env = overridden(environment(), extra_environment);
    std::vector<std::string> argv{orvel_binary(), "-v", "daemon"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = ChildProcess::spawn(argv, env, home_.file("daemon.log"));
    if (!child) throw std::runtime_error(child.error().report());
    daemon_ = std::move(*child);
    // Until the daemon listens, raw_request returns an empty string and the polling goes on. An
    // exit ends the wait early, so running() is asked again afterwards to tell an answer from a
    // death.
    return wait_until(
               [&] {
                   return !daemon_.running() ||
                          raw_request("{\"command\":\"status\"}\n").find("success") != std::string::npos;
               },
               std::chrono::seconds(15)) &&
           daemon_.running();
}

void DaemonSession::stop_daemon() { daemon_.stop(); }

ProcessResult DaemonSession::orvel(const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::optional<std::string>>& environment) {
    return run_orvel("", arguments, environment);
}

ProcessResult DaemonSession::orvel_in(const std::string& working_directory, const std::vector<std::string>& arguments) {
    return run_orvel(working_directory, arguments, {});
}

ProcessResult DaemonSession::run_orvel(const std::string& working_directory, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::optional<std::string>>& environment) {
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& entry : this->environment()) {
        // Splits at the first '=', so a value may itself contain one.
        const auto equals = entry.find('=');
        env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    // Applied last, so the caller's values replace the session's.
    for (const auto& [name, value] : environment) env[name] = value;
    return run_process(orvel_binary(), arguments, env, "", working_directory);
}

std::string DaemonSession::raw_request(const std::string& bytes, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
    // program. Closing only the write side afterwards signals the end of the request while the
    // reply can still be read.
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd poller{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline, which is overrun by
        // about one slice at most.
        if (::poll(&poller, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the daemon closed the connection, a negative value an error. Either way, and
        // on timeout too, what has arrived so far is returned.
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return reply;
}

::testing::AssertionResult DaemonSession::restart_x_server() {
    x_->kill();
    if (auto restarted = x_->restart(); !restarted) return ::testing::AssertionFailure() << restarted.error().report();
    const bool reconnected = wait_until(
        [&] {
            (void)raw_request("{\"command\":\"status\"}\n");
            return log().find("Reconnected to X11") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!reconnected) return ::testing::AssertionFailure() << "no reconnection:\n" << log();
    // The old connection belonged to the killed server.
    reconnect_client();
    return ::testing::AssertionSuccess();
}

std::string DaemonSession::log() const { return read_file(home_.file("daemon.log")); }

bool DaemonSession::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
    // Searches the whole log each time, so text written before the call matches at once.
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

void write_png(const std::string& path, const media::RgbaImage& image) {
    const Bytes bytes = encode_png(image);
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

void write_solid_png(const std::string& path, std::uint32_t width, std::uint32_t height, Rgba colour) {
    write_png(path, solid_image(width, height, colour));
}

Rgba root_pixel(XClient& client, std::uint32_t x, std::uint32_t y) {
    // Fetches the root's pixels anew on each call, so two calls may see different animation
    // frames.
    auto pixels = client.read_root_pixels();
    if (!pixels) throw std::runtime_error(pixels.error().report());
    return pixel_at(*pixels, x, y);
}

std::vector<std::set<Rgba>> colours_over(DaemonSession& session,
                                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& points,
                                         std::chrono::milliseconds span) {
    session.reconnect_client();  // the screen may have been resized
    // Set i belongs to points[i]; repeated colours collapse into one entry.
    std::vector<std::set<Rgba>> seen(points.size());
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < points.size(); ++i)
            seen[i].insert(root_pixel(session.x_client(), points[i].first, points[i].second));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
}

std::size_t open_fd_count(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    // With the error code, a process that is gone yields an empty listing and a count of 0 instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // stoul skips the blanks after the label and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    // A missing file or line gives 0.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

std::string write_traffic_light_gif(const std::string& path) {
    const Palette palette{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    // Delays are in hundredths of a second, so 30 is 300 ms; the indices 0, 1 and 2 pick red,
    // green and blue.
    const Bytes gif = encode_animated_gif(
        8, 8, palette,
        {solid_gif_frame(0, 0, 8, 8, 0, 30), solid_gif_frame(0, 0, 8, 8, 1, 30), solid_gif_frame(0, 0, 8, 8, 2, 30)});
    write_file(path, std::string(gif.begin(), gif.end()));
    return path;
}

// Unlike the overload taking points, this one keeps the session's present client, so that must
// still be connected.
std::set<Rgba> colours_over(DaemonSession& session, std::chrono::milliseconds period) {
    std::set<Rgba> seen;
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(root_pixel(session.x_client(), 4, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return seen;
}

bool animation_active(DaemonSession& session) {
    // Parsing without exceptions turns an empty or malformed reply into a discarded value, which
    // is no object and so counts as not active.
    const auto reply = nlohmann::json::parse(session.raw_request("{\"command\":\"query_current\"}\n"), nullptr, false);
    return reply.is_object() && reply["data"]["animation_active"] == true;
}

void DaemonSession::write_config(const std::string& toml) const {
    // prepare_directories creates only the parent directory.
    std::filesystem::create_directories(config_dir() + "/orvel");
    write_file(config_dir() + "/orvel/config.toml", toml);
}

Result<ChildProcess> start_compositor(DaemonSession& session) {
    // An empty configuration keeps the user's own picom settings out of the test.
    auto picom = ChildProcess::spawn({"picom", "--backend", "xrender", "--config", "/dev/null"},
                                     {"DISPLAY=" + session.display()});
    if (!picom) return std::unexpected(std::move(picom.error()));
    // The wait also ends if picom exits, hence the second running() check below.
    const bool owns =
        wait_until([&] { return session.x_client().selection_owned("_NET_WM_CM_S0") || !picom->running(); },
                   std::chrono::seconds(10));
    if (!owns || !picom->running()) return fail("picom does not run on this headless server");
    return picom;
}

::testing::AssertionResult colour_near(Rgba actual, Rgba expected, int tolerance) {
    // Alpha is not compared. The tolerance is inclusive: with 8, a channel of 247 passes for 255
    // and 246 fails.
    for (std::size_t channel = 0; channel < 3; ++channel)
        if (std::abs(int(actual[channel]) - int(expected[channel])) > tolerance)
            return ::testing::AssertionFailure()
                   << "colour " << int(actual[0]) << "," << int(actual[1]) << "," << int(actual[2]) << " is not near "
                   << int(expected[0]) << "," << int(expected[1]) << "," << int(expected[2]);
    return ::testing::AssertionSuccess();
}

}  // namespace orvel::testing
