#include "ipc/server.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/peer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvel::ipc {
namespace {

static constexpr log::Target kLog{"orvel::ipc::server"};

// The socket's file name; clients find the daemon by it.
constexpr std::string_view kSocketFileName = "orvel.sock";

// A file at the socket path is a leftover: the daemon reaches the bind only
// after the PID check found no other daemon. lstat, not stat, so a dangling
// symbolic link is cleared as well.
orvel::Status remove_leftover(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (::unlink(path.c_str()) != 0) {
        return fail_with_cause(fmt::format("Failed to remove stale socket file {}", path.string()), errno_text(errno));
    }
    return {};
}

orvel::Status create_parent(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return fail_with_cause(fmt::format("Failed to create directory {}", path.parent_path().string()),
                               errno_text(error.value()));
    }
    return {};
}

Result<util::UniqueFd> listen_on(const std::filesystem::path& path) {
    std::string context = fmt::format("Failed to bind to {}", path.string());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.size() >= sizeof(address.sun_path)) {
        return fail_with_cause(context, fmt::format("the path is longer than the {} bytes a Unix socket address holds",
                                                    sizeof(address.sun_path) - 1));
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return fail_with_cause(context, errno_text(errno));
    // The file is created owner-only from the start; the chmod afterwards
    // alone would leave a moment in which other users could connect. The
    // daemon has a single thread, so the process-wide umask is not raced.
    mode_t previous_mask = ::umask(0177);
    int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int bind_errno = errno;
    ::umask(previous_mask);
    if (bound != 0) return fail_with_cause(context, errno_text(bind_errno));
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        int code = errno;
        ::unlink(native.c_str());
        return fail_with_cause(context, errno_text(code));
    }
    return listener;
}

// Requests carry sources and URLs with their tokens, and replies are
// trusted: neither goes to another user.
bool from_own_user(int stream) {
    auto peer = peer_of(stream);
    if (!peer) {
        kLog.warn("Dropped a connection: {}", peer.error().report());
        return false;
    }
    if (peer->is_us()) return true;
    kLog.warn("Dropped a connection from another user (uid {}, pid {})", peer->uid, peer->pid);
    return false;
}

}  // namespace

Result<std::filesystem::path> socket_path() {
    auto dir = util::private_runtime_dir();
    if (!dir) return forward_error(dir);
    return *dir / kSocketFileName;
}

// --- ReplyQueue -------------------------------------------------------------

// Replies the peers have not taken in full yet, written as their sockets
// turn writable.
class ReplyQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReplyQueue(std::size_t bound) : bound_(bound) {}

    // Sends what the socket takes now; queues the rest, when there is a
    // queue. Past the bound the oldest reply in the queue is given up.
    static orvel::Status start(const std::weak_ptr<ReplyQueue>& queue, util::UniqueFd stream, const Response& response,
                               std::chrono::milliseconds budget) {
        std::string text = encode_response(response);
        text += '\n';
        const auto now = Clock::now();
        ReplyWriter writer(std::move(stream), std::move(text), budget, now);
        auto done = writer.write_available(now);
        if (!done) return forward_error(done);
        if (*done) return {};
        auto replies = queue.lock();
        if (!replies) return fail_with_cause("Failed to send response", "the control socket is closed");
        replies->add(std::move(writer));
        return {};
    }

    void add(ReplyWriter writer) {
        if (writers_.size() >= bound_ && !writers_.empty()) {
            kLog.debug("Client error: {}", "Gave up a reply to make room for a newer one");
            writers_.pop_front();
        }
        writers_.push_back(std::move(writer));
    }

    void add_poll_fds(std::vector<pollfd>& fds) const {
        for (const auto& writer : writers_) fds.push_back(pollfd{writer.fd(), POLLOUT, 0});
    }

    std::optional<Clock::time_point> next_deadline() const {
        std::optional<Clock::time_point> soonest;
        for (const auto& writer : writers_) soonest = std::min(soonest.value_or(writer.deadline()), writer.deadline());
        return soonest;
    }

    void advance(Clock::time_point now) {
        std::erase_if(writers_, [now](ReplyWriter& writer) {
            auto done = writer.write_available(now);
            if (!done) kLog.debug("Client error: {}", done.error().message());
            return !done || *done;
        });
    }

    std::size_t size() const { return writers_.size(); }

private:
    std::size_t bound_;
    std::deque<ReplyWriter> writers_;
};

// --- IpcClient --------------------------------------------------------------

orvel::Status IpcClient::send_response(const Response& response) {
    if (!stream_) return fail_with_cause("Failed to send response", "the request was answered already");
    return ReplyQueue::start(replies_, std::move(stream_), response, reply_timeout_);
}

// --- IpcServer --------------------------------------------------------------

IpcServer::IpcServer(util::UniqueFd listener, std::filesystem::path path, ConnectionLimits limits)
    : listener_(std::move(listener)),
      path_(std::move(path)),
      limits_(limits),
      replies_(std::make_shared<ReplyQueue>(limits.max_waiting)) {}

