#pragma once

// Connections that stay open after their `subscribe` reply and get one
// compact JSON event per line from then on. The daemon never waits on a
// subscriber: every line goes out as the socket takes it, the rest waits in
// the subscriber's own bounded queue, and one that lets the queue fill up is
// dropped with a last line saying so. A subscriber may send `subscribe` and
// `unsubscribe` again on its connection to widen or narrow what it gets;
// each is answered with one reply line among the events.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {

enum class EventKind { Wallpaper, Workspace, Slideshow, Animation, Outputs, Reload };

inline constexpr std::array kEventKinds{EventKind::Wallpaper, EventKind::Workspace, EventKind::Slideshow,
                                        EventKind::Animation, EventKind::Outputs,   EventKind::Reload};

// The kind's name on the wire and on the command line ("wallpaper", ...).
std::string_view event_name(EventKind kind);
// Every kind's name, in order, comma-separated.
std::string event_names();
// The kinds `names` names; none at all means every kind. Fails with
// "Unknown event kind 'x' (expected one of: wallpaper, ...)".
Result<std::set<EventKind>> parse_event_kinds(const std::vector<std::string>& names);

struct SubscriptionLimits {
    // Lines waiting for a subscriber that does not read; past it the
    // subscriber is dropped.
    std::size_t max_queued = 256;
    // How long a dropped subscriber has to take its last line.
    std::chrono::milliseconds farewell_timeout{5000};
    // Longest line a subscriber may send (a further subscribe, say).
    std::size_t max_request_bytes = std::size_t{1} << 16;
};

class Subscribers {
public:
    using Clock = std::chrono::steady_clock;

    explicit Subscribers(SubscriptionLimits limits = {}) : limits_(limits) {}

    // Takes a connection whose `subscribe` was accepted: `reply` (its line,
    // without the line feed) goes out first, then the events of `kinds`.
    // The stream must be non-blocking.
    void add(util::UniqueFd stream, std::set<EventKind> kinds, const std::string& reply);

    // Queues the event on every subscriber of its kind and writes what each
    // socket takes now. `event` is one compact JSON object.
    void publish(EventKind kind, const nlohmann::json& event);
    // Whether anybody listens for `kind`, so that an event nobody would get
    // is not even built.
    bool wanted(EventKind kind) const;

    // What the loop polls: every subscriber for what it sends (or its
    // hang-up), and for writing while lines wait.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    // The soonest a dropped subscriber's last line runs out of time.
    std::optional<Clock::time_point> next_deadline() const;
    // Reads, answers and writes what is ready, without waiting; closes the
    // subscribers that hung up, failed or ran out of time.
    void advance(Clock::time_point now);

    std::size_t size() const { return subscribers_.size(); }

private:
    struct Subscriber {
        util::UniqueFd stream;
        std::set<EventKind> kinds;
        std::deque<std::string> lines;
        // Bytes of the first line already sent.
        std::size_t sent = 0;
        std::string incoming;
        // Dropped: only the lines queued go out, then the connection closes.
        bool leaving = false;
        Clock::time_point farewell_deadline{};
    };

    void queue(Subscriber& subscriber, std::string line, Clock::time_point now);
    void drop(Subscriber& subscriber, Clock::time_point now);
    // Writes what the socket takes; false when the connection failed.
    static bool write_available(Subscriber& subscriber);
    // A dropped subscriber whose last line went out, or whose time ran out.
    static bool finished(const Subscriber& subscriber, Clock::time_point now);
    bool read_available(Subscriber& subscriber, Clock::time_point now);
    void answer(Subscriber& subscriber, std::string_view line, Clock::time_point now);

    SubscriptionLimits limits_;
    std::vector<Subscriber> subscribers_;
};

}  // namespace orvel::ipc
