/*
 * Checks the daemon's event subscriptions by holding a connection open on its socket, causing
 * changes over other connections, and reading the events back as lines of JSON. The raw socket
 * tests read a subscriber's success reply before they cause the change it should hear of, so the
 * event cannot come too early. Events are taken strictly in order, so an unwanted one shows up as
 * a mismatch in the next check instead of needing a wait for silence. The last test goes through
 * `orvel watch`, where no reply is visible, and counts subscriptions in the daemon's log instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/socket_lines.hpp"
#include "util/fd.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The bare success reply without its line end. next_line gives lines without the newline, while
// raw_request keeps it, so comparisons with the latter append "\n".
constexpr const char* kOk = "{\"success\":true}";

// Subscriptions the daemon took, as its log tells.
std::size_t count_subscribed(const DaemonSession& session) {
    // One copy of the log is searched, so the count belongs to a single moment; callers poll this
    // function to see it grow.
    const std::string log = session.log();
    std::size_t count = 0;
    for (auto at = log.find("A client subscribed to"); at != std::string::npos;
         at = log.find("A client subscribed to", at + 1))
        ++count;
    return count;
}

// Builds one request line for the socket. The source goes through a JSON dump, which quotes and
// escapes it, but `extra` is pasted in as it is and so has to bring its own leading comma, as in
// ,"animate":true.
std::string set_line(const std::string& source, const std::string& extra = "") {
    return "{\"command\":\"set\",\"source\":" + nlohmann::json(source).dump() + extra + "}\n";
}

// All 200 sets are answered before the reading subscriber takes its first event, so the events
// have to wait for it without loss or reordering. The idle one leaves even its reply unread, and
// must hold up neither the sets nor the other subscriber.
TEST(DaemonSubscribe, AReadingSubscriberGetsEveryChangeInOrderBesideOneThatNeverReads) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::vector<std::string> pictures{session.home().file("red.png"), session.home().file("green.png"),
                                            session.home().file("blue.png")};
    write_solid_png(pictures[0], 8, 8, kRed);
    write_solid_png(pictures[1], 8, 8, kGreen);
    write_solid_png(pictures[2], 8, 8, kBlue);

    SocketLines reading(session.socket_path());
    SocketLines idle(session.socket_path());
    reading.send(subscribe_line({"wallpaper"}));
    idle.send(subscribe_line({}));
    ASSERT_EQ(reading.next_line(), kOk);

    constexpr int kSets = 200;
    // Each request waits for its reply before the next goes out, so the order of events is fixed:
    // red, green, blue, then red again at set 3.
    for (int set = 0; set < kSets; ++set)
        ASSERT_EQ(session.raw_request(set_line(pictures[set % 3])), std::string(kOk) + "\n") << "set " << set;
    for (int set = 0; set < kSets; ++set) {
        const auto event = reading.next_event();
        // Whole JSON objects are compared, so a missing or an additional key fails too, while the
        // order of keys does not matter.
        ASSERT_EQ(event, (nlohmann::json{{"event", "wallpaper"},
                                         {"file", pictures[set % 3]},
                                         {"mode", "fill"},
                                         {"output", nullptr},
                                         {"source", pictures[set % 3]}}))
            << "change " << set;
    }
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);  // the last set's, 199 % 3
    // The daemon still answers a new client although the idle connection has never been read.
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
}

// Takes one connection from two event kinds to one and then to none, and ends a second one by
// simply closing it.
TEST(DaemonSubscribe, UnsubscribeNarrowsAndEmptyingOrClosingEnds) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string picture = session.home().file("green.png");
    write_solid_png(picture, 8, 8, kGreen);

    SocketLines subscriber(session.socket_path());
    subscriber.send(subscribe_line({"wallpaper", "reload"}));
    ASSERT_EQ(subscriber.next_line(), kOk);
    // Index 1 is right behind the opening brace, so success has to be the first key, whatever else
    // the reply carries. A failed search gives npos and fails the check as well.
    ASSERT_EQ(session.raw_request("{\"command\":\"reload\"}\n").find("\"success\":true"), 1u);
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "reload"}}));

    subscriber.send("{\"command\":\"unsubscribe\",\"events\":[\"reload\"]}\n");
    EXPECT_EQ(subscriber.next_line(), kOk);
    // The reload goes before the set on purpose: were it still delivered, it would be the next
    // event in line and the wallpaper check would fail.
    ASSERT_EQ(session.raw_request("{\"command\":\"reload\"}\n").find("\"success\":true"), 1u);
    ASSERT_EQ(session.raw_request(set_line(picture)), std::string(kOk) + "\n");
    EXPECT_EQ(subscriber.next_event()["event"], "wallpaper");  // no reload before it

    // Narrowed to nothing, the reply is the connection's last line.
    subscriber.send("{\"command\":\"unsubscribe\",\"events\":[\"wallpaper\"]}\n");
    EXPECT_EQ(subscriber.next_line(), kOk);
    EXPECT_EQ(subscriber.next_line(), std::nullopt);

    {
        // The scope ends this client without an unsubscribe, so the daemon has to notice the
        // closed connection by itself; the log line waited for below tells that it did.
        SocketLines closing(session.socket_path());
        closing.send(subscribe_line({}));
        ASSERT_EQ(closing.next_line(), kOk);
    }
    EXPECT_TRUE(session.wait_for_log("A subscriber closed its connection"));
    EXPECT_EQ(session.raw_request("{\"command\":\"pause\"}\n"), std::string(kOk) + "\n");
}

TEST(DaemonSubscribe, BadRequestsAreRefusedClearly) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string unknown =
        "Unknown event kind 'colours' (expected one of: wallpaper, workspace, slideshow, animation, outputs, reload)";
    // dump() puts the message in double quotes and escapes it for JSON; the single quotes around
    // colours need no escape and stay as they are.
    const std::string refused = "{\"success\":false,\"error\":" + nlohmann::json(unknown).dump() + "}";
    // A known kind beside an unknown one does not get a partial subscription: the whole request is
    // refused, and the reply names the unknown kind.
    EXPECT_EQ(session.raw_request(subscribe_line({"wallpaper", "colours"})), refused + "\n");
    EXPECT_EQ(session.raw_request("{\"command\":\"unsubscribe\",\"events\":[]}\n"),
              "{\"success\":false,\"error\":\"Not subscribed: unsubscribe narrows a subscription on its own "
              "connection\"}\n");

    SocketLines subscriber(session.socket_path());
    subscriber.send(subscribe_line({"reload"}));
    ASSERT_EQ(subscriber.next_line(), kOk);
    // Requests that an already subscribed connection has to refuse, each with its exact reply. The
    // requests carry their newline; the replies do not, because next_line drops it.
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"{\"command\":\"status\"}\n",
         "{\"success\":false,\"error\":\"A subscribed connection takes only subscribe and unsubscribe, not "
         "status\"}"},
        {subscribe_line({"colours"}), refused},
        {"not json\n", "{\"success\":false,\"error\":\"Failed to parse command\"}"},
    };
    for (const auto& c : cases) {
        subscriber.send(c.request);
        EXPECT_EQ(subscriber.next_line(), c.reply) << c.request;
    }
    // Still subscribed after every refusal.
    ASSERT_EQ(session.raw_request("{\"command\":\"reload\"}\n").find("\"success\":true"), 1u);
    // That the reload is the very next line also shows that each refusal sent one line and no
    // more.
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "reload"}}));
}

// The order is fixed throughout: started, wallpaper, held, resumed, ended, and last the wallpaper
// event of the still that replaced the animation.
TEST(DaemonSubscribe, AnAnimationIsToldFromStartThroughHoldToItsEnd) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    const std::string still = session.home().file("blue.png");
    write_solid_png(still, 8, 8, kBlue);

    SocketLines subscriber(session.socket_path());
    subscriber.send(subscribe_line({"animation", "wallpaper"}));
    ASSERT_EQ(subscriber.next_line(), kOk);
    ASSERT_EQ(session.raw_request(set_line(gif, ",\"animate\":true")), std::string(kOk) + "\n");
    const nlohmann::json outputs = nlohmann::json::array({"screen"});
    // `reason` is a JSON value and not a string, so that nullptr turns into null; of the four
    // states told here, held alone has a reason.
    auto animation = [&](const char* state, nlohmann::json reason, const std::string& source) {
        return nlohmann::json{
            {"event", "animation"}, {"outputs", outputs}, {"reason", reason}, {"source", source}, {"state", state}};
    };
    EXPECT_EQ(subscriber.next_event(), animation("started", nullptr, gif));
    EXPECT_EQ(subscriber.next_event(),
              (nlohmann::json{
                  {"event", "wallpaper"}, {"file", gif}, {"mode", "fill"}, {"output", nullptr}, {"source", gif}}));
    ASSERT_EQ(session.raw_request("{\"command\":\"pause\"}\n"), std::string(kOk) + "\n");
    EXPECT_EQ(subscriber.next_event(), animation("held", "paused", gif));
    ASSERT_EQ(session.raw_request("{\"command\":\"resume\"}\n"), std::string(kOk) + "\n");
    EXPECT_EQ(subscriber.next_event(), animation("resumed", nullptr, gif));
    ASSERT_EQ(session.raw_request(set_line(still)), std::string(kOk) + "\n");
    EXPECT_EQ(subscriber.next_event(), animation("ended", nullptr, gif));
    EXPECT_EQ(subscriber.next_event()["source"], still);
}

TEST(DaemonSubscribe, APictureThatFadesInIsToldOnceItsTransitionHasEnded) {
    DaemonSession session;
    session.write_config("[transition]\nkind = \"fade\"\nduration = \"1s\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string red = session.home().file("red.png");
    const std::string green = session.home().file("green.png");
    write_solid_png(red, 8, 8, kRed);
    write_solid_png(green, 8, 8, kGreen);
    SocketLines subscriber(session.socket_path());
    subscriber.send(subscribe_line({"wallpaper"}));
    ASSERT_EQ(subscriber.next_line(), kOk);
    ASSERT_EQ(session.raw_request(set_line(red)), std::string(kOk) + "\n");
    ASSERT_EQ(subscriber.next_event()["source"], red);
    ASSERT_EQ(root_pixel(session.x_client(), 4, 4), kRed);

    ASSERT_EQ(session.raw_request(set_line(green)), std::string(kOk) + "\n");
    EXPECT_EQ(subscriber.next_event()["source"], green);
    // Read at once after the event. Had the event been sent when the 1 s fade began, this would
    // catch a blend of red and green instead of exact green.
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);
}

TEST(DaemonSubscribe, WorkspaceSwitchesAndSlideshowStepsAreTold) {
    DaemonSession session;
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // A workspace sent before the daemon listens to the peer would reach nobody, and the event
    // below would not come.
    ASSERT_TRUE(peer.wait_for_subscriber());

    SocketLines subscriber(session.socket_path());
    subscriber.send(subscribe_line({"workspace", "slideshow"}));
    ASSERT_EQ(subscriber.next_line(), kOk);
    peer.send_workspace(4, 1);
    EXPECT_EQ(subscriber.next_event(),
              (nlohmann::json{{"event", "workspace"}, {"name", nullptr}, {"number", 4}, {"output", nullptr}}));

    ASSERT_EQ(session.raw_request(set_line(folder)), std::string(kOk) + "\n");
    ASSERT_EQ(session.raw_request("{\"command\":\"next\"}\n"), std::string(kOk) + "\n");
    // The folder starts on a.png, so one next lands on b.png, position 2 of 2. The subscription
    // leaves wallpaper out, so neither picture change puts an event of that kind in between.
    EXPECT_EQ(subscriber.next_event(), (nlohmann::json{{"event", "slideshow"},
                                                       {"count", 2},
                                                       {"image", folder + "/b.png"},
                                                       {"output", nullptr},
                                                       {"position", 2},
                                                       {"source", folder}}));
}

// `orvel watch ARGUMENTS` in the background, its output and then its exit
// status in `output`, its process id in `pid_file` once it runs.
ChildProcess start_watch(DaemonSession& session, const std::string& output, const std::string& pid_file,
                         const std::vector<std::string>& arguments) {
    // The shell gets the binary as $0 and the arguments as $@, so none of them needs quoting;
    // pid_file alone is pasted into the script and must not contain a single quote. $! is the
    // watch process itself, so a signal sent to it leaves the shell alive to wait and print the
    // exit status.
    std::vector<std::string> argv{
        "sh", "-c", "\"$0\" watch \"$@\" & echo $! > '" + pid_file + "'; wait $!; echo \"exit $?\"", orvel_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = ChildProcess::spawn(argv, session.environment(), output);
    // gtest's ASSERT macros need a function that returns void, and this one returns the child, so
    // a failed spawn is thrown and fails the test that way.
    if (!child) throw std::runtime_error(child.error().report());
    return std::move(*child);
}

TEST(DaemonSubscribe, OrvelWatchPrintsEachEventUntilItIsStopped) {
    DaemonSession session;
    EXPECT_NE(session.orvel({"watch"}).err.find("Daemon not running. Start with: orvel daemon"), std::string::npos);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string picture = session.home().file("red.png");
    write_solid_png(picture, 8, 8, kRed);

    const std::string readable = session.home().file("readable.out");
    const std::string json = session.home().file("json.out");
    // Each watch asks for a kind the other does not, so although both changes below happen once,
    // each output should hold one line.
    ChildProcess readable_watch = start_watch(session, readable, session.home().file("readable.pid"), {"wallpaper"});
    ChildProcess json_watch = start_watch(session, json, session.home().file("json.pid"), {"--json", "reload"});
    // Both have subscribed once the daemon counts them; until then an event
    // could come before them.
    ASSERT_TRUE(wait_until([&] { return count_subscribed(session) >= 2; }, 20s)) << session.log();

    // The mode is named so that the readable line has to carry this picture's own mode; without it
    // the other tests get fill.
    ASSERT_EQ(session.orvel({"set", picture, "--mode", "center"}).status, 0);
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return std::filesystem::exists(readable) &&
                   read_file(readable) == "wallpaper screen center " + picture + "\n";
        },
        20s))
        << read_file(readable);
    EXPECT_TRUE(wait_until(
        [&] { return std::filesystem::exists(json) && read_file(json) == "{\"event\":\"reload\"}\n"; }, 20s));

    // The signal goes to the watch processes through the ids their shells wrote down, not to the
    // shells.
    for (const char* pid_file : {"readable.pid", "json.pid"})
        ASSERT_EQ(::kill(std::stoi(read_file(session.home().file(pid_file))), SIGTERM), 0);
    // Exit 0 means watch took the signal and ended by itself; had SIGTERM killed it, the shell
    // would report 143, which is 128 + 15.
    EXPECT_TRUE(wait_until([&] { return read_file(readable).ends_with("exit 0\n"); }, 20s)) << read_file(readable);
    EXPECT_TRUE(wait_until([&] { return read_file(json).ends_with("exit 0\n"); }, 20s)) << read_file(json);
}

}  // namespace
}  // namespace orvel::testing
