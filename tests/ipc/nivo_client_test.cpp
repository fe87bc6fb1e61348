/*
 * Tests the client for the window manager in three steps: where it looks for the socket, how one
 * line of JSON becomes an event or an error, and how a live connection behaves. The parsing tests
 * are tables that call NivoEvent::parse directly. The connection tests run on a fixture that
 * points XDG_RUNTIME_DIR at a temporary directory, where a scripted NivoPeer has to listen before
 * the client connects and subscribes. Reads through next_event poll the client's descriptor first,
 * so they also check that the descriptor wakes when read_event has something to deliver.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ipc/nivo_client.hpp"
#include "ipc/socket_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/process.hpp"

namespace orvel::ipc {

// GoogleTest finds this overload by argument-dependent lookup when it prints a failed comparison,
// so it has to stay in the namespace of NivoEvent. Inside the unnamed namespace below, that lookup
// would pass it by.
void PrintTo(const NivoEvent& event, std::ostream* out) {
    std::visit(
        [out](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            // The chain ends in a plain else, so an alternative added to the variant later is
            // printed as Unknown{} without a compile error until it gets a branch of its own.
            if constexpr (std::is_same_v<Kind, NivoEvent::Workspace>) {
                *out << "Workspace{current=" << kind.current << ", previous=" << kind.previous << "}";
            } else if constexpr (std::is_same_v<Kind, NivoEvent::Monitor>) {
                *out << "Monitor{name=\"" << kind.name << "\", action=\"" << kind.action << "\"}";
            } else if constexpr (std::is_same_v<Kind, NivoEvent::Focus>) {
                *out << "Focus{window_id=" << kind.window_id << ", workspace=" << kind.workspace << "}";
            } else {
                *out << "Unknown{}";
            }
        },
        event.kind);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc_tests::EnvOverride;
using testing::NivoPeer;

// The current workspace comes first, as in the JSON of the tables: workspace(3, 2) means that 3 is
// current and 2 was before it.
NivoEvent workspace(std::uint64_t current, std::uint64_t previous) {
    return NivoEvent{NivoEvent::Workspace{current, previous}};
}
NivoEvent monitor(std::string name, std::string action) {
    return NivoEvent{NivoEvent::Monitor{std::move(name), std::move(action)}};
}
// Inside this function the parameter hides the workspace helper above, so the name means the
// number here.
NivoEvent focus(std::uint32_t window_id, std::uint64_t workspace) {
    return NivoEvent{NivoEvent::Focus{window_id, workspace}};
}
const NivoEvent kUnknown{NivoEvent::Unknown{}};

// A timeout of 0 makes poll report the present state without sleeping. A hang-up or an error on
// the descriptor counts as readable too, because poll returns the number of entries with any event
// set and not only POLLIN.
bool readable_now(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Waits on the descriptor as the daemon's loop does and hands back the first
// event or error that `read_event` produces.
Result<NivoEvent> next_event(NivoIpcClient& client, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so partial lines and wake-ups that yield no event use up the
    // same budget instead of starting it anew.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Rounding up keeps the last fraction of a millisecond from becoming 0: with 0.4 ms left,
        // poll sleeps for up to 1 ms, where truncation would give up early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("test: nothing arrived in time");
        pollfd entry{client.fd(), POLLIN, 0};
        // A timeout and an interrupted call both land here and go back to the deadline check,
        // which alone decides when to give up.
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        auto event = client.read_event();
        if (!event) return forward_error(event);
        // An empty optional means that no complete line has arrived yet, so the loop polls again.
        // The two dereferences peel off first the Result and then the optional.
        if (*event) return std::move(**event);
    }
}

// The fallback to /tmp covers an unset variable, an empty value, a relative path and a value that
// is not valid UTF-8: the byte e9 opens a three-byte sequence, and nothing follows it here.
TEST(NivoSocketPath, FollowsTheRuntimeDirectoryLikeTheControlSocket) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/run/user/1000", "/run/user/1000/nivo.sock"},
        {std::nullopt, "/tmp/nivo.sock"},
        {"", "/tmp/nivo.sock"},
        {"relative/dir", "/tmp/nivo.sock"},
        {"/run/caf\xe9", "/tmp/nivo.sock"},
    };
    for (const auto& [value, expected] : cases) {
        EnvOverride runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(NivoIpcClient::socket_path(), expected) << value.value_or("<unset>");
    }
}

// --- Decoding event lines ---------------------------------------------------

struct EventCase {
    // A view is enough because the rows are filled from string literals, which outlive the table.
    // A temporary std::string put here would dangle.
    std::string_view line;
    NivoEvent expected;
};

// A member that is missing or has the wrong type falls back to its own default and leaves the rest
// of the event alone: current 1, previous 0, name and action "unknown", window_id 0, workspace 1.
// A current of 2.5 gives 1, and so does 1e2, because the JSON library reads a number with a
// fraction or an exponent as floating point. 18446744073709551615 is the largest workspace that
// fits 64 bits; one more gives the default.
TEST(NivoEventParse, TakesEachFieldOnlyFromAValueOfItsType) {
    // Window ids are cut down where workspace numbers are not: 4294967297 is 2^32 + 1 and becomes
    // 1, while 18446744073709551615 has all its bits set and becomes 4294967295. A negative id is
    // replaced and not cut, so -5 gives 0.
    const std::vector<EventCase> cases = {
        // Workspace: non-negative integers only.
        {R"({"event":"workspace","data":{"current":3,"previous":2}})", workspace(3, 2)},
        {R"({"event":"workspace"})", workspace(1, 0)},
        {R"({"event":"workspace","data":null})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":0,"previous":0}})", workspace(0, 0)},
        {R"({"event":"workspace","data":{"current":-1,"previous":-2}})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":2.5,"previous":3.0}})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":1e2}})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":"3","previous":null}})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":true,"previous":[2]}})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":18446744073709551615}})", workspace(18446744073709551615u, 0)},
        {R"({"event":"workspace","data":{"current":18446744073709551616}})", workspace(1, 0)},
        {R"({"event":"workspace","data":[3,2]})", workspace(1, 0)},
        {R"({"event":"workspace","data":"current"})", workspace(1, 0)},
        {R"({"event":"workspace","data":{"current":5,"extra":{"deep":[1]}},"other":7})", workspace(5, 0)},
        // Monitor: text only from strings.
        {R"({"event":"monitor","data":{"name":"HDMI-1","action":"added"}})", monitor("HDMI-1", "added")},
        {R"({"event":"monitor"})", monitor("unknown", "unknown")},
        {R"({"event":"monitor","data":{"name":7,"action":null}})", monitor("unknown", "unknown")},
        {R"({"event":"monitor","data":{"name":"","action":"Removed"}})", monitor("", "Removed")},
        {R"({"event":"monitor","data":{"name":"DP-\u00e9"}})", monitor("DP-\xc3\xa9", "unknown")},
        // Focus: the low 32 bits of the window id.
        {R"({"event":"focus","data":{"window_id":4294967297,"workspace":4}})", focus(1, 4)},
        {R"({"event":"focus","data":{"window_id":4294967295}})", focus(4294967295u, 1)},
        {R"({"event":"focus","data":{"window_id":18446744073709551615}})", focus(4294967295u, 1)},
        {R"({"event":"focus","data":{"window_id":-5,"workspace":-1}})", focus(0, 1)},
        {R"({"event":"focus"})", focus(0, 1)},
        // The name is matched exactly.
        {R"({"event":"Workspace","data":{"current":3}})", kUnknown},
        {R"({"event":"MONITOR"})", kUnknown},
        {R"({"event":"focus "})", kUnknown},
        {R"({"event":""})", kUnknown},
        {R"({"event":"window_close","data":{"id":1}})", kUnknown},
        // Line framing and white space around the object.
        {"{\"event\":\"workspace\",\"data\":{\"current\":9}}\n", workspace(9, 0)},
        {" \t{\"event\":\"focus\"}\r\n", focus(0, 1)},
    };
    for (const auto& [line, expected] : cases) {
        auto event = NivoEvent::parse(line);
        // The text after the assertion is evaluated only when it fails, so error() is not called
        // on a result that holds an event.
        ASSERT_TRUE(event) << line << ": " << event.error().report();
        EXPECT_EQ(*event, expected) << line;
    }
}

// These lines are valid JSON and fail for their shape. The name of the event is the strict part,
// unlike the data in the test above: without a string there, no event results. A repeated
// top-level name is refused even for a member that means nothing to the parser, such as x.
TEST(NivoEventParse, RefusesLinesThatAreNoEventObject) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {R"({"data":{}})", "missing field \"event\""},
        {R"({"event":5})", "field \"event\" must be a string, found number"},
        {R"({"event":null})", "field \"event\" must be a string, found null"},
        {R"(["workspace",{"current":3}])", "expected an object, found array"},
        {R"("workspace")", "expected an object, found string"},
        {"42", "expected an object, found number"},
        {R"({"event":"workspace","event":"focus"})", "duplicate field \"event\""},
        {R"({"event":"workspace","data":{},"data":null})", "duplicate field \"data\""},
        {R"({"event":"workspace","x":1,"x":2})", "duplicate field \"x\""},
    };
    for (const auto& [line, cause] : cases) {
        auto event = NivoEvent::parse(line);
        ASSERT_FALSE(event) << line;
        EXPECT_EQ(event.error().message(), "Failed to parse nivo event: " + std::string(line));
        // The size is asserted before the first cause is read, since indexing an empty vector
        // would be undefined behaviour.
        ASSERT_EQ(event.error().causes().size(), 1u) << line;
        EXPECT_EQ(event.error().causes()[0], cause) << line;
    }
}

// Two objects on one line make one bad line and not two events. A line of white space trims to
// nothing, so its message ends right after the colon. For the causes only their presence is
// checked, not their wording.
TEST(NivoEventParse, ShowsTheTrimmedLineOfTextThatIsNoJson) {
    // The lines are std::string because one of them holds a NUL byte. Its length of 20 counts the
    // 17 bytes of the first object, the NUL and the two braces; built from the bare literal, the
    // string would end after 17.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage\n", "Failed to parse nivo event: garbage"},
        {"  \t\r\n", "Failed to parse nivo event: "},
        {"", "Failed to parse nivo event: "},
        {R"({"event":"workspace"} {"event":"focus"})",
         R"(Failed to parse nivo event: {"event":"workspace"} {"event":"focus"})"},
        {"{\"event\":\"workspace\"", R"(Failed to parse nivo event: {"event":"workspace")"},
        // Bytes that are no UTF-8 are refused, and shown as replacement
        // characters so the log line stays text.
        {"{\"event\":\"work\xff\"}", "Failed to parse nivo event: {\"event\":\"work\xef\xbf\xbd\"}"},
        {std::string("{\"event\":\"focus\"}\0{}", 20),
         "Failed to parse nivo event: " + std::string("{\"event\":\"focus\"}\0{}", 20)},
    };
    for (const auto& [line, message] : cases) {
        auto event = NivoEvent::parse(line);
        ASSERT_FALSE(event) << line;
        EXPECT_EQ(event.error().message(), message);
        EXPECT_FALSE(event.error().causes().empty()) << line;
    }

    // A long line is cut short in the message; the whole of it goes nowhere.
    std::string long_line(10000, 'x');
    auto event = NivoEvent::parse(long_line);
    ASSERT_FALSE(event);
    // The cut keeps 256 characters, and the ellipsis is added after them rather than counted among
    // them.
    EXPECT_EQ(event.error().message(), "Failed to parse nivo event: " + std::string(256, 'x') + "…");
}

// --- Talking to a window manager --------------------------------------------

class NivoClientTest : public ::testing::Test {
protected:
    // Only the path is built here. The test with the foreign listener has to create the directory
    // itself before it can use it.
    std::filesystem::path runtime_dir() const { return std::filesystem::path(dir_.path()) / "run"; }

    // Connected and subscribed, or a test failure.
    std::optional<NivoIpcClient> subscribed(NivoLimits limits = {}) {
        // The ASSERT macros return without a value, so they cannot be used in a function that has
        // a result. ADD_FAILURE records the error instead, and the empty optional lets the caller
        // stop at its own ASSERT_TRUE.
        auto client = NivoIpcClient::connect(limits);
        if (!client) {
            ADD_FAILURE() << client.error().report();
            return std::nullopt;
        }
        if (auto done = client->subscribe({"workspace", "monitor"}); !done) {
            ADD_FAILURE() << done.error().report();
            return std::nullopt;
        }
        return std::move(*client);
    }

    // Members are built in the order of their declaration, and the initializer of runtime_ reads
    // dir_ through runtime_dir(), so dir_ has to come first. Destruction runs the other way round,
    // so the override ends before the directory it points into.
    orvel::testing::TempDir dir_;
    EnvOverride runtime_{"XDG_RUNTIME_DIR", runtime_dir().string()};
};

// Both failures carry the same message with the path, and only the cause tells them apart: ENOENT
// when there is no socket file, ECONNREFUSED when the file exists but nobody listens on it.
TEST_F(NivoClientTest, ConnectReportsAMissingOrDeadWindowManager) {
    const std::filesystem::path socket = runtime_dir() / "nivo.sock";
    {
        // Nothing there at all.
        auto client = NivoIpcClient::connect();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), "Failed to connect to nivo at " + socket.string());
        EXPECT_EQ(client.error().causes(), std::vector<std::string>{errno_text(ENOENT)});
    }
    {
        // A window manager that died and left its socket file behind.
        NivoPeer peer(runtime_dir());
        peer.stop(/*keep_socket_file=*/true);
        auto client = NivoIpcClient::connect();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), "Failed to connect to nivo at " + socket.string());
        EXPECT_EQ(client.error().causes(), std::vector<std::string>{errno_text(ECONNREFUSED)});
    }
}

