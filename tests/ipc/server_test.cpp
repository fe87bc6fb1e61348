/*
 * Exercises the control socket server with real Unix socket clients: where it binds, what it
 * answers, and how it ends connections that send too much, too slowly or nothing. Tests bind a
 * server under the fixture's private runtime directory, and many hand it to a ServingThread, which
 * steps it and runs the handler while the test body plays the client. That thread ends once the
 * given number of connections has an outcome and no reply is pending, so the count must fit the
 * test. Join it before reading outcomes or handled commands, and declare it after the server,
 * which it uses until joined.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "ipc/socket_fixture.hpp"
#include "util/log.hpp"

namespace orvel::ipc {
namespace {

using namespace std::chrono_literals;
using ipc_tests::EnvOverride;
using ipc_tests::raw_connect;
using ipc_tests::raw_read_all;
using ipc_tests::raw_send;
using ipc_tests::ServingThread;
using nlohmann::json;

Response answer_ok(const Command&) { return Response::ok(); }

TEST(SocketPath, FollowsTheRuntimeDirectoryOrFallsBackToAPrivateOneInTmp) {
    const std::string private_tmp = "/tmp/orvel-" + std::to_string(::geteuid()) + "/orvel.sock";
    // Unset, empty, relative and non-UTF-8 values (a lone 0xE9 byte is not valid UTF-8) must all
    // end in the fallback, whose name carries the effective uid so that users do not share a
    // directory.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/run/user/1000", "/run/user/1000/orvel.sock"},
        {std::nullopt, private_tmp},
        {"", private_tmp},
        {"relative/dir", private_tmp},
        {"/run/caf\xe9", private_tmp},
    };
    for (const auto& [value, expected] : cases) {
        // Lives for one iteration, so the previous value is back before the next case is set.
        EnvOverride runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(socket_path(), expected) << value.value_or("<unset>");
        // Client and server have to compute the same path, or they would miss each other.
        EXPECT_EQ(IpcServer::socket_path(), expected);
    }
}

using ServerTest = ipc_tests::RuntimeDirTest;

TEST_F(ServerTest, BindCreatesTheDirectoryAndAnOwnerOnlySocketItRemovesOnDestruction) {
    {
        auto server = IpcServer::bind();
        ASSERT_TRUE(server) << server.error().report();
        EXPECT_EQ(server->path(), socket());
        // lstat does not follow symbolic links, so a link pointing at a socket would not pass for
        // one.
        struct stat info {};
        ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
        // special bit fails the check too.
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // Moving the server hands the file over; the moved-from one must not
        // take it away.
        IpcServer moved = std::move(*server);
        // Overwriting the expected destroys the moved-from server while the new owner is still
        // alive, which is the moment the file could wrongly vanish.
        server = std::unexpected(Error("gone"));
        EXPECT_TRUE(std::filesystem::exists(socket()));
    }
    // The new owner died with the block and took the socket file along, while the directory made
    // by bind stays.
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_TRUE(std::filesystem::is_directory(runtime_dir()));
}

TEST_F(ServerTest, BindReplacesALeftoverFile) {
    const std::vector<std::string> leftovers = {"stale socket", "regular file"};
    // The server of one round is destroyed at the end of the loop body and removes its socket, so
    // the next leftover is placed on a free path.
    for (const auto& leftover : leftovers) {
        if (leftover == "stale socket")
            ipc_tests::make_stale_socket(socket());
        else
            orvel::testing::write_file(socket().string(), "junk");

        auto server = IpcServer::bind();
        ASSERT_TRUE(server) << leftover << ": " << server.error().report();
        ServingThread serving(*server, answer_ok);
        // A full exchange shows that the path leads to the new listener, which the mere existence
        // of a file would not.
        auto reply = send_command_blocking(commands::Status{});
        ASSERT_TRUE(reply) << leftover << ": " << reply.error().report();
        EXPECT_EQ(*reply, Response::ok()) << leftover;
    }
}

TEST_F(ServerTest, BindFailsWhenTheLeftoverCannotBeRemoved) {
    // Makes the socket path itself a directory with an entry in it, which a plain remove refuses
    // to delete.
    std::filesystem::create_directories(socket() / "inside");
    auto server = IpcServer::bind();
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "Failed to remove stale socket file " + socket().string());
}

TEST_F(ServerTest, BindFailsWithThePathWhenTheAddressCannotHoldIt) {
    // sun_path holds 108 bytes on Linux, so a 120-byte component overflows it, yet stays under the
    // usual 255-byte limit for a file name. The directory can be created and it is the bind that
    // fails.
    auto long_dir = runtime_dir() / std::string(120, 'd');
    EnvOverride runtime("XDG_RUNTIME_DIR", long_dir.string());
    auto server = IpcServer::bind();
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "Failed to bind to " + (long_dir / "orvel.sock").string());
}

TEST_F(ServerTest, AdvanceReturnsAtOnceWhenNothingHappened) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    // Called without polling first, so advance itself must not block when no client is there.
    EXPECT_TRUE(server->advance(std::chrono::steady_clock::now()).empty());
    // With no connection there is nothing to time out, and a caller's loop can wait without a
    // limit.
    EXPECT_FALSE(server->next_deadline());
}

TEST_F(ServerTest, CarriesCommandsAndRepliesBothWays) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    const Command set = commands::Set{"/srv/walls", config::ScaleMode::Tile, "DP-1", 300, true, false, 24};
    const Response data = Response::ok_with(json{{"paused", false}, {"monitors", json::array({"DP-1"})}});
    // The handler runs on the serving thread and reads data by reference, so data has to be
    // declared before the thread object. The count of 3 covers status, set and pause.
    ServingThread serving(
        *server,
        [&](const Command& command) {
            if (std::holds_alternative<commands::Status>(command)) return data;
            if (std::holds_alternative<commands::Set>(command)) return Response::err("No active playlist");
            return Response::ok();
        },
        3);

    auto status = send_command_blocking(commands::Status{});
    ASSERT_TRUE(status) << status.error().report();
    EXPECT_EQ(*status, data);
    // A failure reply is the daemon's answer, not an error of the call.
    auto refused = send_command(set);
    ASSERT_TRUE(refused) << refused.error().report();
    EXPECT_EQ(*refused, Response::err("No active playlist"));
    auto paused = send_command_blocking(commands::Pause{});
    ASSERT_TRUE(paused);
    EXPECT_EQ(*paused, Response::ok());

    serving.join();
    ASSERT_EQ(serving.handled().size(), 3u);
    // Index 1 is certain because each call waits for its reply before the next one starts.
    EXPECT_EQ(serving.handled()[1], set);
    // For a handled command the outcome is the result of sending its reply, so the refused set
    // counts as a success here.
    for (const auto& outcome : serving.outcomes()) EXPECT_TRUE(outcome) << outcome.error().report();
}

TEST_F(ServerTest, AnswersARequestWhoseWriterClosedBeforeTheLineFeed) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok);
    auto stream = raw_connect(socket());
    ASSERT_TRUE(raw_send(stream.get(), R"({"command":"pause"})"));
    ::shutdown(stream.get(), SHUT_WR);
    // Shutting down the write side ends the request but leaves the reply readable. The read
    // returns at end of stream, so the server must also close after replying.
    EXPECT_EQ(raw_read_all(stream.get()), "{\"success\":true}\n");
    serving.join();
    ASSERT_EQ(serving.handled().size(), 1u);
    EXPECT_EQ(serving.handled()[0], Command(commands::Pause{}));
}

TEST_F(ServerTest, AnswersOnlyTheFirstOfTwoRequests) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok);
    auto stream = raw_connect(socket());
    // Both lines go out in one send, so the second may already be in the server's buffer when the
    // first is answered. It must be neither handled nor replied to.
    ASSERT_TRUE(raw_send(stream.get(), "{\"command\":\"pause\"}\n{\"command\":\"resume\"}\n"));
    EXPECT_EQ(raw_read_all(stream.get()), "{\"success\":true}\n");
    serving.join();
    ASSERT_EQ(serving.handled().size(), 1u);
    EXPECT_EQ(serving.handled()[0], Command(commands::Pause{}));
}

TEST_F(ServerTest, LeavesUndecodableRequestsUnanswered) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    // The explicit length 4 keeps the leading NUL, at which a plain literal would be cut to
    // nothing. The last request is a valid command followed by a second JSON value, so trailing
    // content must spoil the whole line.
    const std::vector<std::string> requests = {"garbage\n", "\n", std::string("\0\xff\xfe\n", 4),
                                               "{\"command\":\"set\"}\n", "{\"command\":\"pause\"} {}"};
    ServingThread serving(*server, answer_ok, static_cast<int>(requests.size()));
    for (const auto& request : requests) {
        auto stream = raw_connect(socket());
        ASSERT_TRUE(raw_send(stream.get(), request));
        ::shutdown(stream.get(), SHUT_WR);
        // An empty read means the connection was closed without even an error reply, unlike the
        // length and time limits, which do send one.
        EXPECT_EQ(raw_read_all(stream.get()), "") << request;
    }
    serving.join();
    EXPECT_TRUE(serving.handled().empty());
    ASSERT_EQ(serving.outcomes().size(), requests.size());
    for (const auto& outcome : serving.outcomes()) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), "Failed to parse command");
        // The message is the same for all five requests, so the parser's detail has to survive
        // among the causes.
        EXPECT_FALSE(outcome.error().causes().empty());
    }
}

TEST_F(ServerTest, LogsAConnectionClosedWithoutAByteAtDebugOnly) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    // Verbose lets debug lines through, and no colour keeps the level names free of escape codes
    // for the search below.
    log::init(/*verbose=*/true, /*color=*/false);
    ::testing::internal::CaptureStdout();
    { auto stream = raw_connect(socket()); }
    // The client connected and closed while waiting in the listen backlog. Stepping the server on
    // this thread keeps all its logging between the start and end of the capture.
    auto arrival = ipc_tests::next_arrival(*server);
    std::string logged = ::testing::internal::GetCapturedStdout();
    // Capture and verbosity are undone before the first ASSERT, which would return early and leave
    // them on for later tests.
    log::init(/*verbose=*/false, /*color=*/false);

    ASSERT_TRUE(arrival);
    ASSERT_TRUE(*arrival) << arrival->error().report();
    // Three layers are unwrapped here: the arrival came in time, it holds no error, and its inner
    // optional is empty because there was no request.
    EXPECT_FALSE(arrival->value());
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find(" DEBUG "), std::string::npos) << line;
}

