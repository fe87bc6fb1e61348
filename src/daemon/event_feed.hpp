#pragma once

// Where the daemon tells what changed: to the subscribers of the control
// socket, one compact JSON line per event, and, for a new picture, to the
// configured change hook. Every part of the daemon publishes through this
// one object, so an event's shape is written down once, here:
//
//   {"event":"wallpaper","file":F,"mode":M,"output":O,"source":S}
//       a new picture is on screen; output null for the whole screen, file
//       the local file it came from (the cached download of a URL), null
//       when there is none
//   {"event":"workspace","name":N,"number":K,"output":O}
//   {"event":"slideshow","count":C,"image":I,"output":O,"position":P,"source":S}
//       position counted from 1; source the playlist's
//   {"event":"animation","outputs":[...],"reason":R,"source":S,"state":T}
//       T one of "started", "held", "resumed", "ended"; reason why it
//       holds, else null
//   {"event":"outputs","outputs":[{"height":..,"name":..,"primary":..,"width":..,"x":..,"y":..},..]}
//   {"event":"reload"}
//   {"event":"dropped","reason":R}
//       the subscriber's last line, when it fell too far behind
//
// Members are in key order; a subscriber should ignore members it does not
// know, as more may come.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "config/scale_mode.hpp"
#include "config/types.hpp"
#include "daemon/hooks.hpp"
#include "display/output.hpp"
#include "display/workspace.hpp"
#include "ipc/protocol.hpp"
#include "ipc/server.hpp"
#include "ipc/subscription.hpp"

namespace orvel::daemon {

struct WallpaperShown {
    std::string source;
    std::optional<std::string> output;  // none: the whole screen
    config::ScaleMode mode = config::ScaleMode::Fill;
    std::optional<std::string> file;
};

struct SlideshowStepped {
    std::optional<std::string> output;
    std::string playlist;
    std::string image;
    std::size_t position = 0;  // counted from 1
    std::size_t count = 0;
};

enum class AnimationPhase { Started, Held, Resumed, Ended };

class EventFeed {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventFeed(ipc::SubscriptionLimits limits = {}) : subscribers_(limits) {}

    // A `subscribe` request: its kinds checked, the success reply and every
    // event after it go out on the client's connection, which stays open.
    // Bad kinds are answered with the error and the connection closes.
    void subscribe(ipc::IpcClient client, const ipc::commands::Subscribe& request);
    // [hooks] as configured now.
    void configure(const config::HooksConfig& hooks) { hook_.configure(hooks); }

    void wallpaper_shown(const WallpaperShown& shown);
    void workspace_shown(const std::optional<std::string>& output, const display::Workspace& workspace);
    void slideshow_stepped(const SlideshowStepped& step);
    void animation(AnimationPhase phase, const std::string& source, const std::vector<std::string>& outputs,
                   const std::optional<std::string>& reason = std::nullopt);
    void outputs_changed(const std::vector<display::Output>& outputs);
    void reloaded();

    // For the loop: the subscribers' and the running hook's descriptors and
    // deadlines, and a step that serves them without waiting.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    std::optional<Clock::time_point> next_deadline() const;
    void advance(Clock::time_point now);

    std::size_t subscriber_count() const { return subscribers_.size(); }

private:
    ipc::Subscribers subscribers_;
    ChangeHook hook_;
};

}  // namespace orvel::daemon
