#pragma once

#include <optional>
#include <string>

#include "ipc/protocol.hpp"
#include "main/cli.hpp"
#include "util/error.hpp"

namespace orvel::cli {

// How a reply to one request is sorted. `NotDelivered` carries the send
// error; the refusal carries the daemon's reason.
enum class Outcome { Accepted, Refused, RefusedSilently, NotDelivered };

struct Exchange {
    Outcome outcome = Outcome::NotDelivered;
    ipc::Response response;
    std::optional<Error> send_error;
};

// Sends one request and sorts the reply.
Exchange exchange(const ipc::Command& command);

// The daemon route of `set`: true in `handled` when the daemon answered in a
// way that ends the command (accepted, or refused with a reason); false when
// the foreground must do the work, with the send error in `status` when the
// request never reached a daemon.
struct SetRoute {
    bool handled = false;
    Status status;
};
SetRoute offer_set_to_daemon(const SetArgs& args, const std::string& normalized_source, config::ScaleMode mode);

// `next`/`prev` with a running daemon: handled unless it refused silently.
// With `monitor`, that output's own slideshow steps.
SetRoute offer_step_to_daemon(bool forward, const TransitionArgs& transition,
                              const std::optional<std::string>& monitor = std::nullopt);

// What a running daemon says of itself (paused, slideshow interval,
// animation, what it shows), as `status` prints it; nothing without one.
std::optional<std::string> daemon_status_report();

// Fails with "Daemon not running. Start with: orvel daemon" when none runs.
Status require_daemon();

Status cmd_reload();
Status cmd_random();
Status cmd_clear_cache();
Status cmd_pause();
Status cmd_resume();
Status cmd_toggle();
Status cmd_query(QueryCommand what);
Status cmd_set_monitor(const SetMonitorArgs& args);
// Needs the daemon: it keeps the picture until the workspace is shown.
Status cmd_set_workspace(const SetWorkspaceArgs& args);
// Prints the daemon's events until SIGINT or SIGTERM (watch.cpp).
Status cmd_watch(const WatchArgs& args);
// The one line `orvel watch` prints for an event line of the daemon's.
std::string describe_event(const std::string& line);

}  // namespace orvel::cli