// Even when the socket file's mode lets another user connect (root is never
// stopped by it), the connection is dropped before a byte is read.
TEST_F(ServerTest, DropsAConnectionFromAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Runs before bind, because the other user must be able to pass through each directory from
    // the temporary one down to the socket.
    share_runtime_dir();
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    // Connecting needs write permission on the socket file. Opening the mode leaves the peer's
    // identity as the one ground for refusal.
    std::filesystem::permissions(socket(), std::filesystem::perms::all);
    log::init(/*verbose=*/false, /*color=*/false);
    ::testing::internal::CaptureStdout();
    // The default count of one connection is meant for the test's own command. The foreign
    // connection must produce no arrival, or the thread would stop before serving that command.
    ServingThread serving(*server, answer_ok);
    const std::string foreign = ipc_tests::exchange_as_nobody(socket(), "{\"command\":\"pause\"}\n");
    auto own = send_command_blocking(commands::Status{});
    // Joined before the capture is fetched, so no server log line can come too late to be seen.
    serving.join();
    const std::string logged = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(foreign, "");
    ASSERT_TRUE(own) << own.error().report();
    EXPECT_EQ(serving.handled(), std::vector<Command>{commands::Status{}});
    EXPECT_NE(logged.find(" WARN "), std::string::npos) << logged;
    EXPECT_NE(logged.find("Dropped a connection from another user (uid 65534, pid "), std::string::npos) << logged;
}

