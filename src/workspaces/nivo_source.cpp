/*
 * Connects to nivo's event socket through NivoIpcClient and translates its events into Changes.
 * connect returns a source only after the subscription has succeeded, so read can go straight to
 * taking events. Each event passes through change_of, which drops the kinds that tell nothing. An
 * error that follows some changes is kept in lost_ and reported by the next read.
 */
#include "workspaces/nivo_source.hpp"

#include <sys/socket.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "util/log.hpp"

namespace orvel::workspaces {
namespace {

constexpr log::Target kLog{"orvel::workspaces::nivo"};

constexpr std::string_view kNotRunning = "nivo not running, workspace integration disabled";
constexpr std::string_view kNotSubscribed = "Failed to subscribe to nivo events";

// An unknown word gives nothing instead of an error, so a new kind of action does not end the
// connection.
std::optional<OutputChanged::Action> output_action(std::string_view action) {
    if (action == "added") return OutputChanged::Action::Added;
    if (action == "changed") return OutputChanged::Action::Changed;
    if (action == "removed") return OutputChanged::Action::Removed;
    return std::nullopt;
}

// What one event tells, if anything.
std::optional<Change> change_of(const ipc::NivoEvent& event) {
    return std::visit(
        [](const auto& kind) -> std::optional<Change> {
            using Kind = std::decay_t<decltype(kind)>;
            // The branches are chosen at compile time for each alternative of the variant; the
            // last one takes the remaining kinds, so adding an alternative still compiles and
            // yields no change.
            if constexpr (std::is_same_v<Kind, ipc::NivoEvent::Workspace>) {
                kLog.debug("Workspace changed: {} -> {}", kind.previous, kind.current);
                // The event names no output, so that field stays empty, as does the workspace's
                // name; a move from 2 to 5 yields just number 5.
                return WorkspaceShown{display::Workspace{kind.current, std::nullopt}, std::nullopt};
            } else if constexpr (std::is_same_v<Kind, ipc::NivoEvent::Monitor>) {
                kLog.info("Monitor event: {} {}", kind.name, kind.action);
                if (const auto action = output_action(kind.action)) return OutputChanged{kind.name, *action};
                kLog.debug("Unknown monitor action: {} for {}", kind.action, kind.name);
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        event.kind);
}

}  // namespace

Result<std::unique_ptr<NivoSource>> NivoSource::connect(ipc::NivoLimits limits) {
    auto client = ipc::NivoIpcClient::connect(limits);
    if (!client) {
        kLog.debug("{}", kNotRunning);
        return forward_error(client, std::string(kNotRunning));
    }
    // A failure here drops the client with the local variable, so no half-subscribed connection is
    // left behind.
    if (auto subscribed = client->subscribe({"workspace", "monitor"}); !subscribed) {
        kLog.debug("{}", kNotSubscribed);
        return forward_error(subscribed, std::string(kNotSubscribed));
    }
    kLog.info("Connected to nivo IPC (subscribed to workspace, monitor events)");
    return std::unique_ptr<NivoSource>(new NivoSource(std::move(*client)));
}

Result<std::vector<Change>> NivoSource::read() {
    // lost_ stays set, so every further read repeats this error.
    if (lost_) return std::unexpected(*lost_);
    std::vector<Change> changes;
    for (std::size_t taken = 0; taken < kMostEventsPerRead; ++taken) {
        auto event = client_.read_event();
        if (!event) {
            // With nothing collected the error can go out at once and need not be kept.
            if (changes.empty()) return forward_error(event);
            // The connection is finished either way; shut down, its
            // descriptor stays readable, so the loop comes back at once for
            // the error kept.
            lost_ = std::move(event.error());
            ::shutdown(client_.fd(), SHUT_RDWR);
            break;
        }
        if (!*event) break;  // only part of a line so far, or nothing
        // Events without a change still count towards the limit, so a flood of them ends the turn
        // too.
        if (auto change = change_of(**event)) changes.push_back(std::move(*change));
    }
    return changes;
}

}  // namespace orvel::workspaces