// connect has to look at who listens, not only at whether somebody does. The test runs as root, so
// the user 0 in the expected cause is the test's own user.
TEST_F(NivoClientTest, ConnectRefusesAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::filesystem::create_directories(runtime_dir());
    // A path lookup needs search permission on each directory along the way, so opening only the
    // inner one could still keep another user out.
    for (const auto& dir : {runtime_dir(), std::filesystem::path(dir_.path())})
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::filesystem::path socket = runtime_dir() / "nivo.sock";
    ipc_tests::ForeignListener squatter(socket);
    auto client = NivoIpcClient::connect();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "Failed to connect to nivo at " + socket.string());
    EXPECT_EQ(client.error().causes(),
              std::vector<std::string>{
                  fmt::format("the socket's listener belongs to user 65534 (PID {}), not to user 0", squatter.pid())});
}

// The comparison with the peer's constant fixes the request byte for byte. The check at the end
// covers the time after it: taking an event must not send anything back, not even an
// acknowledgement.
TEST_F(NivoClientTest, SubscribesWithExactlyTheExpectedBytesAndNeverWritesAgain) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);
    EXPECT_EQ(peer.subscription_lines(), std::vector<std::string>{std::string(NivoPeer::kSubscription)});

    ASSERT_TRUE(peer.send_workspace(2, 1));
    auto event = next_event(*client);
    ASSERT_TRUE(event) << event.error().report();
    EXPECT_EQ(*event, workspace(2, 1));
    EXPECT_EQ(peer.received_after_subscription(), "");
}

