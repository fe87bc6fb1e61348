/*
 * Follows Hyprland's workspaces and monitors over its Unix sockets and turns them into Change
 * values. connect opens the event socket, then asks the request socket once for the present state,
 * which ask_monitors stores in initial_. The first read hands that out ahead of the events, which
 * change_of parses line by line. focused_monitor_ is shared between the two: the snapshot and
 * later focus events set it, and workspace events that name no monitor take their output from it.
 */
#include "workspaces/hyprland_source.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "ipc/peer.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace orvel::workspaces {
namespace {

constexpr log::Target kLog{"orvel::workspaces::hyprland"};

constexpr std::string_view kNotRunning = "Hyprland not running, its workspaces not followed";
// Two sockets in one directory: this one streams events for as long as it stays open, the other
// answers one request per connection.
constexpr std::string_view kSocketFileName = ".socket2.sock";
constexpr std::string_view kRequestSocketFileName = ".socket.sock";

// A workspace named by a number alone ("3", Hyprland's default names) has
// that number; a special workspace's negative id, or any other name, has
// none.
std::optional<std::uint64_t> number_in(std::string_view text) {
    std::uint64_t number = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be digits that fit 64 bits: "3" gives 3, while "3a" stops early, "-98"
    // has no digit where one must start, and an overlong number is out of range.
    if (fault != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return number;
}

// "FIRST,REST": the rest may hold commas of its own (a workspace's name).
std::pair<std::string_view, std::string_view> split_first(std::string_view data) {
    const auto comma = data.find(',');
    // Without a comma the whole text is the first part and the rest is empty. "3,web,mail" gives
    // "3" and "web,mail"; both are views into the caller's text.
    if (comma == std::string_view::npos) return {data, {}};
    return {data.substr(0, comma), data.substr(comma + 1)};
}

// Sends `request` to the request socket at `path` and reads the answer,
// which ends when the compositor closes the connection.
Result<std::string> ask(const std::filesystem::path& path, std::string_view request) {
    auto stream = ipc::connect_unix_stream(path);
    if (!stream) return forward_error(stream);
    // Checked before anything is sent, so another user's listener gets no request and its answer
    // is never read.
    if (auto ours = ipc::require_own_user(stream->get(), "the socket's listener"); !ours) return forward_error(ours);
    // One deadline covers sending and the whole answer; it is not renewed per chunk, so a peer
    // that trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + HyprlandSource::kRequestTimeout;
    auto sent = ipc::send_all(stream->get(), request, deadline);
    if (!sent) return forward_error(sent);
    if (!*sent) return fail("Timed out sending the request");
    std::string answer;
    for (;;) {
        auto readable = util::wait_for_fd(stream->get(), POLLIN, deadline);
        if (!readable) return forward_error(readable);
        if (!*readable) return fail("Timed out waiting for the answer");
        std::array<char, 8192> chunk{};
        // Does not block even if the readiness turns out to be stale; the loop then goes back to
        // waiting under the same deadline.
        const ssize_t got = ::recv(stream->get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got < 0) return fail(errno_text(errno));
        if (got == 0) return answer;
        answer.append(chunk.data(), static_cast<std::size_t>(got));
        // Tested after the append, so the text can pass the limit by at most one chunk before it
        // is refused.
        if (answer.size() > HyprlandSource::kMostReplyBytes)
            return fail("The answer is longer than {} bytes", HyprlandSource::kMostReplyBytes);
    }
}

}  // namespace

std::vector<std::filesystem::path> HyprlandSource::socket_paths() {
    const char* signature = std::getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (signature == nullptr) return {};
    const std::string_view instance(signature);
    // A path component of ours, not a way out of the directory.
    if (instance.empty() || instance == "." || instance == ".." || instance.find('/') != std::string_view::npos)
        return {};
    // The order is the order of trying: the runtime directory first, /tmp second. When both give
    // the same path it is listed once, so a failure is not repeated.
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
        // Covers a failed connection and a listener of another user alike: either is remembered
        // and the next path tried. Since paths is not empty here, last is set whenever the loop
        // runs out.
        if (!ours) {
            last = std::move(ours.error()).context(fmt::format("Failed to connect to Hyprland at {}", path.string()));
            continue;
        }
        kLog.info("Connected to Hyprland's event socket at {}", path.string());
        std::unique_ptr<HyprlandSource> source(new HyprlandSource(ipc::LineStream(std::move(*stream), kMostLineBytes)));
        const auto requests = path.parent_path() / kRequestSocketFileName;
        // Asked only after the event socket is connected: a switch made during the request waits
        // there as an event instead of being missed. A failure is not fatal, as ask_monitors fails
        // only before it has stored anything.
        if (auto asked = source->ask_monitors(requests); !asked)
            kLog.debug("No answer about the monitors from Hyprland's request socket at {} ({}): its events will tell",
                       requests.string(), asked.error().one_line());
        return source;
    }
    kLog.debug("{}: {}", kNotRunning, last->one_line());
    return fail_with_cause(std::string(kNotRunning), last->one_line());
}