// The request bound, in bytes, at its edge: a shortened limit shows the edge
// exactly, the default one is met by a real oversized request below.
TEST_F(ServerTest, BoundsTheRequestLineLength) {
    // This text is 30 bytes long, so with 10 added the limit is 40. A source of 10 bytes fills it
    // exactly and one of 11 makes 41.
    const std::string base = R"({"command":"list","source":""})";
    ConnectionLimits limits{.max_request_bytes = base.size() + 10};
    auto server = IpcServer::bind(limits);
    ASSERT_TRUE(server);
    struct Case {
        std::size_t source_bytes;
        std::string ending;
        std::string reply;
    };
    // The same lengths are tried with and without a line feed, which shows that the line feed
    // itself does not count towards the limit.
    const std::vector<Case> cases = {
        {10, "\n", "{\"success\":true}\n"},
        {10, "", "{\"success\":true}\n"},
        {11, "\n", "{\"success\":false,\"error\":\"Request longer than 40 bytes\"}\n"},
        {11, "", "{\"success\":false,\"error\":\"Request longer than 40 bytes\"}\n"},
    };
    // Ties the computed limit to the 40 written out in the expected replies, should the base
    // request ever change.
    ASSERT_EQ(limits.max_request_bytes, 40u);
    ServingThread serving(*server, answer_ok, static_cast<int>(cases.size()));
    for (const auto& [source_bytes, ending, reply] : cases) {
        auto stream = raw_connect(socket());
        std::string request = R"({"command":"list","source":")" + std::string(source_bytes, 's') + "\"}" + ending;
        ASSERT_TRUE(raw_send(stream.get(), request));
        ::shutdown(stream.get(), SHUT_WR);
        EXPECT_EQ(raw_read_all(stream.get()), reply) << request;
    }
    serving.join();
    // Four connections end, but the two oversized requests must not reach the handler.
    EXPECT_EQ(serving.handled().size(), 2u);
}

