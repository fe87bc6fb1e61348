/*
 * Keeps the connections that stay open to be told of events, each with its own queue of unsent
 * lines, so one slow peer holds up no other. Events come in through `publish` and requests through
 * `advance`; both append lines to `lines`, which `write_available` sends as far as the socket
 * takes them. A subscriber that falls too far behind or has no kinds left is marked `leaving`: it
 * hears no further events and is erased once its last lines are out or its farewell deadline
 * passes. Sends and reads pass no non-blocking flag, so the streams must already be non-blocking,
 * or the calling loop would stall.
 */
#include "ipc/subscription.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "util/log.hpp"

namespace orvel::ipc {
namespace {

constexpr log::Target kLog{"orvel::ipc::subscription"};

constexpr std::size_t kReadChunk = 4096;

std::string reply_line(const Response& response) { return encode_response(response) + '\n'; }

}  // namespace

std::string event_names() {
    std::string names;
    for (EventKind kind : kEventKinds) {
        if (!names.empty()) names += ", ";
        names += event_name(kind);
    }
    return names;
}

// These names are both what goes into error texts and what `parse_event_kinds` matches against, so
// changing one changes what clients may ask for.
std::string_view event_name(EventKind kind) {
    switch (kind) {
        case EventKind::Wallpaper: return "wallpaper";
        case EventKind::Workspace: return "workspace";
        case EventKind::Slideshow: return "slideshow";
        case EventKind::Animation: return "animation";
        case EventKind::Outputs: return "outputs";
        case EventKind::Reload: return "reload";
    }
    return "unknown";
}

// One unknown name fails the whole list, so a caller never applies half a request. Names given
// twice collapse in the set.
Result<std::set<EventKind>> parse_event_kinds(const std::vector<std::string>& names) {
    // No names means every kind. For an unsubscribe request that removes all of them, which ends
    // the connection.
    if (names.empty()) return std::set<EventKind>(kEventKinds.begin(), kEventKinds.end());
    std::set<EventKind> kinds;
    for (const auto& name : names) {
        const auto* found = std::ranges::find(kEventKinds, name, event_name);
        if (found == kEventKinds.end())
            return fail("Unknown event kind '{}' (expected one of: {})", name, event_names());
        kinds.insert(*found);
    }
    return kinds;
}

// The reply is queued before any event can be, so it is the first line the peer reads. If the
// first write already fails, the new entry is removed again and the stream with it.
void Subscribers::add(util::UniqueFd stream, std::set<EventKind> kinds, const std::string& reply) {
    Subscriber& added = subscribers_.emplace_back();
    added.stream = std::move(stream);
    added.kinds = std::move(kinds);
    added.lines.push_back(reply + '\n');
    if (!write_available(added)) subscribers_.pop_back();
}

bool Subscribers::wanted(EventKind kind) const {
    return std::ranges::any_of(subscribers_, [kind](const Subscriber& subscriber) {
        return !subscriber.leaving && subscriber.kinds.contains(kind);
    });
}

void Subscribers::publish(EventKind kind, const nlohmann::json& event) {
    if (!wanted(kind)) return;
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // instead.
    const std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
    const auto now = Clock::now();
    std::erase_if(subscribers_, [&](Subscriber& subscriber) {
        if (subscriber.leaving || !subscriber.kinds.contains(kind)) return false;
        queue(subscriber, line, now);
        return !write_available(subscriber) || finished(subscriber, now);
    });
}

// Only queues; the caller writes afterwards. The bound counts replies as well as events, and a
// partly sent line too. With `max_queued` at 3 and three lines waiting, a fourth is not added but
// triggers `drop`.
void Subscribers::queue(Subscriber& subscriber, std::string line, Clock::time_point now) {
    if (subscriber.lines.size() >= limits_.max_queued) return drop(subscriber, now);
    subscriber.lines.push_back(std::move(line));
}

void Subscribers::drop(Subscriber& subscriber, Clock::time_point now) {
    kLog.info("Dropped a subscriber that left {} events unread", subscriber.lines.size());
    // A line half sent is finished, so that the last one still stands on a
    // line of its own.
    if (subscriber.sent > 0) {
        // `sent` keeps its offset into this first line, so the next write resumes in the middle of
        // it.
        subscriber.lines.resize(1);
    } else {
        subscriber.lines.clear();
    }
    const nlohmann::json farewell{{"event", "dropped"},
                                  {"reason", fmt::format("More than {} events waited unread", limits_.max_queued)}};
    // Pushed directly instead of through `queue`, which with a bound of 1 and a half-sent line
    // would call `drop` again.
    subscriber.lines.push_back(farewell.dump() + '\n');
    subscriber.leaving = true;
    subscriber.farewell_deadline = now + limits_.farewell_timeout;
}

// False means the connection has failed and the caller must erase the subscriber; true covers both
// an empty queue and a full socket.
bool Subscribers::write_available(Subscriber& subscriber) {
    while (!subscriber.lines.empty()) {
        const std::string& line = subscriber.lines.front();
        // MSG_NOSIGNAL: a subscriber gone away must not end the daemon with
        // SIGPIPE.
        const ssize_t written =
            ::send(subscriber.stream.get(), line.data() + subscriber.sent, line.size() - subscriber.sent, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            kLog.debug("Subscriber gone: {}", errno_text(errno));
            return false;
        }
        subscriber.sent += static_cast<std::size_t>(written);
        // A partial send leaves the line in front: if 60 of 100 bytes went out, the next round
        // sends from offset 60.
        if (subscriber.sent < line.size()) continue;
        subscriber.lines.pop_front();
        subscriber.sent = 0;
    }
    return true;
}

bool Subscribers::finished(const Subscriber& subscriber, Clock::time_point now) {
    return subscriber.leaving && (subscriber.lines.empty() || now >= subscriber.farewell_deadline);
}

// Reads until the socket is empty, even for a leaving subscriber, whose unread input would
// otherwise keep waking the poll. False means the subscriber is to be erased.
bool Subscribers::read_available(Subscriber& subscriber, Clock::time_point now) {
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        const ssize_t count = ::read(subscriber.stream.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            kLog.debug("Subscriber gone: {}", errno_text(errno));
            return false;
        }
        // Closing the connection is how a subscriber ends its subscription.
        if (count == 0) {
            kLog.debug("A subscriber closed its connection");
            return false;
        }
        subscriber.incoming.append(chunk.data(), static_cast<std::size_t>(count));
        for (auto feed = subscriber.incoming.find('\n'); feed != std::string::npos;
             feed = subscriber.incoming.find('\n')) {
            const std::string line = subscriber.incoming.substr(0, feed);
            subscriber.incoming.erase(0, feed + 1);
            // Checked for each line, since answering an earlier one in the same chunk may have set
            // `leaving`.
            if (!subscriber.leaving) answer(subscriber, line, now);
        }
        // Whole lines are already taken out here, so only the unfinished rest counts against the
        // bound.
        if (subscriber.incoming.size() > limits_.max_request_bytes) {
            kLog.debug("Subscriber gone: {}", "a request longer than the bound");
            return false;
        }
    }
}

