/*
 * Tests the source that follows i3 and sway, once against a real i3 on a test X server and
 * otherwise against a fake that speaks the IPC framing from its own thread. Tests name the fake's
 * path in SWAYSOCK or I3SOCK and build the fake before I3Source::connect(), which needs the
 * thread's replies to finish. Replies and later events leave the fake as one stream, so events can
 * reach the source together with the handshake. The changes are then read and compared in order.
 */
#include "workspaces/i3_source.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/socket_fixture.hpp"
#include "support/process.hpp"
#include "support/source_reader.hpp"
#include "support/window_manager.hpp"
#include "support/xserver.hpp"

namespace orvel::workspaces {
namespace {

using ipc_tests::EnvOverride;
using testing::read_until;

Change shown(std::optional<std::uint64_t> number, std::string name, std::string output) {
    return WorkspaceShown{display::Workspace{number, std::move(name)}, std::move(output)};
}

// One message as the protocol frames it, in our own byte order.
std::string framed(std::uint32_t type, std::string_view payload) {
    // Six bytes of magic, four of length and four of type make a 14-byte header. The length counts
    // the payload alone, so a 10-byte payload gives a message of 24 bytes.
    std::string message = "i3-ipc";
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&type), sizeof type);
    message.append(payload);
    return message;
}

constexpr std::uint32_t kWorkspaceEvent = 0x80000000U;
constexpr std::uint32_t kOutputEvent = 0x80000001U;

// Doubled braces are literal ones to fmt. The name goes in unescaped, so it must hold nothing that
// JSON would need escaped.
std::string focus_event(int num, std::string_view name, std::string_view output) {
    return framed(kWorkspaceEvent, fmt::format(R"({{"change":"focus","current":{{"num":{},"name":"{}","output":"{}",)"
                                               R"("nodes":[]}},"old":null}})",
                                               num, name, output));
}

