#include "support/window_manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// A window manager reads its configuration, and herbstluftwm runs its
// autostart, within a fraction of a second; the rest is slack for a loaded
// machine.
constexpr auto kStartTimeout = 15s;

template <class Reply>
struct FreeReply {
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply<Reply>>;

// The system's configuration has four desktops as well, but after every
// switch it shows the new desktop's name in a popup across the middle of the
// screen for almost a second, which on a test's small screen hides the
// wallpaper the test reads back.
std::string openbox_configuration() {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <desktops>
    <number>{}</number>
    <firstdesk>1</firstdesk>
    <popupTime>0</popupTime>
  </desktops>
</openbox_config>
)",
                       WindowManager::kDesktops);
}

// herbstluftwm starts with a single tag and leaves making more to the
// autostart. The tags come last: the count reaching kDesktops is what
// start() waits for, so by then the settings above them hold too. An empty
// frame's decoration would cover the root, and with it the wallpaper.
std::string herbstluftwm_autostart() {
    std::string script =
        "#!/bin/sh\n"
        "herbstclient set show_frame_decorations none\n"
        "herbstclient set always_show_frame off\n"
        "herbstclient rename default 1\n";
    for (std::uint32_t tag = 2; tag <= WindowManager::kDesktops; ++tag)
        script += fmt::format("herbstclient add {}\n", tag);
    return script;
}

// No bar, no borders and no title: nothing of i3's own covers the root
// where a test reads the wallpaper back.
constexpr std::string_view kI3Configuration = R"(# i3 config file (v4)
font pango:monospace 8
default_border none
default_floating_border none
focus_follows_mouse no
)";

// bspwm starts with no desktops and leaves naming them to its bspwmrc, a
// script run once the window manager listens on its socket. No gaps and no
// borders, which would cover the root.
std::string bspwm_configuration() {
    std::string script =
        "#!/bin/sh\n"
        "bspc config window_gap 0\n"
        "bspc config border_width 0\n"
        "bspc monitor -d";
    for (std::uint32_t desktop = 1; desktop <= WindowManager::kDesktops; ++desktop)
        script += fmt::format(" {}", desktop);
    return script + "\n";
}

void write_config_file(const std::string& path, const std::string& content, std::filesystem::perms permissions) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, content);
    std::filesystem::permissions(path, permissions);
}

std::optional<std::string> find_in_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const auto candidate = std::filesystem::path(directory.empty() ? "." : directory) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace

std::string_view window_manager_name(WindowManagerKind kind) {
    switch (kind) {
        case WindowManagerKind::Openbox: return "openbox";
        case WindowManagerKind::Herbstluftwm: return "herbstluftwm";
        case WindowManagerKind::I3: return "i3";
        case WindowManagerKind::Bspwm: return "bspwm";
    }
    return "unknown";
}

void PrintTo(WindowManagerKind kind, std::ostream* out) { *out << window_manager_name(kind); }

WindowManager::WindowManager(WindowManagerKind kind, std::string display) : kind_(kind), display_(std::move(display)) {}

Result<std::unique_ptr<WindowManager>> WindowManager::start(WindowManagerKind kind, const std::string& display) {
    std::unique_ptr<WindowManager> manager(new WindowManager(kind, display));
    auto client = XClient::connect(display);
    if (!client) return std::unexpected(std::move(client.error()));
    manager->client_.emplace(std::move(*client));
    // setsid makes the window manager lead a process group of its own, so
    // that whatever it starts (herbstluftwm's autostart and its clients) can
    // be killed with it. The child of a fork is no group leader, so setsid
    // does not fork again and the pid stays the window manager's.
    std::vector<std::string> argv{"setsid"};
    const auto command = manager->prepare_command();
    argv.insert(argv.end(), command.begin(), command.end());
    auto child = ChildProcess::spawn(argv, manager->environment(), manager->log_path());
    if (!child) return std::unexpected(std::move(child.error()));
    manager->process_ = std::move(*child);
    if (auto ready = manager->wait_for_desktops(); !ready) return std::unexpected(std::move(ready.error()));
    return manager;
}