Status HyprlandSource::ask_monitors(const std::filesystem::path& path) {
    auto answer = ask(path, "j/monitors");
    if (!answer) return forward_error(answer);
    auto monitors = util::parse_json_strict(*answer);
    if (!monitors) return forward_error(monitors);
    if (!monitors->is_array()) return fail("The monitors are not a list");
    std::optional<Change> focused;
    for (const auto& monitor : *monitors) {
        const auto name = monitor.is_object() ? monitor.find("name") : monitor.end();
        // An entry lacking a usable name or workspace is skipped alone; the other monitors still
        // count.
        if (!monitor.is_object() || name == monitor.end() || !name->is_string()) continue;
        const auto workspace = monitor.find("activeWorkspace");
        if (workspace == monitor.end() || !workspace->is_object()) continue;
        const auto workspace_name = workspace->find("name");
        if (workspace_name == workspace->end() || !workspace_name->is_string()) continue;
        // As in the events, a special workspace's negative id is no number.
        const auto id = workspace->find("id");
        std::optional<std::uint64_t> number;
        if (id != workspace->end() && id->is_number_integer() && id->get<std::int64_t>() >= 0)
            number = id->get<std::uint64_t>();
        WorkspaceShown shown{display::Workspace{number, workspace_name->get<std::string>()}, name->get<std::string>()};
        const auto is_focused = monitor.find("focused");
        if (is_focused != monitor.end() && is_focused->is_boolean() && is_focused->get<bool>()) {
            // Set from the snapshot so that a workspace event arriving before any focus event
            // already has its output. Copied before shown is moved from.
            focused_monitor_ = shown.output;
            focused = std::move(shown);
        } else {
            initial_.emplace_back(std::move(shown));
        }
    }
    // The focused monitor goes last, whatever its place in the answer, so a reader applying the
    // changes in order ends on the workspace in use.
    if (focused) initial_.push_back(std::move(*focused));
    return {};
}

// Has three outcomes: an error for a line without ">>", an empty optional for an event not
// followed here, or a change. "workspacev2>>3,web" becomes number 3, name "web", on the focused
// monitor.
Result<std::optional<Change>> HyprlandSource::change_of(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    // The first ">>" is the separator, so a later one inside a workspace's name stays in the data.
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
        // Stored before the change is built, as this event and the workspace events after it both
        // report this monitor. No id comes with it, so the number is read from the name: "DP-1,3"
        // gives 3, "DP-1,web" none.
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
    // Once a loss is stored, each later call returns a copy of the same error and leaves the
    // stream alone.
    if (lost_) return std::unexpected(*lost_);
    // Emptied as it is taken, so the starting state is delivered once and ahead of any event.
    std::vector<Change> changes = std::exchange(initial_, {});
    // Keeps changes already gathered from being lost with the connection: with none, the error is
    // returned at once; otherwise they are returned now and the error by the next call. The
    // shutdown leaves the descriptor readable, so a caller polling it comes back for that error.
    const auto lose = [&](Error error) -> Result<std::vector<Change>> {
        if (changes.empty()) return std::unexpected(std::move(error));
        lost_ = std::move(error);
        ::shutdown(stream_.fd(), SHUT_RDWR);
        return std::move(changes);
    };
    // Bounds the lines taken in one call, ignored events included, so a flood of them cannot hold
    // the caller here.
    for (std::size_t taken = 0; taken < kMostEventsPerRead; ++taken) {
        std::string line;
        auto end = stream_.pull(line);
        if (!end) return lose(std::move(end.error()));
        if (*end == ipc::LineStream::End::Pending) break;
        if (*end == ipc::LineStream::End::TooLong)
            return lose(Error(fmt::format("Hyprland sent an event line longer than {} bytes", kMostLineBytes)));
        // An end of stream with text still in line is a last event without its newline: it is
        // parsed first, and the closing is reported after it below.
        if (*end == ipc::LineStream::End::EndOfStream && line.empty()) return lose(Error("Connection closed"));
        auto change = change_of(line);
        if (!change) return lose(std::move(change.error()));
        if (*change) changes.push_back(std::move(**change));
        if (*end == ipc::LineStream::End::EndOfStream) return lose(Error("Connection closed"));
    }
    return changes;
}

}  // namespace orvel::workspaces