// A window manager that speaks the protocol from a thread of the test: it
// takes one client, reads its two requests, answers them as told, then
// writes `later` and, unless it is to hang up then, keeps the connection
// until the client goes.
class FakeWindowManager {
public:
    FakeWindowManager(std::filesystem::path path, std::string replies, std::string later, bool hang_up = false)
        : path_(std::move(path)), replies_(std::move(replies)), later_(std::move(later)), hang_up_(hang_up) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen at " + path_.string());
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeWindowManager() {
        // serve() looks at done_ between polls of 50 ms, so the join ends soon even if no client
        // came. The listener is closed after the join, as the thread still uses it. The socket
        // file stays, so a test that uses the path again removes it first.
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    FakeWindowManager(const FakeWindowManager&) = delete;
    FakeWindowManager& operator=(const FakeWindowManager&) = delete;

    // What the client sent before it was answered.
    std::string requests() {
        // The thread writes requests_ before it sets answered_, so reading the string once the
        // flag is seen avoids a race. Call this only after a client has connected, or the wait has
        // no end.
        thread_done_wait();
        return requests_;
    }

    // Workspace and output events are subscribed to in separate messages, so one can be refused
    // without the other. The three messages come to 14 + 27 + 24 = 65 bytes, which is how much
    // serve() waits for.
    static std::string expected_requests() {
        return framed(1, "") + framed(2, R"(["workspace"])") + framed(2, R"(["output"])");
    }

private:
    bool wait_readable(int fd) {
        while (!done_) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        if (!wait_readable(listener_)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string received;
        std::array<char, 256> chunk{};
        // A stream may split the requests anywhere, so chunks are gathered until all have come.
        // Nothing is answered before that: a client that waited for its first reply before sending
        // the rest would get none.
        while (received.size() < expected_requests().size() && wait_readable(client)) {
            const ssize_t got = ::read(client, chunk.data(), chunk.size());
            if (got <= 0) break;
            received.append(chunk.data(), static_cast<std::size_t>(got));
        }
        requests_ = received;
        answered_ = true;
        const std::string reply = replies_ + later_;
        (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Reading until the client closes keeps the connection open after the last event, so a
        // test sees no loss it didn't ask for. With hang_up_ set, the close follows the send at
        // once.
        while (!hang_up_ && wait_readable(client) && ::read(client, chunk.data(), chunk.size()) > 0) {
        }
        ::close(client);
    }
    void thread_done_wait() {
        while (!answered_) std::this_thread::yield();
    }

    std::filesystem::path path_;
    std::string replies_;
    std::string later_;
    bool hang_up_;
    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<bool> answered_{false};
    std::string requests_;
    std::thread thread_;
};

std::string handshake_replies(std::string_view workspaces = "[]", std::string_view subscribed = R"({"success":true})",
                              std::string_view outputs_subscribed = R"({"success":true})") {
    return framed(1, workspaces) + framed(2, subscribed) + framed(2, outputs_subscribed);
}

class I3SourceTest : public ::testing::Test {
protected:
    std::string socket_path() const { return dir_.file("wm.sock"); }

    orvel::testing::TempDir dir_;
    // Both are cleared so that a window manager in the session running the tests isn't picked up
    // by mistake.
    EnvOverride sway_{"SWAYSOCK", std::nullopt};
    EnvOverride i3_{"I3SOCK", std::nullopt};
};

TEST_F(I3SourceTest, FollowsTheWorkspacesRealI3ShowsFoundThroughItsOwnAnswer) {
    auto server = orvel::testing::XServer::start();
    ASSERT_TRUE(server) << server.error().report();
    const std::string display = (*server)->display();
    auto i3 = orvel::testing::WindowManager::start(orvel::testing::WindowManagerKind::I3, display);
    ASSERT_TRUE(i3) << i3.error().report();
    EnvOverride on_display("DISPLAY", display);

    auto source = I3Source::connect();
    ASSERT_TRUE(source) << source.error().report() << (*i3)->log();
    EXPECT_EQ((*source)->name(), "i3");
    // The workspace visible when it connected comes first, without waiting.
    auto first = (*source)->read();
    ASSERT_TRUE(first) << first.error().report();
    ASSERT_EQ(first->size(), 1U);
    const auto* initial = std::get_if<WorkspaceShown>(&first->front());
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->workspace, (display::Workspace{1, "1"}));
    ASSERT_TRUE(initial->output);
    const std::string output = *initial->output;

    struct Step {
        std::string command;
        Change told;
    };
    // Each command goes to a workspace not shown before, so each brings a focus change. "mail" has
    // no number; "3:web" gives 3 and keeps its whole name.
    const std::vector<Step> steps = {
        {"workspace 2", shown(2, "2", output)},
        {"workspace mail", shown(std::nullopt, "mail", output)},
        {"workspace 3:web", shown(3, "3:web", output)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        const auto ran = orvel::testing::run_on_display(display, {"i3-msg", step.command});
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const auto told = read_until(**source, 1);
        ASSERT_FALSE(told.lost) << told.lost->report();
        ASSERT_FALSE(told.changes.empty());
        EXPECT_EQ(told.changes.front(), step.told);
    }
}

// Workspace 4 isn't visible at first and is left out; the focused 1 follows mail, whose num of -1
// becomes an absent number. The focus event for 7 sits between the two subscription replies, so
// the source must keep it while it still waits for the second. The output event names no output
// and is told as a change with an empty name.
TEST_F(I3SourceTest, FramesItsRequestsAndTellsTheVisibleWorkspacesFocusedLast) {
    EnvOverride named("SWAYSOCK", socket_path());
    const std::string workspaces = R"([{"num":1,"name":"1","visible":true,"focused":true,"output":"LEFT"},)"
                                   R"({"num":4,"name":"4","visible":false,"focused":false,"output":"LEFT"},)"
                                   R"({"num":-1,"name":"mail","visible":true,"focused":false,"output":"RIGHT"}])";
    FakeWindowManager peer(socket_path(),
                           framed(1, workspaces) + framed(2, R"({"success":true})") + focus_event(7, "7", "RIGHT") +
                               framed(2, R"({"success":true})"),
                           framed(kOutputEvent, R"({"change":"unspecified"})") + focus_event(4, "4", "LEFT"));
    auto source = I3Source::connect();
    ASSERT_TRUE(source) << source.error().report();
    EXPECT_EQ((*source)->name(), "sway");
    EXPECT_EQ(peer.requests(), FakeWindowManager::expected_requests());
    auto first = (*source)->read();
    ASSERT_TRUE(first) << first.error().report();
    std::vector<Change> changes = *first;
    // The first read() may hand over any part of the five changes, so only the rest is waited for:
    // after two, 5 - 2 = 3.
    const auto told = read_until(**source, 5 - changes.size());
    changes.insert(changes.end(), told.changes.begin(), told.changes.end());
    // The event that came between the subscriptions' replies follows the
    // workspaces visible.
    EXPECT_EQ(changes,
              (std::vector<Change>{shown(std::nullopt, "mail", "RIGHT"), shown(1, "1", "LEFT"), shown(7, "7", "RIGHT"),
                                   OutputChanged{"", OutputChanged::Action::Changed}, shown(4, "4", "LEFT")}));
}

TEST_F(I3SourceTest, WhatIsNoMessageOfTheProtocolLosesTheLinkAfterWhatCameBefore) {
    EnvOverride named("I3SOCK", socket_path());
    std::string oversized = "i3-ipc";
    // 64 << 20 is 67108864, above the limit of 4194304. No payload follows, so the header alone
    // must be enough to give up; a source that waited for the body would hang.
    const std::uint32_t huge = 64U << 20;
    const std::uint32_t type = kWorkspaceEvent;
    oversized.append(reinterpret_cast<const char*>(&huge), 4).append(reinterpret_cast<const char*>(&type), 4);
    struct Case {
        std::string name;
        std::string sent;
        std::string lost;
    };
    // The first has a full 14-byte header with one wrong letter, so the magic fails and not the
    // size. The third is framed rightly and fails only as JSON. The last sends nothing more, which
    // also tells the fake to hang up.
    const std::vector<Case> cases = {
        {"no magic", "x3-ipc" + std::string(8, '\0'), "i3 sent something that is no IPC message"},
        {"too long", oversized, "i3 sent a message of 67108864 bytes, more than 4194304"},
        {"broken JSON", framed(kWorkspaceEvent, R"({"change":"focus",)"), "Failed to parse i3 message"},
        {"hung up", "", "Connection closed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove(socket_path());
        FakeWindowManager peer(socket_path(), handshake_replies(), focus_event(2, "2", "LEFT") + test.sent,
                               test.sent.empty());
        auto source = I3Source::connect();
        ASSERT_TRUE(source) << source.error().report();
        const auto told = read_until(**source, 2);
        EXPECT_EQ(told.changes, std::vector<Change>{shown(2, "2", "LEFT")});
        ASSERT_TRUE(told.lost);
        EXPECT_EQ(told.lost->message(), test.lost);
    }
}

TEST_F(I3SourceTest, ConnectSaysWhyThereIsNothingToFollow) {
    {
        EnvOverride no_display("DISPLAY", std::nullopt);
        auto missing = I3Source::connect();
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "i3 or sway not found, their workspaces not followed");
    }
    EnvOverride named("SWAYSOCK", socket_path());
    {
        // An old sway has no output events, and is followed all the same.
        FakeWindowManager peer(socket_path(), handshake_replies("[]", R"({"success":true})", R"({"success":false})"),
                               focus_event(2, "2", "LEFT"));
        auto source = I3Source::connect();
        ASSERT_TRUE(source) << source.error().report();
        EXPECT_EQ(read_until(**source, 1).changes, std::vector<Change>{shown(2, "2", "LEFT")});
    }
    std::filesystem::remove(socket_path());
    // A refused workspace subscription is fatal, while the refused output one above was not:
    // without workspace events there is nothing to follow. The refusal's payload must appear word
    // for word as the cause.
    FakeWindowManager peer(socket_path(), handshake_replies("[]", R"({"success":false})"), "");
    auto refused = I3Source::connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to follow sway at " + socket_path());
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{R"(Subscribe failed: {"success":false})"});
}

}  // namespace
}  // namespace orvel::workspaces