IpcServer::IpcServer(IpcServer&& other) noexcept = default;

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
    if (this != &other) {
        remove_socket_file();
        listener_ = std::move(other.listener_);
        path_ = std::move(other.path_);
        limits_ = other.limits_;
        readers_ = std::move(other.readers_);
        replies_ = std::move(other.replies_);
    }
    return *this;
}

IpcServer::~IpcServer() { remove_socket_file(); }

void IpcServer::remove_socket_file() {
    // A moved-from server holds no socket and must leave the file alone.
    if (!listener_) return;
    listener_.reset();
    ::unlink(path_.c_str());
}

Result<IpcServer> IpcServer::bind(ConnectionLimits limits) {
    auto found = socket_path();
    if (!found) return forward_error(found);
    std::filesystem::path path = std::move(*found);
    if (auto removed = remove_leftover(path); !removed) return forward_error(removed);
    if (auto created = create_parent(path); !created) return forward_error(created);
    auto listener = listen_on(path);
    if (!listener) return forward_error(listener);
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        return fail_with_cause(fmt::format("Failed to set permissions on {}", path.string()), errno_text(code));
    }
    return IpcServer(std::move(*listener), std::move(path), limits);
}

std::size_t IpcServer::writing_count() const { return replies_ ? replies_->size() : 0; }

void IpcServer::add_poll_fds(std::vector<pollfd>& fds) const {
    fds.push_back(pollfd{listener_.get(), POLLIN, 0});
    for (const auto& reader : readers_) fds.push_back(pollfd{reader.fd(), POLLIN, 0});
    if (replies_) replies_->add_poll_fds(fds);
}

std::optional<IpcServer::Clock::time_point> IpcServer::next_deadline() const {
    std::optional<Clock::time_point> soonest = replies_ ? replies_->next_deadline() : std::nullopt;
    for (const auto& reader : readers_) soonest = std::min(soonest.value_or(reader.deadline()), reader.deadline());
    return soonest;
}

bool IpcServer::is_due(std::span<const pollfd> polled, Clock::time_point now) const {
    if (std::ranges::any_of(polled, [](const pollfd& entry) { return entry.revents != 0; })) return true;
    const auto due = next_deadline();
    return due && now >= *due;
}

// Accepting is bounded per step as well, so that a flood of connections
// cannot keep the loop in here; what is left waits for the next step.
void IpcServer::accept_waiting(Clock::time_point now, std::vector<Arrival>& arrivals) {
    for (std::size_t accepted = 0; accepted < limits_.max_waiting;) {
        int stream = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (stream < 0) {
            int code = errno;
            if (code == EINTR) continue;
            // Nothing waiting, or the peer gave up before we got to it.
            if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED) return;
            kLog.warn("Accept error: {}", errno_text(code));
            return;
        }
        util::UniqueFd connection(stream);
        ++accepted;
        if (!from_own_user(connection.get())) continue;
        if (readers_.size() >= limits_.max_waiting) {
            std::string message = "Dropped to make room for newer connections";
            refuse(readers_.front(), message);
            readers_.pop_front();
            arrivals.push_back(fail(std::move(message)));
        }
        readers_.emplace_back(std::move(connection), limits_.max_request_bytes, limits_.request_timeout, now);
    }
}

void IpcServer::refuse(RequestReader& reader, const std::string& message) {
    // Best effort: the peer may be gone already, and the failure it would
    // have been told about is reported to the caller anyway.
    if (auto sent = ReplyQueue::start(replies_, reader.take_stream(), Response::err(message), limits_.reply_timeout);
        !sent)
        kLog.debug("Client error: {}", sent.error().message());
}

std::optional<Arrival> IpcServer::finish_reading(RequestReader& reader, Clock::time_point now) {
    auto state = reader.read_available(now);
    if (!state) return Arrival(std::unexpected(state.error()));
    switch (*state) {
        case RequestReader::State::Waiting: return std::nullopt;
        case RequestReader::State::TimedOut: {
            std::string message =
                fmt::format("Timed out after {} waiting for the request", show_millis(reader.budget()));
            refuse(reader, message);
            return Arrival(fail(std::move(message)));
        }
        case RequestReader::State::TooLong: {
            std::string message = fmt::format("Request longer than {} bytes", reader.max_bytes());
            refuse(reader, message);
            return Arrival(fail(std::move(message)));
        }
        case RequestReader::State::EndOfStream:
            if (reader.line().empty()) {
                kLog.debug("Client closed the connection without a request");
                return Arrival(std::optional<Request>());
            }
            break;  // A last line without its line feed is still a request.
        case RequestReader::State::Complete: break;
    }
    auto command = decode_command(reader.line());
    if (!command) return Arrival(forward_error(command, "Failed to parse command"));
    return Arrival(Request{IpcClient(reader.take_stream(), replies_, limits_.reply_timeout), std::move(*command)});
}

std::vector<Arrival> IpcServer::advance(Clock::time_point now) {
    replies_->advance(now);
    std::vector<Arrival> arrivals;
    accept_waiting(now, arrivals);
    std::erase_if(readers_, [&](RequestReader& reader) {
        auto arrival = finish_reading(reader, now);
        if (!arrival) return false;
        arrivals.push_back(std::move(*arrival));
        return true;
    });
    return arrivals;
}

}  // namespace orvel::ipc
