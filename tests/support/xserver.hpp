#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::testing {

// A child process that dies with its owner: killed (TERM, then KILL) when
// this object goes, and by the kernel if the test process itself dies.
class ChildProcess {
public:
    // Runs `argv` (searched in PATH) with `extra_environment` ("NAME=value")
    // added, stdin on /dev/null and stdout and stderr appended to `log_path`
    // (or /dev/null when empty). `inherited_fd`, if not -1, stays open in
    // the child under the same number. With `own_process_group` the child
    // leads a process group of its own, and stopping it signals the whole
    // group, so that what it started goes with it.
    static Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& extra_environment = {},
                                      const std::string& log_path = {}, int inherited_fd = -1,
                                      bool own_process_group = false);

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), own_process_group_(other.own_process_group_) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess() { stop(); }

    pid_t pid() const { return pid_; }
    // True while the process has not exited.
    bool running();
    // SIGTERM, then SIGKILL after `grace`; waits for it to end.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    ChildProcess(pid_t pid, bool own_process_group) : pid_(pid), own_process_group_(own_process_group) {}
    // Sends `signal` to the child, or to its whole group.
    void signal(int signal) const;
    pid_t pid_ = -1;
    bool own_process_group_ = false;
};

struct XServerOptions {
    std::uint16_t width = 64;
    std::uint16_t height = 48;
    // Passed to Xvfb after the standard ones, e.g. {"-maxclients", "64"}.
    std::vector<std::string> extra_arguments;
};

// A private Xvfb on a display number of its own, so tests can run side by
// side. The server is killed when this object goes.
class XServer {
public:
    static Result<std::unique_ptr<XServer>> start(XServerOptions options = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", ready for DISPLAY.
    const std::string& display() const { return display_; }
    bool running() { return process_.running(); }
    // Stops the server the way a crash or logout would for its clients. The
    // display number stays reserved, so servers of tests running alongside
    // cannot take it before restart().
    void kill();
    // A fresh server on the same display number.
    Status restart();

private:
    explicit XServer(XServerOptions options);
    // Starts Xvfb on the claimed number.
    Status launch();
    std::string lock_path() const;
    bool claim_display_number(int number);
    void release_display_number();

    XServerOptions options_;
    ChildProcess process_;
    int number_ = -1;
    std::string display_;
    std::string log_path_;
    bool holds_lock_ = false;
};

// Reads one line from `fd` (a server's -displayfd pipe), giving up after
// `timeout` or at end of file.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

// Sets DISPLAY (or unsets it, for std::nullopt) and puts back the old value
// when it goes.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::optional<std::string>& display);
    ~ScopedDisplay();
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> previous_;
};

// An independent connection for looking at what the server holds.
class XClient {
public:
    static Result<XClient> connect(const std::string& display);

    xcb_connection_t* get() const { return link_.get(); }
    xcb_window_t root() const { return root_; }
    std::pair<std::uint16_t, std::uint16_t> screen_size() const { return {width_, height_}; }

    // Pixels of a depth-24 drawable as RGBA with A = 255.
    Result<media::RgbaImage> read_pixels(xcb_drawable_t drawable, std::uint16_t width, std::uint16_t height);
    // What the screen shows: the root window including everything drawn over it.
    Result<media::RgbaImage> read_root_pixels() { return read_pixels(root_, width_, height_); }
    // The pixmap id a root property holds, only if it is of type PIXMAP,
    // format 32 and has exactly one element.
    std::optional<xcb_pixmap_t> read_pixmap_property(std::string_view name);
    // Whether `pixmap` names a live drawable (GetGeometry succeeds).
    bool pixmap_exists(xcb_pixmap_t pixmap);
    // Whether some client owns the selection (e.g. a compositor's "_NET_WM_CM_S0").
    bool selection_owned(std::string_view name);

private:
    struct Disconnect {
        void operator()(xcb_connection_t* link) const { xcb_disconnect(link); }
    };
    std::unique_ptr<xcb_connection_t, Disconnect> link_;
    xcb_window_t root_ = XCB_NONE;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
};

// Waits until the server has handled every request sent over `link`.
bool sync(xcb_connection_t* link);

void sleep_briefly();

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleep_briefly();
    }
    return true;
}

}  // namespace orvel::testing
