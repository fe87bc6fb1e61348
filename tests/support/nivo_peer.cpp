/*
 * Plays the server end of a Unix stream socket from one background thread while test threads steer
 * it through state guarded by mutex_. That thread alone polls, accepts and reads; event lines are
 * written on the calling test's thread, under the same lock. The first line of a connection
 * decides its reply, and later bytes are only recorded. Waiting methods sleep on changed_, which
 * is signalled when a client arrives, is answered, writes more or goes away. Counters and recorded
 * lines outlive both the client and a stop() followed by start().
 */
#include "support/nivo_peer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A subscriber that stops reading holds a sender no longer than this.
constexpr auto kSendBound = 5s;
constexpr std::string_view kUnexpectedSubscription = "{\"success\":false,\"error\":\"unexpected subscription\"}\n";

// A leftover socket file would make bind fail with "address in use", so the path is unlinked
// first. The listener is non-blocking so that accept4 cannot hang if a connection vanishes between
// poll and accept.
util::UniqueFd listen_at(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes
    // fit and 108 are refused.
    if (path.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("nivo peer: socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    ::unlink(path.c_str());
    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        throw std::runtime_error(
            fmt::format("nivo peer: cannot listen at {}: {}", path.string(), std::strerror(errno)));
    }
    return listener;
}

}  // namespace

NivoPeer::Reply NivoPeer::Reply::success() { return raw("{\"success\":true}\n"); }

NivoPeer::Reply NivoPeer::Reply::failure(std::optional<std::string> error) {
    nlohmann::json reply = {{"success", false}};
    if (error) reply["error"] = *error;
    return raw(reply.dump() + "\n");
}

NivoPeer::Reply NivoPeer::Reply::raw(std::string bytes) { return Reply{Kind::Bytes, std::move(bytes)}; }
NivoPeer::Reply NivoPeer::Reply::never() { return Reply{Kind::Never, {}}; }
NivoPeer::Reply NivoPeer::Reply::hang_up() { return Reply{Kind::HangUp, {}}; }

// The socket is already listening when this returns, so a client may connect at once; the kernel
// queues it until the thread accepts.
NivoPeer::NivoPeer(std::filesystem::path runtime_dir) : runtime_dir_(std::move(runtime_dir)) {
    std::filesystem::create_directories(runtime_dir_);
    start();
}

NivoPeer::~NivoPeer() { stop(); }

// A joinable thread_ is the sign that the peer runs. start() and stop() touch thread_ and the
// descriptors without the lock, so they must not run at the same time. Both descriptors are set
// before the thread exists, which lets serve() read them unlocked.
void NivoPeer::start() {
    if (thread_.joinable()) return;
    listener_ = listen_at(socket_path());
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw std::runtime_error("nivo peer: eventfd failed");
    thread_ = std::thread([this] { serve(); });
}

void NivoPeer::stop(bool keep_socket_file) {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // The join comes before the lock because the thread may need mutex_ to finish its current
    // step; holding it here would deadlock. The descriptors are closed only afterwards, so the
    // thread never polls a closed one.
    thread_.join();
    std::lock_guard lock(mutex_);
    drop_client_locked();
    listener_.reset();
    wake_.reset();
    if (!keep_socket_file) ::unlink(socket_path().c_str());
    changed_.notify_all();
}

bool NivoPeer::listening() const { return thread_.joinable(); }

void NivoPeer::set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

// --- The peer's thread ------------------------------------------------------

void NivoPeer::serve() {
    for (;;) {
        int client_fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (client_) client_fd = client_->fd.get();
        }
        // Only this thread closes the client's descriptor, so the number
        // stays valid while it polls without the lock.
        std::array<pollfd, 3> fds{pollfd{wake_.get(), POLLIN, 0}, pollfd{listener_.get(), POLLIN, 0},
                                  pollfd{client_fd, POLLIN, 0}};
        // Without a client only the first two entries are passed. There is no time-out, so stop()
        // depends on the eventfd to end the wait.
        if (::poll(fds.data(), client_fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The eventfd is never read, so a wake-up written before poll starts still ends the loop.
        // It is tested first: connections and input that are ready at the same moment are left
        // alone.
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) accept_client();
        // Testing for any event lets a bare hang-up or error reach read() too. If accept_client()
        // has just replaced the client, these events belonged to the old one; the read then goes
        // to the new non-blocking socket and simply returns when nothing is there.
        if (client_fd >= 0 && fds[2].revents != 0) read_client();
    }
}

