#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "media/image.hpp"
#include "support/process.hpp"
#include "support/xserver.hpp"
#include "util/error.hpp"

namespace orvel::testing {

// A private sway on the headless backend, drawing in software, with one
// output (HEADLESS-1, 1280x720) to begin with and no bar, wallpaper or
// Xwayland. Sway refuses to run as root, so it runs as the unprivileged
// user nobody, in a runtime directory of its own that that user owns; the
// test connects to its sockets by their absolute paths. It is killed, with
// everything it started, when this object goes.
class Sway {
public:
    // `extra_config` lines are appended to the configuration.
    static Result<std::unique_ptr<Sway>> start(const std::vector<std::string>& extra_config = {});
    ~Sway();
    Sway(const Sway&) = delete;
    Sway& operator=(const Sway&) = delete;

    // The compositor's socket, an absolute path that WAYLAND_DISPLAY (or
    // the connection's display argument) may hold.
    const std::string& wayland_socket() const { return wayland_socket_; }
    // Sway's control socket (SWAYSOCK).
    const std::string& ipc_socket() const { return ipc_socket_; }

    // Runs `swaymsg` with these arguments against this sway ("create_output",
    // "output HEADLESS-1 scale 2"); fails when it reports a failure.
    Result<std::string> command(const std::vector<std::string>& arguments);
    // What output `name` shows, read back by grim at the output's pixel size.
    Result<media::RgbaImage> screenshot(const std::string& name);
    // Kills sway and starts it again with the same
    // configuration, runtime directory and socket: a compositor lost and
    // back where its clients last found it, with only its first output.
    Status restart();

private:
    Sway() = default;
    Status prepare(const std::vector<std::string>& extra_config);
    Status launch();

    TempDir home_;
    std::string runtime_dir_;
    std::string wayland_socket_;
    std::string ipc_socket_;
    std::string config_path_;
    std::string log_path_;
    ChildProcess process_;
};

// A window of its own (weston-flower, with a runtime directory in `runtime`)
// on `sway`'s focused output, made fullscreen once sway shows it, and
// killed when the process goes. kFullscreenWindow picks it out for
// Sway::command ({kFullscreenWindow, "fullscreen", "disable"}).
inline constexpr const char* kFullscreenWindow = "[app_id=org.freedesktop.weston.flower]";
Result<ChildProcess> cover_with_fullscreen_window(Sway& sway, const TempDir& runtime);

// A private weston on its headless backend: a compositor that offers no
// layer shell. Killed when this object goes.
class Weston {
public:
    static Result<std::unique_ptr<Weston>> start();
    ~Weston();
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    const std::string& wayland_socket() const { return wayland_socket_; }

private:
    Weston() = default;

    TempDir runtime_dir_;
    std::string wayland_socket_;
    std::string log_path_;
    ChildProcess process_;
};

// Reads a binary PPM (P6, maxval 255) as RGBA with A = 255.
Result<media::RgbaImage> read_ppm(const std::string& path);

}  // namespace orvel::testing
