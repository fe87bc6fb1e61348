/*
 * Starts private headless compositors for tests and drives them with command-line tools.
 * Sway::start writes the configuration once in prepare and then calls launch, which spawns sway
 * and waits for its sockets and its first output; restart calls launch again on the same paths.
 * Commands and screenshots run swaymsg and grim as child processes against those sockets. Weston
 * follows the same pattern with a single socket to wait for, and read_ppm turns grim's picture
 * into RGBA.
 */
#include "support/sway.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvel::testing {

namespace {

// The user sway runs as: nobody, whom Debian gives this id.
constexpr uid_t kUnprivileged = 65534;
constexpr auto kStartDeadline = std::chrono::seconds(30);

// The first entry of `directory` whose name satisfies `wanted`, as a path.
std::string find_entry(const std::string& directory, bool (*wanted)(const std::string&)) {
    // With an error code, a directory that cannot be opened gives an empty loop and so an empty
    // path, which pollers take as "not yet".
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (wanted(entry.path().filename().string())) return entry.path().string();
    }
    return {};
}

// The compositor keeps a lock file such as wayland-1.lock beside the socket wayland-1, and only
// the latter can be connected to.
bool is_wayland_socket(const std::string& name) { return name.starts_with("wayland-") && !name.ends_with(".lock"); }

}  // namespace

Result<std::unique_ptr<Sway>> Sway::start(const std::vector<std::string>& extra_config) {
    // The constructor is private, so std::make_unique cannot reach it. An early return below
    // destroys the object, and ~Sway then calls stop even if nothing was launched.
    std::unique_ptr<Sway> sway(new Sway());
    if (auto prepared = sway->prepare(extra_config); !prepared) return std::unexpected(prepared.error());
    if (auto launched = sway->launch(); !launched) return std::unexpected(launched.error());
    return sway;
}

Status Sway::prepare(const std::vector<std::string>& extra_config) {
    // nobody must get through the temporary directory to its own.
    if (::chmod(home_.path().c_str(), 0711) != 0) return fail_with_cause("chmod", errno_text(errno));
    runtime_dir_ = home_.file("runtime");
    // Handing the directory to another user needs root, so starting sway this way does too.
    if (::mkdir(runtime_dir_.c_str(), 0700) != 0 || ::chown(runtime_dir_.c_str(), kUnprivileged, kUnprivileged) != 0) {
        return fail_with_cause("Failed to make sway's runtime directory " + runtime_dir_, errno_text(errno));
    }
    std::string config = "xwayland disable\ndefault_border none\n";
    for (const auto& line : extra_config) config += line + "\n";
    config_path_ = home_.file("config");
    write_file(config_path_, config);
    ::chmod(config_path_.c_str(), 0644);
    log_path_ = home_.file("sway.log");
    // The path is chosen here and handed to sway as SWAYSOCK, so it is known before sway runs and
    // stays the same over a restart.
    ipc_socket_ = runtime_dir_ + "/sway-ipc.sock";
    return {};
}

Status Sway::launch() {
    const std::string id = std::to_string(kUnprivileged);
    // env and setpriv each replace themselves with the next program, so the process held in
    // process_ ends up being sway itself, already running as nobody.
    auto child = ChildProcess::spawn(
        // Sway would take a display of ours as the one to run inside.
        {"env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY", "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
         "--pdeathsig=KILL", "sway", "-c", config_path_},
        {"XDG_RUNTIME_DIR=" + runtime_dir_, "HOME=" + runtime_dir_, "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
         "WLR_LIBINPUT_NO_DEVICES=1", "SWAYSOCK=" + ipc_socket_},
        log_path_, -1, /*own_process_group=*/true);
    if (!child) return std::unexpected(child.error());
    process_ = std::move(*child);

    // The Wayland socket's name is sway's choice, so it is looked up on each try, while the IPC
    // path is fixed. This wait and the next have a deadline each, so a launch can take up to twice
    // kStartDeadline.
    const bool sockets = wait_until(
        [&] {
            wayland_socket_ = find_entry(runtime_dir_, is_wayland_socket);
            return !wayland_socket_.empty() && std::filesystem::exists(ipc_socket_);
        },
        kStartDeadline);
    if (!sockets) return fail_with_cause("sway did not open its sockets", read_file(log_path_));
    // The sockets come before the backend's first output.
    const bool output = wait_until(
        [&] {
            // A failing swaymsg counts as not ready yet and is tried again.
            auto outputs = command({"-t", "get_outputs"});
            return outputs && outputs->find("HEADLESS-1") != std::string::npos;
        },
        kStartDeadline);
    if (!output) return fail_with_cause("sway made no output", read_file(log_path_));
    return {};
}

Sway::~Sway() { process_.stop(); }

