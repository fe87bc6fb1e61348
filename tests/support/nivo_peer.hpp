#pragma once

// A stand-in for the window manager's event socket: it listens on
// <runtime dir>/nivo.sock on a thread of the test process, checks the
// subscription request byte for byte, answers it as told, and then sends
// whatever event lines the test asks for. It can hang up on its subscriber,
// stop listening and listen again, to play a window manager that dies and
// comes back.
//
// One subscriber at a time: a new connection replaces the previous one,
// which is closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fd.hpp"

namespace orvel::testing {

class NivoPeer {
public:
    // The one request the daemon sends, line feed included.
    static constexpr std::string_view kSubscription =
        "{\"args\":{\"events\":[\"workspace\",\"monitor\"]},\"command\":\"subscribe\"}\n";

    // What the peer does once it has read a subscription line.
    struct Reply {
        enum class Kind { Bytes, Never, HangUp };
        Kind kind = Kind::Bytes;
        std::string bytes;

        // {"success":true}
        static Reply success();
        // {"success":false,"error":...}, or {"success":false} without a reason.
        static Reply failure(std::optional<std::string> error = std::nullopt);
        // Exactly these bytes (add the line feed yourself): garbage, an event
        // line in place of the reply, a reply and events in one write ...
        static Reply raw(std::string bytes);
        // Reads the request and keeps quiet, holding the connection open.
        static Reply never();
        // Reads the request and hangs up without a word.
        static Reply hang_up();
    };

    // Creates `runtime_dir` if needed and starts listening.
    explicit NivoPeer(std::filesystem::path runtime_dir);
    ~NivoPeer();
    NivoPeer(const NivoPeer&) = delete;
    NivoPeer& operator=(const NivoPeer&) = delete;

    std::filesystem::path socket_path() const { return runtime_dir_ / "nivo.sock"; }

    // Applies to subscriptions read from now on. The default is success. A
    // subscription line other than `kSubscription` is always answered with
    // {"success":false,"error":"unexpected subscription"}.
    void set_reply(Reply reply);

    // Waits until a subscriber is connected: its request matched and the
    // reply (if any) has been written. False on time-out. A subscriber that
    // is about to go (the client hung up, but the peer has not read the end
    // yet) still counts, so to see a reconnection use
    // `wait_for_subscriptions` with the count from before.
    bool wait_for_subscriber(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `count` correct subscriptions have been read since the peer
    // was made, whatever was answered. Use this to wait for a reconnection.
    bool wait_for_subscriptions(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until no client is connected (the subscriber hung up, or was
    // hung up on). False on time-out.
    bool wait_for_disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::size_t subscription_count() const;
    std::size_t connection_count() const;
    // The first line (line feed included) of every connection that sent one,
    // in order, whether or not it was the expected subscription.
    std::vector<std::string> subscription_lines() const;
    // What the current (or last) client wrote after its first line. The
    // protocol has the client never write again, so this should stay empty.
    std::string received_after_subscription() const;
    bool client_connected() const;

    // Send to the current subscriber. False when there is none, when it hung
    // up, or when it stopped reading for longer than the send bound (5 s).
    bool send_raw(std::string_view bytes);
    bool send_line(std::string_view line);  // adds the line feed
    bool send_workspace(std::uint64_t current, std::uint64_t previous = 0);
    bool send_monitor(std::string_view action, std::string_view name);
    bool send_focus(std::uint64_t window_id, std::uint64_t workspace = 1);
    // `line` (line feed added) `count` times, written in large chunks so that
    // many lines arrive in each read.
    bool flood(std::string_view line, std::size_t count);

    // Hangs up on the current client; the peer keeps listening.
    void close_client();
    // Closes the client and the listening socket and removes the socket
    // file, unless `keep_socket_file`: then a stale socket file stays behind
    // and connecting is refused instead of finding nothing.
    void stop(bool keep_socket_file = false);
    // Listens again after `stop`. Does nothing when already listening.
    void start();
    bool listening() const;

private:
    struct Client {
        util::UniqueFd fd;
        std::string inbox;             // bytes before the first line feed
        std::string after_first_line;  // anything written later
        bool answered = false;         // the first line has been dealt with
        bool subscribed = false;       // ... and it was the right one
        bool closing = false;          // hung up on by the test
        std::size_t generation = 0;    // which connection this is, from 1
    };

    void serve();
    void accept_client();
    void read_client();
    void handle_first_line(std::string line);
    bool send_locked(std::string_view bytes);
    void drop_client_locked();
    template <class Predicate>
    bool wait(std::chrono::milliseconds timeout, Predicate predicate);

    std::filesystem::path runtime_dir_;
    util::UniqueFd listener_;
    util::UniqueFd wake_;  // eventfd that tells the thread to finish
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Reply reply_ = Reply::success();
    std::optional<Client> client_;
    std::size_t subscriptions_ = 0;
    std::size_t connections_ = 0;
    std::size_t last_dropped_ = 0;  // generation of the client dropped last
    std::vector<std::string> first_lines_;
    std::string last_after_first_line_;
};

}  // namespace orvel::testing