TEST_F(ServerTest, RepliesToAnEndlessRequestAndCarriesOn) {
    auto server = IpcServer::bind();
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok, 2);

    // Three megabytes with no line feed in sight: the client is still
    // writing when the daemon gives up, and must still read the answer.
    auto huge = send_command_blocking(commands::List{std::string(3 << 20, 's')});
    ASSERT_TRUE(huge) << huge.error().report();
    // The default limit is 1 << 20 = 1048576 bytes, and the source alone is three times that.
    EXPECT_EQ(*huge, Response::err("Request longer than 1048576 bytes"));

    auto next = send_command_blocking(commands::Status{});
    ASSERT_TRUE(next) << next.error().report();
    EXPECT_EQ(*next, Response::ok());

    serving.join();
    ASSERT_EQ(serving.outcomes().size(), 2u);
    // One event seen from two sides: the client gets a failure reply, while the server's caller
    // gets an error as the outcome.
    ASSERT_FALSE(serving.outcomes()[0]);
    EXPECT_EQ(serving.outcomes()[0].error().message(), "Request longer than 1048576 bytes");
}

TEST_F(ServerTest, CutsOffAStalledClientAndCarriesOn) {
    auto server = IpcServer::bind(ConnectionLimits{.request_timeout = 200ms});
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok, 2);

    auto stalled = raw_connect(socket());
    // The write side stays open, so neither a line feed nor an end of stream can finish this
    // request and the timeout has to.
    ASSERT_TRUE(raw_send(stalled.get(), R"({"command":)"));
    EXPECT_EQ(raw_read_all(stalled.get()),
              "{\"success\":false,\"error\":\"Timed out after 200ms waiting for the request\"}\n");

    auto next = send_command_blocking(commands::Status{});
    ASSERT_TRUE(next) << next.error().report();
    EXPECT_EQ(*next, Response::ok());

    serving.join();
    ASSERT_FALSE(serving.outcomes().at(0));
    EXPECT_EQ(serving.outcomes()[0].error().message(), "Timed out after 200ms waiting for the request");
}