// In the expected text args comes before command, and the quote inside the second name arrives
// escaped, so names pass through JSON encoding and are not pasted in as they are.
TEST_F(NivoClientTest, SubscriptionRequestListsTheEventsAsked) {
    NivoPeer peer(runtime_dir());
    auto client = NivoIpcClient::connect();
    ASSERT_TRUE(client) << client.error().report();
    // The peer answers anything but the daemon's own subscription with a
    // failure; what matters here is the encoding it received.
    auto done = client->subscribe({"focus", "wor\"k"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Subscribe failed: unexpected subscription");
    EXPECT_EQ(peer.subscription_lines(),
              std::vector<std::string>{"{\"args\":{\"events\":[\"focus\",\"wor\\\"k\"]},\"command\":\"subscribe\"}\n"});
}

// The first line is taken as the reply whatever it holds, and only the boolean true in success
// counts as success. Other valid JSON, such as an array or an early event, gives "Subscribe
// failed" without causes, followed by the error member if that is a string and by "Unknown error"
// if not. Text that is no JSON, and a hang-up before any line, give the parse failure with a
// cause.
TEST_F(NivoClientTest, SubscribeFollowsTheReplyRules) {
    struct Case {
        std::string name;
        NivoPeer::Reply reply;
        std::optional<std::string> error;  // none: the subscription succeeds
        // Compared with whether the error has causes at all, so a failing row that leaves this out
        // demands an error without any.
        bool has_cause = false;
    };
    const std::string kParseFailure = "Failed to parse subscribe response";
    const std::vector<Case> cases = {
        {"success", NivoPeer::Reply::success(), std::nullopt},
        {"success with an error text",
         NivoPeer::Reply::raw(R"({"error":"ignored","success":true})"
                              "\n"),
         std::nullopt},
        {"success, last line unterminated", NivoPeer::Reply::raw(R"({"success":true})"), std::nullopt},
        {"failure with reason", NivoPeer::Reply::failure("busy"), "Subscribe failed: busy"},
        {"failure without reason", NivoPeer::Reply::failure(), "Subscribe failed: Unknown error"},
        {"success as a string",
         NivoPeer::Reply::raw(R"({"success":"true"})"
                              "\n"),
         "Subscribe failed: Unknown error"},
        {"success as a number",
         NivoPeer::Reply::raw(R"({"success":1})"
                              "\n"),
         "Subscribe failed: Unknown error"},
        {"reason not a string",
         NivoPeer::Reply::raw(R"({"success":false,"error":7})"
                              "\n"),
         "Subscribe failed: Unknown error"},
        {"an array", NivoPeer::Reply::raw("[true]\n"), "Subscribe failed: Unknown error"},
        {"an event before the reply",
         NivoPeer::Reply::raw(R"({"event":"workspace","data":{"current":2}})"
                              "\n"
                              R"({"success":true})"
                              "\n"),
         "Subscribe failed: Unknown error"},
        {"garbage", NivoPeer::Reply::raw("not json\n"), kParseFailure, true},
        {"truncated object", NivoPeer::Reply::raw("{\"success\":true\n"), kParseFailure, true},
        {"empty line", NivoPeer::Reply::raw("\n"), kParseFailure, true},
        {"hang-up before the reply", NivoPeer::Reply::hang_up(), kParseFailure, true},
    };
    // One peer serves all the cases, so its subscription count keeps growing and is read anew
    // before each connection.
    NivoPeer peer(runtime_dir());
    for (const auto& [name, reply, error, has_cause] : cases) {
        peer.set_reply(reply);
        const std::size_t subscriptions_before = peer.subscription_count();
        auto client = NivoIpcClient::connect();
        ASSERT_TRUE(client) << name << ": " << client.error().report();
        // The unterminated reply is only complete once the peer hangs up.
        if (name == "success, last line unterminated") {
            // subscribe blocks the test's own thread until the reply is complete, so the hang-up
            // has to come from a second one. That thread waits for the count to pass the value
            // taken above, because closing any earlier could end the connection before the request
            // arrived.
            std::thread hang_up([&] {
                if (peer.wait_for_subscriptions(subscriptions_before + 1)) peer.close_client();
            });
            auto done = client->subscribe({"workspace", "monitor"});
            // The thread reads a variable of this round by reference, so it has to finish before
            // the round ends.
            hang_up.join();
            EXPECT_TRUE(done) << name << ": " << done.error().report();
            continue;
        }
        auto done = client->subscribe({"workspace", "monitor"});
        if (!error) {
            EXPECT_TRUE(done) << name << ": " << done.error().report();
            continue;
        }
        ASSERT_FALSE(done) << name;
        EXPECT_EQ(done.error().message(), *error) << name;
        EXPECT_EQ(!done.error().causes().empty(), has_cause) << name << ": " << done.error().report();
    }
}

// The reply and both events leave the peer as one block of bytes. If subscribe moved more than the
// reply into a buffer of its own, the socket could look empty and a poll would sleep on events
// that had already arrived.
TEST_F(NivoClientTest, EventsThatCameWithTheReplyAreKeptForReading) {
    NivoPeer peer(runtime_dir());
    peer.set_reply(
        NivoPeer::Reply::raw("{\"success\":true}\n"
                             R"({"event":"workspace","data":{"current":4,"previous":3}})"
                             "\n"
                             R"({"event":"monitor","data":{"name":"DUMMY1","action":"added"}})"
                             "\n"));
    auto client = subscribed();
    ASSERT_TRUE(client);
    // The daemon only reads when its poll says so; the events must show.
    EXPECT_TRUE(readable_now(client->fd()));
    auto first = next_event(*client);
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(*first, workspace(4, 3));
    auto second = next_event(*client);
    ASSERT_TRUE(second) << second.error().report();
    EXPECT_EQ(*second, monitor("DUMMY1", "added"));
}

// The short limit keeps the test quick, and the message repeats the configured value. The count of
// 1 shows that the request did reach the peer, so the time was spent waiting for the reply.
TEST_F(NivoClientTest, SubscribeGivesUpOnAPeerThatNeverAnswers) {
    NivoPeer peer(runtime_dir());
    peer.set_reply(NivoPeer::Reply::never());
    auto client = NivoIpcClient::connect(NivoLimits{.subscribe_timeout = 300ms});
    ASSERT_TRUE(client) << client.error().report();
    auto done = client->subscribe({"workspace", "monitor"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Timed out after 300ms waiting for the subscribe response");
    EXPECT_EQ(peer.subscription_count(), 1u);
}

// The limit on line length holds for the reply as well as for events. This reply is valid JSON of
// 125 bytes, 23 before the padding, 100 of padding and 2 after it, so with a limit of 64 only its
// length can make it fail.
TEST_F(NivoClientTest, SubscribeRefusesAnOverlongReply) {
    NivoPeer peer(runtime_dir());
    peer.set_reply(NivoPeer::Reply::raw("{\"success\":true,\"pad\":\"" + std::string(100, ' ') + "\"}\n"));
    auto client = NivoIpcClient::connect(NivoLimits{.max_line_bytes = 64});
    ASSERT_TRUE(client) << client.error().report();
    auto done = client->subscribe({"workspace", "monitor"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Failed to parse subscribe response");
    EXPECT_EQ(done.error().causes(), std::vector<std::string>{"line longer than 64 bytes"});
}

// --- Reading events ---------------------------------------------------------

TEST_F(NivoClientTest, ReportsTheEndOfTheConnection) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);
    // A last line without its line feed is still an event.
    ASSERT_TRUE(peer.send_raw(R"({"event":"focus","data":{"window_id":12}})"));
    peer.close_client();

    auto last = next_event(*client);
    ASSERT_TRUE(last) << last.error().report();
    EXPECT_EQ(*last, focus(12, 1));
    // The end of the connection is a lasting state, so it is asked for twice. next_event polls
    // before it reads, which means the descriptor must still wake a poll after the end. poll
    // ignores a descriptor of -1, and the test would then run into its own timeout message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto closed = next_event(*client);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), "Connection closed");
    }
}

// Each round opens a new client to the same peer, so no case depends on what a client does after a
// bad line. The last two lines are valid JSON of the wrong shape, yet their message has the same
// form as that for garbage.
TEST_F(NivoClientTest, ReportsLinesThatAreNoEvents) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage\n", "Failed to parse nivo event: garbage"},
        {"   \n", "Failed to parse nivo event: "},
        {"[{\"event\":\"workspace\"}]\n", "Failed to parse nivo event: [{\"event\":\"workspace\"}]"},
        {"{\"data\":{}}\n", "Failed to parse nivo event: {\"data\":{}}"},
    };
    NivoPeer peer(runtime_dir());
    for (const auto& [bytes, message] : cases) {
        auto client = subscribed();
        ASSERT_TRUE(client);
        ASSERT_TRUE(peer.send_raw(bytes));
        auto event = next_event(*client);
        ASSERT_FALSE(event) << bytes;
        EXPECT_EQ(event.error().message(), message);
    }
}

// The cuts fall inside a value and inside a member name, and the third piece completes the object.
// Even then there is no event, because a line ends only at its line feed or at the end of the
// connection.
TEST_F(NivoClientTest, TakesEventsSplitAcrossWritesWithoutSpinning) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);

    const std::vector<std::string> pieces = {R"({"event":"work)", R"(space","data":{"curr)", R"(ent":5}})", "\n"};
    // The bound stops one short of the last piece, the line feed, which is sent on its own below.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        ASSERT_TRUE(peer.send_raw(pieces[i]));
        pollfd entry{client->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 5000), 1);
        // read_event is called directly here, since next_event would answer an empty result by
        // polling on until its timeout.
        auto event = client->read_event();
        ASSERT_TRUE(event) << event.error().report();
        EXPECT_FALSE(*event) << "piece " << i;
        // The part was taken out of the socket, so the loop's poll sleeps
        // until more arrives instead of waking for it again and again.
        EXPECT_FALSE(readable_now(client->fd())) << "piece " << i;
    }
    ASSERT_TRUE(peer.send_raw(pieces.back()));
    auto event = next_event(*client);
    ASSERT_TRUE(event) << event.error().report();
    EXPECT_EQ(*event, workspace(5, 0));
}

