// `orvel watch`: the daemon's events, one line each, until interrupted.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include "ipc/client.hpp"
#include "main/daemon_commands.hpp"
#include "util/fd.hpp"

namespace orvel::cli {
namespace {

// A missing key and an explicit null both give the fallback. Strings are returned bare because
// dump() would put quotes round them; other values are dumped, so the number 3 becomes "3".
std::string text_of(const nlohmann::json& event, const char* key, const char* fallback = "") {
    const auto found = event.find(key);
    if (found == event.end() || found->is_null()) return fallback;
    return found->is_string() ? found->get<std::string>() : found->dump();
}

// Where an event happened: an output's name, or the whole screen.
std::string place_of(const nlohmann::json& event) { return text_of(event, "output", "screen"); }

// Two outputs read "DP-1 1920x1080+0+0, HDMI-1 1280x1024+1920+0": name, size, then position.
// Anything but an array gives an empty text.
std::string describe_outputs(const nlohmann::json& outputs) {
    std::string text;
    if (!outputs.is_array()) return text;
    for (const auto& output : outputs) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{} {}x{}+{}+{}", text_of(output, "name"), text_of(output, "width"),
                            text_of(output, "height"), text_of(output, "x"), text_of(output, "y"));
    }
    return text;
}

// SIGINT and SIGTERM through a descriptor, so the wait ends cleanly.
Result<util::UniqueFd> stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking has to come first: an unblocked SIGINT would still take its default action and end
    // the process instead of waiting in the descriptor. The signals stay blocked after this
    // returns.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return fail(errno_text(errno));
    util::UniqueFd fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    return fd;
}

}  // namespace

// Turns one JSON event into a readable line. Text that is not a JSON object, and events of a kind
// not listed here, come back unchanged, so nothing is dropped.
std::string describe_event(const std::string& line) {
    // With exceptions turned off, bad input yields a discarded value, which the object check below
    // catches.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) return line;
    const std::string kind = text_of(event, "event");
    if (kind == "wallpaper") {
        std::string text =
            fmt::format("wallpaper {} {} {}", place_of(event), text_of(event, "mode"), text_of(event, "source"));
        const std::string file = text_of(event, "file");
        // The file is added only when it tells more than the source, as for a picture whose source
        // is a URL.
        if (!file.empty() && file != text_of(event, "source")) text += fmt::format(" (file {})", file);
        return text;
    }
    if (kind == "workspace") {
        std::string text = fmt::format("workspace {} {}", place_of(event), text_of(event, "number", "-"));
        if (const std::string name = text_of(event, "name"); !name.empty()) text += " " + name;
        return text;
    }
    if (kind == "slideshow")
        return fmt::format("slideshow {} {}/{} {}", place_of(event), text_of(event, "position"),
                           text_of(event, "count"), text_of(event, "image"));
    if (kind == "animation") {
        std::string text = fmt::format("animation {} {}", text_of(event, "state"), text_of(event, "source"));
        if (const std::string reason = text_of(event, "reason"); !reason.empty()) text += fmt::format(" ({})", reason);
        return text;
    }
    // Without the key a null is passed on, which describe_outputs turns into an empty text.
    if (kind == "outputs") return fmt::format("outputs {}", describe_outputs(event.value("outputs", nlohmann::json())));
    if (kind == "reload") return "reload";
    if (kind == "dropped") return fmt::format("dropped: {}", text_of(event, "reason"));
    return line;
}

Status cmd_watch(const WatchArgs& args) {
    if (auto running = require_daemon(); !running) return running;
    // Set up before subscribing, so that an interrupt during the subscription stays pending and
    // ends the loop at its first poll.
    auto signals = stop_signals();
    if (!signals) return forward_error(signals, "Failed to register signal handlers");
    auto events = ipc::subscribe(args.kinds);
    if (!events) return forward_error(events);
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{signals->get(), POLLIN, 0}, pollfd{events->fd(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal handled elsewhere in the process can interrupt the wait; that is no
            // failure, so poll again.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // Looked at before the events: when both descriptors are ready, the command ends
        // successfully without reading the waiting lines.
        if (fds[0].revents != 0) return {};
        // Since poll has no timeout and the signal descriptor is quiet, the subscription woke it,
        // be it with data or a hang-up; a read error ends the command.
        auto lines = events->read_available();
        if (!lines) return forward_error(lines);
        for (const auto& line : *lines) fmt::print("{}\n", args.json ? line : describe_event(line));
        // A status bar reads a pipe: each event must reach it now.
        std::fflush(stdout);
    }
}

}  // namespace orvel::cli
