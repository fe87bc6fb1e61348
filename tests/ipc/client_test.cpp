/*
 * Drives the blocking command client and the daemon probe against a real IpcServer bound in the
 * fixture's runtime directory. Since the client blocks until it has a reply, the daemon side runs
 * answer_verbatim on a second thread, with the server bound before either side starts so that the
 * connection has somewhere to go. The probe tests need no thread, as the waiting connection is
 * accepted afterwards.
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

using ipc_tests::raw_send;

using ClientTest = ipc_tests::RuntimeDirTest;

TEST_F(ClientTest, FailsToSendWithoutADaemon) {
    auto reply = send_command_blocking(commands::Status{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Failed to connect to daemon at " + socket().string());
    ASSERT_EQ(reply.error().causes().size(), 1u);
    EXPECT_EQ(reply.error().causes()[0], errno_text(ENOENT));
}

// A daemon that answers with whatever it likes: reads the request as the real
// one does, then writes `reply` verbatim and hangs up.
void answer_verbatim(IpcServer& server, const std::string& reply) {
    auto client = ipc_tests::accept_one(server);
    if (!client) return;
    auto request = client->read_command();
    EXPECT_TRUE(request && *request) << "the client's request did not decode";
    raw_send(client->fd(), reply);
}

TEST_F(ClientTest, ReadsOnlyTheFirstReplyLine) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    std::thread daemon(answer_verbatim, std::ref(*server), "{\"success\":true,\"data\":7}\n{\"success\":false}\n");
    auto reply = send_command_blocking(commands::Status{});
    // Joined before any ASSERT on the reply, because a failing one returns from the test and
    // destroying a joinable thread ends the process.
    daemon.join();
    ASSERT_TRUE(reply) << reply.error().report();
    // The second line says success is false, so this value can only come from the first.
    EXPECT_EQ(*reply, Response::ok_with(7));
}

TEST_F(ClientTest, ReportsRepliesThatDoNotDecode) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    // The first is a daemon that hangs up without a word.
    for (std::string reply : {"", "not json\n", "{\"success\":\"yes\"}\n", "{\"success\":true"}) {
        std::thread daemon(answer_verbatim, std::ref(*server), reply);
        auto response = send_command_blocking(commands::Reload{});
        daemon.join();
        ASSERT_FALSE(response) << "reply " << reply;
        EXPECT_EQ(response.error().message(), "Failed to parse response from daemon");
        EXPECT_FALSE(response.error().causes().empty());
    }
}

using DaemonProbeTest = ipc_tests::RuntimeDirTest;

TEST_F(DaemonProbeTest, AnswersFalseWhenThereIsNoSocket) {
    EXPECT_FALSE(is_daemon_running());
    // Asking must leave no trace: the probe may not create the runtime directory.
    EXPECT_FALSE(std::filesystem::exists(runtime_dir()));
}

TEST_F(DaemonProbeTest, RemovesASocketFileNobodyListensOn) {
    for (std::string leftover : {"stale socket", "regular file"}) {
        if (leftover == "stale socket") ipc_tests::make_stale_socket(socket());
        else orvel::testing::write_file(socket().string(), "junk");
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

    auto probe = ipc_tests::accept_one(*server);
    ASSERT_TRUE(probe);
    auto request = probe->read_command();
    ASSERT_TRUE(request) << request.error().report();
    // Read without error but without a command: the probe connected and sent nothing, and the
    // server must not take that for a failure.
    EXPECT_FALSE(request->has_value());
}

}  // namespace
}  // namespace orvel::ipc