// The lines not yet taken must keep the descriptor readable, because next_event polls before each
// read and would time out on events held only in memory. The unknown name in the middle still
// yields an event of its own and is not skipped.
TEST_F(NivoClientTest, TakesOneEventPerCallFromASingleWrite) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);
    ASSERT_TRUE(peer.send_raw(R"({"event":"workspace","data":{"current":2,"previous":1}})"
                              "\n"
                              R"({"event":"Focus"})"
                              "\n"
                              R"({"event":"monitor","data":{"name":"HDMI-1","action":"removed"}})"
                              "\n"));
    const std::vector<NivoEvent> expected = {workspace(2, 1), kUnknown, monitor("HDMI-1", "removed")};
    for (const auto& want : expected) {
        auto event = next_event(*client);
        ASSERT_TRUE(event) << event.error().report();
        EXPECT_EQ(*event, want);
    }
    EXPECT_FALSE(readable_now(client->fd()));
    // With nothing waiting, read_event returns an empty optional, which is neither an error nor
    // the end of the connection.
    auto nothing = client->read_event();
    ASSERT_TRUE(nothing) << nothing.error().report();
    EXPECT_FALSE(*nothing);
}

TEST_F(NivoClientTest, BoundsTheLineLengthAndDropsTheConnectionPastIt) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed(NivoLimits{.max_line_bytes = 64});
    ASSERT_TRUE(client);

    // 64 bytes before the line feed are still taken ...
    const std::string object = R"({"event":"workspace","data":{"current":6}})";
    std::string at_bound = object;
    // The object is 42 bytes long, so 22 spaces bring it to exactly 64. JSON allows white space
    // after a value, so the padding changes the length of the line and not the event.
    at_bound.append(64 - at_bound.size(), ' ');
    ASSERT_TRUE(peer.send_line(at_bound));
    auto taken = next_event(*client);
    ASSERT_TRUE(taken) << taken.error().report();
    EXPECT_EQ(*taken, workspace(6, 0));

    // ... 65 are not, and the window manager is hung up on.
    std::string past_bound = at_bound + " ";
    ASSERT_TRUE(peer.send_line(past_bound));
    auto refused = next_event(*client);
    ASSERT_FALSE(refused);
    // The start of the line is trimmed before it is shown, so the padding is gone. The ellipsis
    // marks the cut even though the text is far shorter than 256 characters.
    EXPECT_EQ(refused.error().message(), "Failed to parse nivo event: " + object + "…");
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"line longer than 64 bytes"});
    EXPECT_TRUE(peer.wait_for_disconnect());
    // The bad line is reported once. After that the client counts as closed, although it was the
    // client and not the peer that hung up.
    auto closed = next_event(*client);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Connection closed");
}