void Subscribers::answer(Subscriber& subscriber, std::string_view line, Clock::time_point now) {
    const auto command = decode_command(line);
    Response response = Response::ok();
    if (!command) {
        response = Response::err("Failed to parse command");
    } else if (const auto* more = std::get_if<commands::Subscribe>(&*command)) {
        if (auto kinds = parse_event_kinds(more->events))
            subscriber.kinds.insert(kinds->begin(), kinds->end());
        else
            response = Response::err(kinds.error());
    } else if (const auto* fewer = std::get_if<commands::Unsubscribe>(&*command)) {
        if (auto kinds = parse_event_kinds(fewer->events))
            for (EventKind kind : *kinds) subscriber.kinds.erase(kind);
        else
            response = Response::err(kinds.error());
    } else {
        response = Response::err(
            fmt::format("A subscribed connection takes only subscribe and unsubscribe, not {}", command_tag(*command)));
    }
    // Queued before `leaving` is set below, so the peer still gets its answer. If this overflows
    // the queue, `drop` has already set `leaving` and the deadline.
    queue(subscriber, reply_line(response), now);
    // Nothing left to hear of: the reply is the connection's last line.
    if (subscriber.kinds.empty() && !subscriber.leaving) {
        subscriber.leaving = true;
        subscriber.farewell_deadline = now + limits_.farewell_timeout;
    }
}

void Subscribers::add_poll_fds(std::vector<pollfd>& fds) const {
    for (const auto& subscriber : subscribers_) {
        short events = POLLIN;
        // Asked for only while lines wait: an idle socket is nearly always writable and would make
        // the poll return at once, over and over.
        if (!subscriber.lines.empty()) events |= POLLOUT;
        fds.push_back(pollfd{subscriber.stream.get(), events, 0});
    }
}

// Only leaving subscribers have a deadline; without one the result is empty.
std::optional<Subscribers::Clock::time_point> Subscribers::next_deadline() const {
    std::optional<Clock::time_point> soonest;
    for (const auto& subscriber : subscribers_)
        if (subscriber.leaving)
            soonest = std::min(soonest.value_or(subscriber.farewell_deadline), subscriber.farewell_deadline);
    return soonest;
}

void Subscribers::advance(Clock::time_point now) {
    std::erase_if(subscribers_, [&](Subscriber& subscriber) {
        // Reading comes first so that replies to new requests go out in the same step, and
        // `finished` comes last so that a queue just emptied ends the connection now. A peer that
        // hung up is erased without another write.
        return !read_available(subscriber, now) || !write_available(subscriber) || finished(subscriber, now);
    });
}

}  // namespace orvel::ipc