void NivoPeer::accept_client() {
    // accept4 does not inherit the listener's non-blocking mode on Linux, so it is requested
    // again. read_client() and send_locked() need it, as both work with the lock held.
    util::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) return;
    std::lock_guard lock(mutex_);
    // Dropping first records the old generation before the new one is given out. When connection 2
    // replaces 1, last_dropped_ becomes 1 and the new client gets generation 2.
    drop_client_locked();
    client_.emplace();
    client_->fd = std::move(accepted);
    client_->generation = ++connections_;
    last_after_first_line_.clear();
    changed_.notify_all();
}

// Does one read per call; poll reports the socket again if more than 65536 bytes were waiting.
void NivoPeer::read_client() {
    std::array<char, 65536> chunk{};
    std::lock_guard lock(mutex_);
    if (!client_) return;
    ssize_t count = ::read(client_->fd.get(), chunk.data(), chunk.size());
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Zero is the end of the stream, including the one caused by our own shutdown. Other errors
    // drop the client in the same way.
    if (count <= 0) {
        drop_client_locked();
        return;
    }
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
    if (client_->answered) {
        client_->after_first_line.append(bytes);
        last_after_first_line_ = client_->after_first_line;
        changed_.notify_all();
        return;
    }
    auto feed = bytes.find('\n');
    // A request may arrive in pieces, so they gather in the inbox until a line feed comes. A
    // client that leaves before that adds nothing to first_lines_.
    if (feed == std::string_view::npos) {
        client_->inbox.append(bytes);
        return;
    }
    // The line feed stays with the line because kSubscription contains it. Reading "abc\nxy" gives
    // the line "abc\n" and leaves "xy" as later input.
    client_->inbox.append(bytes.substr(0, feed + 1));
    client_->after_first_line.append(bytes.substr(feed + 1));
    last_after_first_line_ = client_->after_first_line;
    handle_first_line(std::exchange(client_->inbox, std::string()));
}

// Needs mutex_ held and a client present. A wrong line is recorded and refused, but the connection
// stays open, unsubscribed and uncounted.
void NivoPeer::handle_first_line(std::string line) {
    client_->answered = true;
    first_lines_.push_back(line);
    if (line != kSubscription) {
        send_locked(kUnexpectedSubscription);
        changed_.notify_all();
        return;
    }
    switch (reply_.kind) {
        case Reply::Kind::Bytes: send_locked(reply_.bytes); break;
        case Reply::Kind::Never: break;
        case Reply::Kind::HangUp:
            ::shutdown(client_->fd.get(), SHUT_RDWR);
            client_->closing = true;
            break;
    }
    // Set after the reply is written and under the same lock, so a test woken by
    // wait_for_subscriber() cannot get an event in ahead of the reply.
    client_->subscribed = true;
    ++subscriptions_;
    changed_.notify_all();
}

// Needs mutex_ held. Generations only grow, so last_dropped_ also covers every earlier connection.
void NivoPeer::drop_client_locked() {
    if (!client_) return;
    last_dropped_ = client_->generation;
    client_.reset();
    changed_.notify_all();
}

// --- Sending ----------------------------------------------------------------

bool NivoPeer::send_locked(std::string_view bytes) {
    if (!client_ || client_->closing) return false;
    // One deadline covers the whole buffer, however many partial writes it takes. The caller's
    // lock is held throughout, so the peer's thread can be held up just as long.
    const auto deadline = Clock::now() + kSendBound;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a departed client into an error; SIGPIPE would by default
        // kill the test process.
        ssize_t written = ::send(client_->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Rounding up keeps a last 0.4 ms from becoming a zero time-out, which would make the loop
        // spin. After a time-out, part of the bytes may already have been sent.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{client_->fd.get(), POLLOUT, 0};
        (void)::poll(&entry, 1, static_cast<int>(left));
    }
    return true;
}

