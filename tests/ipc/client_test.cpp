/*
 * Tests the client side of the daemon socket: sending a command and probing for a live daemon.
 * Threads with raw listeners play daemons that answer oddly, stay silent or belong to another
 * user, and a real IpcServer is used once. Failures are checked as a message plus its causes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "ipc/socket_fixture.hpp"

namespace orvel::ipc {
namespace {

using namespace std::chrono_literals;
using ipc_tests::raw_send;

using ClientTest = ipc_tests::RuntimeDirTest;

// Nothing has created the socket file, so connecting fails with ENOENT, which becomes the single
// cause under the message.
TEST_F(ClientTest, FailsToSendWithoutADaemon) {
    auto reply = send_command_blocking(commands::Status{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to connect to daemon at " + socket().string());
    ASSERT_EQ(reply.error().causes().size(), 1u);
    EXPECT_EQ(reply.error().causes()[0], errno_text(ENOENT));
}

// A daemon that answers with whatever it likes: reads the request line, then
// writes `reply` verbatim and hangs up.
void answer_verbatim(ipc_tests::RawListener& listener, const std::string& reply) {
    auto stream = listener.accept();
    if (!stream) return;
    // The request is read before the reply and the hang-up: on Linux, closing a Unix socket with
    // unread data can give the peer a connection reset instead of a clean end.
    auto request = decode_command(ipc_tests::raw_read_line(stream.get()));
    EXPECT_TRUE(request) << "the client's request did not decode";
    raw_send(stream.get(), reply);
}

TEST_F(ClientTest, ReadsOnlyTheFirstReplyLine) {
    ipc_tests::RawListener listener(socket());
    // The listener exists before the thread starts, so the client can connect even before accept
    // is called. std::ref is needed because std::thread copies its arguments.
    std::thread daemon(answer_verbatim, std::ref(listener), "{\"success\":true,\"data\":7}\n{\"success\":false}\n");
    auto reply = send_command_blocking(commands::Status{});
    daemon.join();
    ASSERT_TRUE(reply) << reply.error().report();
    // The second line says success is false, so reading past the first line feed would show here.
    EXPECT_EQ(*reply, Response::ok_with(7));
}

TEST_F(ClientTest, ReportsRepliesThatDoNotDecode) {
    ipc_tests::RawListener listener(socket());
    // The first is a daemon that hangs up without a word.
    for (std::string reply : {"", "not json\n", "{\"success\":\"yes\"}\n", "{\"success\":true"}) {
        std::thread daemon(answer_verbatim, std::ref(listener), reply);
        auto response = send_command_blocking(commands::Reload{});
        daemon.join();
        // Silence, text that is not JSON, a success field of the wrong type and an object cut
        // short all give the same message; the cause carries the detail.
        ASSERT_FALSE(response) << "reply " << reply;
        EXPECT_EQ(response.error().message(), "Failed to parse response from daemon");
        EXPECT_FALSE(response.error().causes().empty());
    }
}

TEST_F(ClientTest, GivesUpOnADaemonThatNeverAnswers) {
    ipc_tests::RawListener silent(socket());
    // Declared outside the thread to keep the accepted connection open. If it closed when the
    // lambda ended, the client would see a hang-up rather than a timeout.
    util::UniqueFd held;
    std::thread daemon([&] { held = silent.accept(); });
    auto reply = send_command_blocking(commands::Status{}, 300ms);
    daemon.join();
    // Read after the join, since the thread writes it; it confirms that the client did connect.
    EXPECT_TRUE(held);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "No reply from daemon at " + socket().string());
    EXPECT_EQ(reply.error().causes(), std::vector<std::string>{"Timed out after 300ms waiting for the daemon's reply"});
}

TEST_F(ClientTest, RefusesADaemonSocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    share_runtime_dir();
    // The listener runs as user 65534 while the test runs as user 0. That mismatch alone makes the
    // client refuse, and the cause names both users and the listener's PID.
    ipc_tests::ForeignListener squatter(socket());
    auto reply = send_command_blocking(commands::List{"/home/me/walls?token=secret"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Refusing the daemon socket " + socket().string());
    EXPECT_EQ(reply.error().causes(),
              std::vector<std::string>{
                  fmt::format("the socket's listener belongs to user 65534 (PID {}), not to user 0", squatter.pid())});
}

using DaemonProbeTest = ipc_tests::RuntimeDirTest;

TEST_F(DaemonProbeTest, AnswersFalseWhenThereIsNoSocket) {
    EXPECT_FALSE(is_daemon_running());
    // Probing must not create the runtime directory as a side effect.
    EXPECT_FALSE(std::filesystem::exists(runtime_dir()));
}

TEST_F(DaemonProbeTest, RemovesASocketFileNobodyListensOn) {
    for (std::string leftover : {"stale socket", "regular file"}) {
        if (leftover == "stale socket")
            ipc_tests::make_stale_socket(socket());
        else
            orvel::testing::write_file(socket().string(), "junk");
        EXPECT_FALSE(is_daemon_running()) << leftover;
        // symlink_status looks at the path itself, so even a dangling link left there would count
        // as existing.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket()))) << leftover;
    }
}

TEST_F(DaemonProbeTest, FindsALiveServerWhichSeesAnEmptyConnection) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    EXPECT_TRUE(is_daemon_running());
    EXPECT_TRUE(std::filesystem::exists(socket()));

    // Three layers are checked in turn: something arrived, it arrived without an error, and it
    // holds no request, because the probe connects and leaves without sending.
    auto probe = ipc_tests::next_arrival(*server);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(*probe) << probe->error().report();
    EXPECT_FALSE(probe->value());
}

}  // namespace
}  // namespace orvel::ipc
