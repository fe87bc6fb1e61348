#include "workspaces/hyprland_source.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "ipc/peer.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace orvel::workspaces {
namespace {

constexpr log::Target kLog{"orvel::workspaces::hyprland"};

constexpr std::string_view kNotRunning = "Hyprland not running, its workspaces not followed";
constexpr std::string_view kSocketFileName = ".socket2.sock";

// A workspace named by a number alone ("3", Hyprland's default names) has
// that number; a special workspace's negative id, or any other name, has
// none.
std::optional<std::uint64_t> number_in(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (fault != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return number;
}

// "FIRST,REST": the rest may hold commas of its own (a workspace's name).
std::pair<std::string_view, std::string_view> split_first(std::string_view data) {
    const auto comma = data.find(',');
    if (comma == std::string_view::npos) return {data, {}};
    return {data.substr(0, comma), data.substr(comma + 1)};
}

}  // namespace

std::vector<std::filesystem::path> HyprlandSource::socket_paths() {
    const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (signature == nullptr) return {};
    const std::string_view instance(signature);
    // A path component of ours, not a way out of the directory.
    if (instance.empty() || instance == "." || instance == ".." || instance.find('/') != std::string_view::npos)
        return {};
    std::vector<std::filesystem::path> paths{util::runtime_dir() / "hypr" / instance / kSocketFileName};
    const auto legacy = std::filesystem::path("/tmp") / "hypr" / instance / kSocketFileName;
    if (paths.front() != legacy) paths.push_back(legacy);
    return paths;
}

Result<std::unique_ptr<HyprlandSource>> HyprlandSource::connect() {
    const auto paths = socket_paths();
    if (paths.empty()) {
        kLog.debug("{}: HYPRLAND_INSTANCE_SIGNATURE is not set", kNotRunning);
        return fail_with_cause(std::string(kNotRunning), "HYPRLAND_INSTANCE_SIGNATURE is not set");
    }
    std::optional<Error> last;
    for (const auto& path : paths) {
        auto stream = ipc::connect_unix_stream(path);
        // Its events decide our pictures; in a shared /tmp anyone could be
        // listening under its name.
        Status ours = stream ? ipc::require_own_user(stream->get(), "the socket's listener")
                             : Status(std::unexpected(std::move(stream.error())));
        if (!ours) {
            last = std::move(ours.error()).context(fmt::format("Failed to connect to Hyprland at {}", path.string()));
            continue;
        }
        kLog.info("Connected to Hyprland's event socket at {}", path.string());
        return std::unique_ptr<HyprlandSource>(new HyprlandSource(ipc::LineStream(std::move(*stream), kMostLineBytes)));
    }
    kLog.debug("{}: {}", kNotRunning, last->one_line());
    return fail_with_cause(std::string(kNotRunning), last->one_line());
}

Result<std::optional<Change>> HyprlandSource::change_of(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto separator = line.find(">>");
    if (separator == std::string_view::npos)
        return fail("Failed to parse Hyprland event: {}", util::lossy_utf8(line.substr(0, 256)));
    const std::string_view event = line.substr(0, separator);
    const std::string_view data = line.substr(separator + 2);
    if (event == "workspacev2") {
        const auto [id, name] = split_first(data);
        kLog.debug("Workspace shown: {} ({})", name, id);
        return std::optional<Change>(
            WorkspaceShown{display::Workspace{number_in(id), std::string(name)}, focused_monitor_});
    }
    if (event == "focusedmon") {
        const auto [monitor, workspace] = split_first(data);
        focused_monitor_ = std::string(monitor);
        return std::optional<Change>(
            WorkspaceShown{display::Workspace{number_in(workspace), std::string(workspace)}, focused_monitor_});
    }
    if (event == "monitoradded" || event == "monitorremoved") {
        kLog.info("Monitor event: {} {}", data, event == "monitoradded" ? "added" : "removed");
        return std::optional<Change>(OutputChanged{std::string(data), event == "monitoradded"
                                                                          ? OutputChanged::Action::Added
                                                                          : OutputChanged::Action::Removed});
    }
    return std::optional<Change>();
}

Result<std::vector<Change>> HyprlandSource::read() {
    if (lost_) return std::unexpected(*lost_);
    std::vector<Change> changes;
    const auto lose = [&](Error error) -> Result<std::vector<Change>> {
        if (changes.empty()) return std::unexpected(std::move(error));
        lost_ = std::move(error);
        ::shutdown(stream_.fd(), SHUT_RDWR);
        return std::move(changes);
    };
    for (std::size_t taken = 0; taken < kMostEventsPerRead; ++taken) {
        std::string line;
        auto end = stream_.pull(line);
        if (!end) return lose(std::move(end.error()));
        if (*end == ipc::LineStream::End::Pending) break;
        if (*end == ipc::LineStream::End::TooLong)
            return lose(Error(fmt::format("Hyprland sent an event line longer than {} bytes", kMostLineBytes)));
        if (*end == ipc::LineStream::End::EndOfStream && line.empty()) return lose(Error("Connection closed"));
        auto change = change_of(line);
        if (!change) return lose(std::move(change.error()));
        if (*change) changes.push_back(std::move(**change));
        if (*end == ipc::LineStream::End::EndOfStream) return lose(Error("Connection closed"));
    }
    return changes;
}

}  // namespace orvel::workspaces