bool NivoPeer::send_raw(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    return send_locked(bytes);
}

bool NivoPeer::send_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    return send_raw(text);
}

bool NivoPeer::send_workspace(std::uint64_t current, std::uint64_t previous) {
    // The library sorts object keys, so 3 and 1 are sent as
    // {"data":{"current":3,"previous":1},"event":"workspace"}.
    nlohmann::json event = {{"event", "workspace"}, {"data", {{"current", current}, {"previous", previous}}}};
    return send_line(event.dump());
}

bool NivoPeer::send_monitor(std::string_view action, std::string_view name) {
    nlohmann::json event = {{"event", "monitor"}, {"data", {{"name", name}, {"action", action}}}};
    return send_line(event.dump());
}

bool NivoPeer::send_focus(std::uint64_t window_id, std::uint64_t workspace) {
    nlohmann::json event = {{"event", "focus"}, {"data", {{"window_id", window_id}, {"workspace", workspace}}}};
    return send_line(event.dump());
}

bool NivoPeer::flood(std::string_view line, std::size_t count) {
    constexpr std::size_t kChunkBytes = 64 * 1024;
    std::string one(line);
    one += '\n';
    // A 99-character line makes 100 bytes, so a chunk holds 655 lines and 1000 lines go out as 655
    // and 345. A line longer than a chunk is still sent, one at a time.
    const std::size_t per_chunk = std::max<std::size_t>(1, kChunkBytes / one.size());
    std::string chunk;
    for (std::size_t i = 0; i < per_chunk; ++i) chunk += one;

    // Held across all chunks, so no other send can land between the lines. The send bound starts
    // afresh for each chunk.
    std::lock_guard lock(mutex_);
    while (count > 0) {
        const std::size_t lines = std::min(count, per_chunk);
        if (!send_locked(std::string_view(chunk).substr(0, lines * one.size()))) return false;
        count -= lines;
    }
    return true;
}

void NivoPeer::close_client() {
    std::lock_guard lock(mutex_);
    if (!client_ || client_->closing) return;
    // The thread sees the end of its own stream and drops the client; the
    // other side sees the hang-up at once.
    ::shutdown(client_->fd.get(), SHUT_RDWR);
    client_->closing = true;
    changed_.notify_all();
}

// --- Waiting and inspecting -------------------------------------------------

template <class Predicate>
bool NivoPeer::wait(std::chrono::milliseconds timeout, Predicate predicate) {
    // The predicate runs with the lock held and is tested before sleeping, so a condition that
    // already holds returns at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, predicate);
}

bool NivoPeer::wait_for_subscriber(std::chrono::milliseconds timeout) {
    return wait(timeout, [this] { return client_ && client_->subscribed && !client_->closing; });
}

bool NivoPeer::wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [this, count] { return subscriptions_ >= count; });
}

bool NivoPeer::wait_for_disconnect(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!client_) return true;
    const std::size_t generation = client_->generation;
    // Compares generations because a quick reconnection could fill client_ again before this
    // thread wakes. Waiting on connection 3 succeeds once 3 is dropped, even if 4 is already
    // there.
    return changed_.wait_for(lock, timeout, [this, generation] { return last_dropped_ >= generation; });
}

std::size_t NivoPeer::subscription_count() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

std::size_t NivoPeer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::vector<std::string> NivoPeer::subscription_lines() const {
    std::lock_guard lock(mutex_);
    return first_lines_;
}

std::string NivoPeer::received_after_subscription() const {
    std::lock_guard lock(mutex_);
    return last_after_first_line_;
}

bool NivoPeer::client_connected() const {
    std::lock_guard lock(mutex_);
    return client_ && !client_->closing;
}

}  // namespace orvel::testing