// The bound is on the whole request, not on each wait: a client that keeps
// sending a byte now and then never stalls, yet never finishes either.
TEST_F(ServerTest, CutsOffATricklingClient) {
    auto server = IpcServer::bind(ConnectionLimits{.request_timeout = 300ms});
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok);

    auto stream = raw_connect(socket());
    // Whitespace may precede a request, so every byte is a valid start. The
    // trickle would last four seconds; the daemon must hang up long before.
    bool cut_off = false;
    // cut_off can be a plain bool because this thread alone touches it until the join below.
    std::thread trickle([&] {
        for (int i = 0; i < 200 && !cut_off; ++i) {
            // MSG_NOSIGNAL in raw_send turns a write to a closed peer into a false return instead
            // of a SIGPIPE that would kill the test process.
            cut_off = !raw_send(stream.get(), " ");
            std::this_thread::sleep_for(20ms);
        }
    });
    serving.join();
    // Must come before any ASSERT: an early return would destroy a joinable std::thread, which
    // terminates the program.
    trickle.join();
    EXPECT_TRUE(cut_off);

    ASSERT_EQ(serving.outcomes().size(), 1u);
    ASSERT_FALSE(serving.outcomes()[0]);
    EXPECT_EQ(serving.outcomes()[0].error().message(), "Timed out after 300ms waiting for the request");
}

TEST_F(ServerTest, AssemblesARequestSentInPieces) {
    auto server = IpcServer::bind(ConnectionLimits{.request_timeout = 5s});
    ASSERT_TRUE(server);
    ServingThread serving(*server, answer_ok);
    auto stream = raw_connect(socket());
    for (std::string_view piece : {R"({"comm)", R"(and":"tog)", "gle\"}\n"}) {
        ASSERT_TRUE(raw_send(stream.get(), piece));
        // The pause gives the server time to read each piece on its own. Three pauses make 90ms,
        // far below the 5s limit.
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(raw_read_all(stream.get()), "{\"success\":true}\n");
    serving.join();
    ASSERT_EQ(serving.handled().size(), 1u);
    EXPECT_EQ(serving.handled()[0], Command(commands::Toggle{}));
}

// Far more than a socket buffer holds, so the reply must wait on its reader.
Response huge_status(const Command& command) {
    // 8 << 20 is 8388608 characters, before the JSON around them.
    if (std::holds_alternative<commands::Status>(command)) return Response::ok_with(std::string(8 << 20, 'x'));
    return Response::ok();
}

TEST_F(ServerTest, AnswersOthersWhileAReplyWaitsForItsReader) {
    // Long enough that the unread reply is not given up while the second client is being served.
    auto server = IpcServer::bind(ConnectionLimits{.reply_timeout = 20s});
    ASSERT_TRUE(server);
    ServingThread serving(*server, huge_status, 2);
    auto slow = raw_connect(socket());
    ASSERT_TRUE(raw_send(slow.get(), "{\"command\":\"status\"}\n"));
    // Answered while the first reply is still far from written...
    auto next = send_command_blocking(commands::Pause{});
    ASSERT_TRUE(next) << next.error().report();
    EXPECT_EQ(*next, Response::ok());
    // ...which then arrives whole once its reader reads.
    const std::string reply = raw_read_all(slow.get());
    // The added byte is the line feed that ends a reply on the wire and is not part of the encoded
    // response.
    EXPECT_EQ(reply.size(), encode_response(huge_status(commands::Status{})).size() + 1);
    EXPECT_TRUE(reply.ends_with("\"}\n"));
    // The thread also waits for pending replies, so joining before the big one was read would
    // stall until the reply timeout.
    serving.join();
}

