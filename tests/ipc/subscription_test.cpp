/*
 * Checks how event subscribers that read and ones that do not are treated, over real local socket
 * pairs. A subscriber test hands one end of a pair to Subscribers, keeps the other, and publishes
 * numbered events of about 16 KiB, so an unread socket soon fills and later events have to wait.
 * Calls to advance with a time let waiting output go out and deadlines take effect. The last test
 * needs no socket and covers reading event kinds from their names.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/subscription.hpp"
#include "util/fd.hpp"

namespace orvel::ipc {
namespace {

using namespace std::chrono_literals;

// A connected pair: the daemon's non-blocking end and the subscriber's.
struct Pair {
    util::UniqueFd daemon;
    util::UniqueFd peer;
};
Pair connected_pair() {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()), 0);
    return Pair{util::UniqueFd(ends[0]), util::UniqueFd(ends[1])};
}

// What the peer can read now; `closed` is set at the end of the stream.
std::string drain(int fd, bool* closed = nullptr) {
    // Reads until recv has nothing more to give. A count of 0 is the end of the stream, while -1,
    // as when the socket is empty for now, just ends the read, so `closed` is left alone and the
    // caller must start it at false.
    std::string text;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (count > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0 && closed != nullptr) *closed = true;
        return text;
    }
}

// Text after the last newline is left out, so "a\nb" gives only "a" and a line cut off midway is
// not counted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    return lines;
}

nlohmann::json numbered_event(int number) {
    // Big enough that a socket nobody reads fills within a few dozen.
    return nlohmann::json{{"event", "wallpaper"}, {"number", number}, {"source", std::string(16384, 'x')}};
}

TEST(Subscribers, OneThatNeverReadsIsDroppedWithALastLineWhileOneThatReadsGetsEverything) {
    Subscribers subscribers(SubscriptionLimits{4, 5000ms, 1024});
    Pair reading = connected_pair();
    Pair silent = connected_pair();
    subscribers.add(std::move(reading.daemon), {EventKind::Wallpaper}, "{\"success\":true}");
    subscribers.add(std::move(silent.daemon), {EventKind::Wallpaper, EventKind::Reload}, "{\"success\":true}");

    constexpr int kEvents = 60;
    std::string received;
    for (int number = 0; number < kEvents; ++number) {
        subscribers.publish(EventKind::Wallpaper, numbered_event(number));
        // Emptying this socket after each event keeps the reader from falling behind, so the limit
        // of 4 waiting events hits only the silent one.
        received += drain(reading.peer.get());
        subscribers.advance(std::chrono::steady_clock::now());
    }
    ASSERT_EQ(subscribers.size(), 2u);  // the silent one waits for its last line to go out
    std::vector<std::string> lines = lines_of(received);
    ASSERT_EQ(lines.size(), kEvents + 1u);
    EXPECT_EQ(lines[0], "{\"success\":true}");
    for (int number = 0; number < kEvents; ++number)
        EXPECT_EQ(nlohmann::json::parse(lines[number + 1])["number"], number);

    // Read at last, it finds whole lines, then the one that says why it
    // was dropped, then the end.
    std::string late;
    bool closed = false;
    // Each turn empties the socket, then advance can write more into the room that made. The bound
    // of 100 turns turns a missing close into a failure instead of an endless loop.
    for (int turn = 0; turn < 100 && !closed; ++turn) {
        late += drain(silent.peer.get(), &closed);
        subscribers.advance(std::chrono::steady_clock::now());
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ(subscribers.size(), 1u);
    const std::vector<std::string> told = lines_of(late);
    ASSERT_GE(told.size(), 3u);
    EXPECT_LT(told.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(told.back(), "{\"event\":\"dropped\",\"reason\":\"More than 4 events waited unread\"}");
    for (std::size_t line = 1; line + 1 < told.size(); ++line)
        EXPECT_EQ(nlohmann::json::parse(told[line])["number"], line - 1);
}

TEST(Subscribers, ADroppedSubscriberThatStillDoesNotReadIsClosedAtItsDeadline) {
    Subscribers subscribers(SubscriptionLimits{2, 200ms, 1024});
    Pair silent = connected_pair();
    subscribers.add(std::move(silent.daemon), {EventKind::Wallpaper}, "{\"success\":true}");
    for (int number = 0; number < 60; ++number) subscribers.publish(EventKind::Wallpaper, numbered_event(number));
    ASSERT_EQ(subscribers.size(), 1u);
    ASSERT_TRUE(subscribers.next_deadline().has_value());
    // Nothing is read here, so the last line cannot get out and only the deadline can end the
    // wait. Passing exactly that time shows that reaching it is enough.
    subscribers.advance(*subscribers.next_deadline());
    EXPECT_EQ(subscribers.size(), 0u);
}

TEST(Subscribers, EventKindsReadFromTheirNames) {
    const std::set<EventKind> every(kEventKinds.begin(), kEventKinds.end());
    // An empty list asks for every kind. Below, a repeated name collapses in the set, and names
    // are case-sensitive, so 'Wallpaper' is refused.
    EXPECT_EQ(parse_event_kinds({}), every);
    EXPECT_EQ(parse_event_kinds({"reload", "wallpaper", "reload"}),
              (std::set<EventKind>{EventKind::Wallpaper, EventKind::Reload}));
    auto unknown = parse_event_kinds({"wallpaper", "Wallpaper"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "Unknown event kind 'Wallpaper' (expected one of: wallpaper, workspace, slideshow, animation, outputs, "
              "reload)");
}

}  // namespace
}  // namespace orvel::ipc
