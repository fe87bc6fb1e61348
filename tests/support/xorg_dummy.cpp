#include "support/xorg_dummy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvel::testing {
namespace {

// The dummy driver draws into plain memory. VideoRam (in KiB) and Virtual
// size the framebuffer it sets up at start, room for three 1920x1080 outputs
// side by side or stacked; when xrandr later grows the screen past that, the
// driver allocates a larger one. The wide sync ranges let every mode pass.
constexpr std::string_view kConfig = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AllowMouseOpenFail" "true"
    Option "DontVTSwitch" "true"
    Option "DontZap" "true"
EndSection

Section "Module"
    Disable "glx"
EndSection

Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 262144
EndSection

Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection

Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 7680 4320
    EndSubSection
EndSection
)";

constexpr auto kStartTimeout = std::chrono::seconds(30);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::optional<std::string> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
    while (!directories.empty()) {
        const auto colon = directories.find(':');
        const std::string_view directory = directories.substr(0, colon);
        const std::string candidate = fmt::format("{}/{}", directory.empty() ? "." : directory, name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        directories.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// A modeline the dummy driver accepts: small blanking intervals and a pixel
// clock for 60 Hz. The name keeps our modes apart from the driver's own.
struct Modeline {
    std::string name;
    std::vector<std::string> timings;
};

Modeline modeline(std::uint16_t width, std::uint16_t height) {
    const unsigned h_total = width + 160u;
    const unsigned v_total = height + 30u;
    const double clock_mhz = double(h_total) * v_total * 60 / 1e6;
    return {fmt::format("orvel-{}x{}", width, height),
            {fmt::format("{:.3f}", clock_mhz), std::to_string(width), std::to_string(width + 48u),
             std::to_string(width + 80u), std::to_string(h_total), std::to_string(height), std::to_string(height + 3u),
             std::to_string(height + 8u), std::to_string(v_total), "+hsync", "+vsync"}};
}

bool accepts_connections(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Result<std::unique_ptr<XorgDummy>> XorgDummy::start() {
    std::unique_ptr<XorgDummy> server(new XorgDummy());
    auto xrandr = find_program("xrandr");
    if (!xrandr) return fail("xrandr not found in PATH");
    server->xrandr_path_ = *xrandr;
    if (auto launched = server->launch(); !launched) return std::unexpected(std::move(launched.error()));
    return server;
}

Status XorgDummy::launch() {
    const std::string config = directory_.file("xorg.conf");
    const std::string config_directory = directory_.file("xorg.conf.d");
    const std::string log = directory_.file("Xorg.log");
    write_file(config, std::string(kConfig));
    std::error_code error;
    std::filesystem::create_directory(config_directory, error);
    if (error) return fail_with_cause("Failed to create " + config_directory, error.message());

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_with_cause("Failed to create a pipe", errno_text(errno));
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    // -configdir names an empty directory in place of /etc/X11/xorg.conf.d
    // (the packaged snippets Xorg still reads only match input devices, and
    // input hot-plugging is off); -sharevts and -novtswitch keep it off the
    // virtual terminals; -displayfd picks a free display number and reports
    // it once the server accepts connections.
    const std::vector<std::string> argv{"Xorg",
                                        "-config",
                                        config,
                                        "-configdir",
                                        config_directory,
                                        "-logfile",
                                        log,
                                        "-noreset",
                                        "-nolisten",
                                        "tcp",
                                        "-novtswitch",
                                        "-sharevts",
                                        "-displayfd",
                                        std::to_string(write_end.get())};
    auto child = ChildProcess::spawn(argv, {}, directory_.file("Xorg.out"), write_end.get());
    if (!child) return std::unexpected(std::move(child.error()));
    write_end.reset();
    process_ = std::move(*child);

    const auto number = read_line(read_end.get(), kStartTimeout);
    if (!number || number->empty()) {
        process_.stop();
        return fail_with_cause("Xorg with the dummy driver did not start",
                               read_file(log) + read_file(directory_.file("Xorg.out")));
    }
    display_number_ = std::atoi(number->c_str());
    display_ = ":" + *number;
    return {};
}

XorgDummy::~XorgDummy() {
    process_.stop();
    remove_leftover_files();
}

// Xorg removes its socket file when it ends by SIGTERM; one that had to be
// killed leaves it behind. (With -displayfd it takes no lock file.) The file
// is only removed when nobody answers on it any more, so a server that has
// taken the number since is left alone.
void XorgDummy::remove_leftover_files() {
    if (display_number_ < 0) return;
    const std::string socket_path = fmt::format("/tmp/.X11-unix/X{}", display_number_);
    if (!accepts_connections(socket_path)) ::unlink(socket_path.c_str());
}

Result<std::string> XorgDummy::xrandr(const std::vector<std::string>& arguments) {
    ProcessResult run;
    try {
        run = run_process(xrandr_path_, arguments, {{"DISPLAY", display_}});
    } catch (const std::exception& error) {
        return fail_with_cause("Failed to run xrandr", error.what());
    }
    if (run.status != 0) {
        return fail_with_cause(fmt::format("xrandr {} failed with status {}", fmt::join(arguments, " "), run.status),
                               run.err);
    }
    return run.out;
}

Result<std::string> XorgDummy::ensure_mode(const std::string& output, std::uint16_t width, std::uint16_t height) {
    const Modeline mode = modeline(width, height);
    if (!modes_.contains(mode.name)) {
        std::vector<std::string> arguments{"--newmode", mode.name};
        arguments.insert(arguments.end(), mode.timings.begin(), mode.timings.end());
        if (auto created = xrandr(arguments); !created) return forward_error(created);
        modes_.insert(mode.name);
    }
    if (!output_modes_.contains({output, mode.name})) {
        if (auto added = xrandr({"--addmode", output, mode.name}); !added) return forward_error(added);
        output_modes_.insert({output, mode.name});
    }
    return mode.name;
}

Status XorgDummy::add_monitor(const std::string& output, std::uint16_t width, std::uint16_t height, std::uint16_t x,
                              std::uint16_t y) {
    if (auto lit = light_without_probe(output, width, height, x, y); !lit) return lit;
    return poll_outputs();
}

Status XorgDummy::light_without_probe(const std::string& output, std::uint16_t width, std::uint16_t height,
                                      std::uint16_t x, std::uint16_t y) {
    auto mode = ensure_mode(output, width, height);
    if (!mode) return forward_error(mode);
    // xrandr probes before it changes anything, not after.
    auto set = xrandr({"--output", output, "--mode", *mode, "--pos", fmt::format("{}x{}", x, y)});
    if (!set) return forward_error(set);
    return {};
}

// The dummy driver reports an output as connected once it has been given a
// mode, but the server only asks the driver when a client polls the outputs:
// until then GetScreenResourcesCurrent and GetOutputInfo show the state of
// the last poll. A plain xrandr query polls, as a hot-plug would on real
// hardware.
Status XorgDummy::poll_outputs() {
    auto polled = xrandr({});
    if (!polled) return forward_error(polled);
    return {};
}

Status XorgDummy::remove_monitor(const std::string& output) {
    auto off = xrandr({"--output", output, "--off"});
    if (!off) return forward_error(off);
    return {};
}

Status XorgDummy::set_primary(const std::string& output) {
    auto primary = xrandr({"--output", output, "--primary"});
    if (!primary) return forward_error(primary);
    return {};
}

Status XorgDummy::clear_primary() {
    auto cleared = xrandr({"--noprimary"});
    if (!cleared) return forward_error(cleared);
    return {};
}

Status XorgDummy::use_layout(const std::vector<Output>& outputs) {
    for (const Output& output : outputs)
        if (auto lit = add_monitor(output.name, output.width, output.height, output.x, output.y); !lit) return lit;
    return remove_monitor("DUMMY0");
}

}  // namespace orvel::testing