// 4 << 20 is 4194304 bytes, four times the default limit of 1048576. The client has to refuse on
// length alone, without waiting for a line feed that never comes.
TEST_F(NivoClientTest, AnEndlessLineIsCutOffAtTheDefaultBound) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);

    // 4 MiB without a line feed; the sender blocks until the client has
    // either read it all or hung up.
    std::thread sender([&] { peer.send_raw(std::string(std::size_t{4} << 20, 'x')); });
    auto refused = next_event(*client, 30s);
    // The join comes before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    sender.join();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to parse nivo event: " + std::string(256, 'x') + "…");
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"line longer than 1048576 bytes"});
    EXPECT_TRUE(peer.wait_for_disconnect());
}

// Each line has 55 bytes, so 20000 of them make 1100000 bytes even without line feeds, more than
// the default limit of 1048576. The limit therefore has to start over with each line; counted over
// the whole connection, it would end this run early.
TEST_F(NivoClientTest, KeepsUpWithAFlood) {
    NivoPeer peer(runtime_dir());
    auto client = subscribed();
    ASSERT_TRUE(client);

    constexpr std::size_t kEvents = 20000;
    const std::string line = R"({"event":"workspace","data":{"current":3,"previous":2}})";
    // The flood needs a thread of its own, because a socket buffers only so much and the writes
    // can block until the loop below reads.
    std::thread sender([&] { EXPECT_TRUE(peer.flood(line, kEvents)); });
    std::size_t received = 0;
    while (received < kEvents) {
        auto event = next_event(*client);
        // An error leaves the loop and not the test, so the join below is still reached.
        if (!event) {
            ADD_FAILURE() << "after " << received << " events: " << event.error().report();
            break;
        }
        ASSERT_EQ(*event, workspace(3, 2));
        ++received;
    }
    sender.join();
    EXPECT_EQ(received, kEvents);
}

// The client that lost its connection is not used again: it reports the end, and a new one is
// built for the restarted peer. In between, connect has to fail, which shows that the peer was
// really gone.
TEST_F(NivoClientTest, AWindowManagerThatComesBackCanBeSubscribedToAgain) {
    NivoPeer peer(runtime_dir());
    auto first = subscribed();
    ASSERT_TRUE(first);

    peer.stop();
    auto lost = next_event(*first);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "Connection closed");
    EXPECT_FALSE(NivoIpcClient::connect());

    peer.start();
    auto second = subscribed();
    ASSERT_TRUE(second);
    // The peer's count carries on across stop and start, so 2 stands for one subscription from
    // each client.
    EXPECT_TRUE(peer.wait_for_subscriptions(2));
    // send_monitor takes the action before the name, the reverse of the monitor helper, so the
    // arguments here and in the expectation below are crossed.
    ASSERT_TRUE(peer.send_monitor("changed", "DUMMY0"));
    auto event = next_event(*second);
    ASSERT_TRUE(event) << event.error().report();
    EXPECT_EQ(*event, monitor("DUMMY0", "changed"));
}

}  // namespace
}  // namespace orvel::ipc