Status Sway::restart() {
    // A copy, because launch() overwrites wayland_socket_ while it searches.
    const std::string socket = wayland_socket_;
    process_.stop(std::chrono::milliseconds(0));
    // A killed sway leaves its IPC socket behind, which would pass for the
    // new one's before it listens.
    std::filesystem::remove(ipc_socket_);
    if (auto launched = launch(); !launched) return launched;
    if (wayland_socket_ != socket) return fail("sway came back on {} instead of {}", wayland_socket_, socket);
    return {};
}

Result<std::string> Sway::command(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"-s", ipc_socket_};
    full.insert(full.end(), arguments.begin(), arguments.end());
    ProcessResult result = run_process("/usr/bin/swaymsg", full);
    // A refusal is also looked for in the JSON reply, besides the exit status.
    if (result.status != 0 || result.out.find("\"success\": false") != std::string::npos) {
        return fail_with_cause(fmt::format("swaymsg {} failed", fmt::join(arguments, " ")), result.out + result.err);
    }
    return result.out;
}

Result<media::RgbaImage> Sway::screenshot(const std::string& name) {
    const std::string path = home_.file("screenshot.ppm");
    // The socket is an absolute path, so grim finds it without sway's XDG_RUNTIME_DIR.
    ProcessResult result =
        run_process("/usr/bin/grim", {"-t", "ppm", "-o", name, path}, {{"WAYLAND_DISPLAY", wayland_socket_}});
    if (result.status != 0) return fail_with_cause("grim failed on output " + name, result.err);
    return read_ppm(path);
}

Result<ChildProcess> cover_with_fullscreen_window(Sway& sway, const TempDir& runtime) {
    auto window = ChildProcess::spawn(
        {"weston-flower"}, {"WAYLAND_DISPLAY=" + sway.wayland_socket(), "XDG_RUNTIME_DIR=" + runtime.path()});
    if (!window) return std::unexpected(window.error());
    // The fullscreen command selects the window by its app_id, so it has to wait until the tree
    // lists it.
    const bool shown = wait_until(
        [&] {
            auto tree = sway.command({"-t", "get_tree"});
            return tree && tree->find("org.freedesktop.weston.flower") != std::string::npos;
        },
        kStartDeadline);
    if (!shown) return fail("sway never showed the window");
    if (auto made = sway.command({kFullscreenWindow, "fullscreen", "enable"}); !made)
        return std::unexpected(made.error());
    return std::move(*window);
}

Result<std::unique_ptr<Weston>> Weston::start() {
    std::unique_ptr<Weston> weston(new Weston());
    weston->log_path_ = weston->runtime_dir_.file("weston.log");
    // Weston places the name given to --socket in XDG_RUNTIME_DIR, so this file name and that
    // argument must stay equal.
    weston->wayland_socket_ = weston->runtime_dir_.file("wayland-weston");
    auto child = ChildProcess::spawn({"weston", "--backend=headless-backend.so", "--socket=wayland-weston",
                                      "--idle-time=0", "--shell=fullscreen-shell.so"},
                                     {"XDG_RUNTIME_DIR=" + weston->runtime_dir_.path(), "WAYLAND_DISPLAY=", "DISPLAY="},
                                     weston->log_path_, -1, /*own_process_group=*/true);
    if (!child) return std::unexpected(child.error());
    weston->process_ = std::move(*child);
    const bool ready = wait_until([&] { return std::filesystem::exists(weston->wayland_socket_); }, kStartDeadline);
    if (!ready) return fail_with_cause("weston did not open its socket", read_file(weston->log_path_));
    return weston;
}

Weston::~Weston() { process_.stop(); }

Result<media::RgbaImage> read_ppm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int maxval = 0;
    file >> magic >> width >> height >> maxval;
    file.get();  // the one whitespace byte before the pixels
    if (!file || magic != "P6" || maxval != 255 || width == 0 || height == 0) {
        return fail("{} is not an 8-bit binary PPM", path);
    }
    // Widening before multiplying matters: 65536 x 65536 would wrap to 0 in 32 bits.
    std::vector<char> rgb(std::size_t{width} * height * 3);
    if (!file.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return fail("{} is cut short", path);
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    // Three bytes become four: pixel 1 takes bytes 3 to 5 of rgb into 4 to 6, and byte 7 becomes
    // its alpha of 255.
    for (std::size_t pixel = 0; pixel < std::size_t{width} * height; ++pixel) {
        for (int channel = 0; channel < 3; ++channel) {
            image.pixels[pixel * 4 + channel] = static_cast<std::uint8_t>(rgb[pixel * 3 + channel]);
        }
        image.pixels[pixel * 4 + 3] = 255;
    }
    return image;
}

}  // namespace orvel::testing