TEST_F(ServerTest, GivesUpOnAClientThatNeverReadsItsReply) {
    auto server = IpcServer::bind(ConnectionLimits{.reply_timeout = 200ms});
    ASSERT_TRUE(server);
    ServingThread serving(*server, huge_status);
    auto stream = raw_connect(socket());
    ASSERT_TRUE(raw_send(stream.get(), "{\"command\":\"status\"}\n"));
    // Ends once the reply has been given up.
    serving.join();
    const std::string cut = raw_read_all(stream.get());
    // What had already reached the socket buffer can still be read after the server closes. A size
    // below 8 MiB and no final line feed mark the reply as cut short.
    EXPECT_LT(cut.size(), std::size_t{8} << 20);
    EXPECT_FALSE(cut.ends_with('\n'));
}

// A client that sends nothing, and one that sends half a line, hold up only
// themselves: the next client is answered while both wait, and each gets its
// time-out reply once its own time is up.
TEST_F(ServerTest, AnswersOthersWhileClientsSendNothingOrHalfALine) {
    auto server = IpcServer::bind(ConnectionLimits{.request_timeout = 3s});
    ASSERT_TRUE(server);
    // The three are the status call, which ends first, and the two waiting clients, which end by
    // timeout.
    ServingThread serving(*server, answer_ok, 3);
    auto silent = raw_connect(socket());
    auto halting = raw_connect(socket());
    ASSERT_TRUE(raw_send(halting.get(), R"({"command":)"));

    auto next = send_command_blocking(commands::Status{});
    ASSERT_TRUE(next) << next.error().report();
    EXPECT_EQ(*next, Response::ok());
    for (int fd : {silent.get(), halting.get()}) {
        // A zero timeout makes poll only look. A result of 0 means neither a reply nor a hang-up
        // has reached this client yet.
        pollfd entry{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 0), 0) << "answered before its time was up";
    }

    // The timeout replies are short enough to fit in the socket buffers, so the server can finish
    // them before anyone reads.
    serving.join();
    for (int fd : {silent.get(), halting.get()})
        EXPECT_EQ(raw_read_all(fd), "{\"success\":false,\"error\":\"Timed out after 3s waiting for the request\"}\n");
}

// Past the bound on connections still sending, the oldest makes room.
TEST_F(ServerTest, DropsTheOldestOfTooManyHalfReadConnections) {
    auto server = IpcServer::bind(ConnectionLimits{.request_timeout = 2s, .max_waiting = 2});
    ASSERT_TRUE(server);
    std::vector<util::UniqueFd> idle;
    std::vector<Arrival> arrivals;
    // Steps the server on the test's own thread, so reading_count can be checked between steps.
    // The condition is evaluated once more at the end, so running out of the 10 seconds returns
    // false.
    const auto step_until = [&](const auto& done) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < until)
            for (auto& arrival : ipc_tests::step(*server)) arrivals.push_back(std::move(arrival));
        return done();
    };
    // One at a time, so that which is oldest is certain.
    for (std::size_t kept = 1; kept <= 2; ++kept) {
        idle.push_back(raw_connect(socket()));
        // Waits until this connection has been taken in before opening the next, which fixes the
        // order of age.
        ASSERT_TRUE(step_until([&] { return server->reading_count() == kept; }));
    }
    idle.push_back(raw_connect(socket()));
    // The third connection exceeds max_waiting = 2, and the eviction surfaces as an arrival
    // holding an error.
    ASSERT_TRUE(step_until([&] { return !arrivals.empty(); }));
    ASSERT_EQ(arrivals.size(), 1u);
    const Arrival& dropped = arrivals.front();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "Dropped to make room for newer connections");
    // Still two: the newcomer took the place of the first.
    EXPECT_EQ(server->reading_count(), 2u);
    EXPECT_EQ(raw_read_all(idle[0].get()),
              "{\"success\":false,\"error\":\"Dropped to make room for newer connections\"}\n");

    // The two kept are still heard.
    ServingThread serving(*server, answer_ok, 2);
    // Starts at 1 because idle[0] was dropped. These two connections still have their 2s request
    // limit running, so they must send before it ends.
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_TRUE(raw_send(idle[i].get(), "{\"command\":\"pause\"}\n"));
        EXPECT_EQ(raw_read_all(idle[i].get()), "{\"success\":true}\n");
    }
    serving.join();
}

}  // namespace
}  // namespace orvel::ipc
