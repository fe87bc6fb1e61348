#pragma once

// Real window managers for the tests that follow the EWMH desktop: each is
// started on a test's X server with a home and a configuration of its own,
// so nothing of the account running the tests (its autostart, its desktops,
// a wallpaper setter) leaks in.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/xserver.hpp"
#include "util/error.hpp"

namespace orvel::testing {

// A stacking and three tiling managers: all publish the EWMH desktop
// properties, from quite different code. Openbox, herbstluftwm and bspwm
// keep a fixed list of kDesktops desktops; i3 publishes only the workspaces
// that are open (at start its workspace "1") and is driven through i3-msg.
enum class WindowManagerKind { Openbox, Herbstluftwm, I3, Bspwm };

// The program's name, also fit for a test's name.
std::string_view window_manager_name(WindowManagerKind kind);
// So that a failing test names its window manager.
void PrintTo(WindowManagerKind kind, std::ostream* out);

class WindowManager {
public:
    // Every configuration written here asks for this many desktops (i3
    // aside, which has no fixed number).
    static constexpr std::uint32_t kDesktops = 4;

    // Starts the window manager on `display` and returns once it publishes
    // its desktops (kDesktops, or i3's one) and a current one on the root
    // window.
    static Result<std::unique_ptr<WindowManager>> start(WindowManagerKind kind, const std::string& display);
    // Kills the window manager and everything it started.
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    WindowManagerKind kind() const { return kind_; }
    pid_t pid() const { return process_.pid(); }
    // What the window manager printed so far, for failure messages.
    std::string log() const { return read_file(log_path()); }
    // The desktop the window manager says it shows (_NET_CURRENT_DESKTOP).
    std::optional<std::uint32_t> current_desktop();

private:
    WindowManager(WindowManagerKind kind, std::string display);
    std::vector<std::string> prepare_command() const;
    std::vector<std::string> environment() const;
    std::string log_path() const { return home_.file("window-manager.log"); }
    Status wait_for_desktops();

    WindowManagerKind kind_;
    std::string display_;
    TempDir home_;
    ChildProcess process_;
    std::optional<XClient> client_;
};

// The value of a root property holding a single 32-bit CARDINAL, as the EWMH
// desktop properties do; nothing when it is missing or shaped otherwise.
std::optional<std::uint32_t> read_root_cardinal(XClient& client, std::string_view name);

// Runs an X client tool (wmctrl, xdotool, ...) found in PATH against
// `display` and waits for it to finish.
ProcessResult run_on_display(const std::string& display, const std::vector<std::string>& argv);

}  // namespace orvel::testing