WindowManager::~WindowManager() {
    const pid_t leader = process_.pid();
    if (leader <= 0) return;
    const bool leads_group = ::getpgid(leader) == leader;
    if (leads_group) ::kill(-leader, SIGTERM);
    process_.stop();
    // Anything of the group that outlived its leader.
    if (leads_group) ::kill(-leader, SIGKILL);
}

std::vector<std::string> WindowManager::prepare_command() const {
    const std::string config_home = home_.file(".config");
    switch (kind_) {
        case WindowManagerKind::Openbox: {
            const std::string rc = config_home + "/openbox/rc.xml";
            write_config_file(rc, openbox_configuration(),
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // No session manager belongs to a test's display.
            return {"openbox", "--sm-disable", "--config-file", rc};
        }
        case WindowManagerKind::Herbstluftwm: {
            const std::string autostart = config_home + "/herbstluftwm/autostart";
            write_config_file(autostart, herbstluftwm_autostart(), std::filesystem::perms::owner_all);
            return {"herbstluftwm", "--autostart", autostart};
        }
        case WindowManagerKind::I3: {
            const std::string config = config_home + "/i3/config";
            write_config_file(config, std::string(kI3Configuration),
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            return {"i3", "-c", config};
        }
        case WindowManagerKind::Bspwm: {
            const std::string rc = config_home + "/bspwm/bspwmrc";
            write_config_file(rc, bspwm_configuration(), std::filesystem::perms::owner_all);
            return {"bspwm", "-c", rc};
        }
    }
    return {};
}

std::vector<std::string> WindowManager::environment() const {
    // i3 puts its control socket under the runtime directory; i3-msg finds
    // it through a root property. bspwm's would go into the shared /tmp,
    // named after the display only; the bspc of its bspwmrc inherits the
    // path.
    return {"DISPLAY=" + display_,
            "HOME=" + home_.path(),
            "XDG_CONFIG_HOME=" + home_.file(".config"),
            "XDG_CACHE_HOME=" + home_.file(".cache"),
            "XDG_DATA_HOME=" + home_.file(".local/share"),
            "XDG_RUNTIME_DIR=" + home_.path(),
            "BSPWM_SOCKET=" + home_.file("bspwm.sock")};
}

Status WindowManager::wait_for_desktops() {
    const std::uint32_t desktops = kind_ == WindowManagerKind::I3 ? 1 : kDesktops;
    const bool ready = wait_until(
        [&] {
            return !process_.running() ||
                   (read_root_cardinal(*client_, "_NET_NUMBER_OF_DESKTOPS") == desktops && current_desktop());
        },
        kStartTimeout);
    if (!process_.running())
        return fail_with_cause(fmt::format("{} exited during start-up", window_manager_name(kind_)), log());
    if (!ready)
        return fail_with_cause(fmt::format("{} did not publish {} desktops", window_manager_name(kind_), desktops),
                               log());
    return {};
}

std::optional<std::uint32_t> WindowManager::current_desktop() {
    return read_root_cardinal(*client_, "_NET_CURRENT_DESKTOP");
}

std::optional<std::uint32_t> read_root_cardinal(XClient& client, std::string_view name) {
    xcb_connection_t* link = client.get();
    // An atom nobody has interned yet names no property either.
    ReplyPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        link, xcb_intern_atom(link, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom || atom->atom == XCB_NONE) return std::nullopt;
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        link, xcb_get_property(link, 0, client.root(), atom->atom, XCB_ATOM_ANY, 0, 2), nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || reply->value_len != 1 ||
        reply->bytes_after != 0)
        return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(reply.get()), sizeof value);
    return value;
}

ProcessResult run_on_display(const std::string& display, const std::vector<std::string>& argv) {
    if (argv.empty()) return ProcessResult{127, {}, "nothing to run"};
    const auto program = find_in_path(argv.front());
    if (!program) return ProcessResult{127, {}, argv.front() + ": not found in PATH"};
    return run_process(*program, {argv.begin() + 1, argv.end()}, {{"DISPLAY", display}});
}

}  // namespace orvel::testing
