/*
 * Checks how the daemon follows the nivo window manager, whose side of the socket is played by a
 * NivoPeer. The peer is created before start_daemon(), so that the daemon finds it while starting.
 * A test waits for the subscription, then sends events or breaks the connection, and reads the
 * result from status, the root window's pixels or the log. Subscriptions are counted over the
 * peer's whole life, so a higher count is the proof of a reconnection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/nivo_peer.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

std::uint64_t current_workspace(DaemonSession& session) {
    const auto reply = nlohmann::json::parse(session.raw_request("{\"command\":\"status\"}\n"));
    return reply["data"]["workspace"].get<std::uint64_t>();
}

TEST(DaemonEvents, WorkspaceSwitchAppliesTheFirstMatchingEntry) {
    DaemonSession session;
    write_solid_png(session.home().file("green.png"), 8, 8, kGreen);
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    write_solid_png(session.home().file("blue.png"), 8, 8, kBlue);
    // Both entries claim workspace 2 with different colours, so the pixel tells which one was
    // used: green for the first, red for the second.
    session.write_config(
        "[[workspaces]]\nid = 2\nsource = \"~/green.png\"\n"
        "[[workspaces]]\nid = 2\nsource = \"~/red.png\"\n");
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(peer.wait_for_subscriber());
    EXPECT_EQ(peer.subscription_lines().at(0), std::string(NivoPeer::kSubscription));
    EXPECT_NE(session.log().find("Connected to nivo IPC (subscribed to workspace, monitor events)"), std::string::npos);

    ASSERT_EQ(session.orvel({"set", session.home().file("blue.png")}).status, 0);
    // The arguments are the new workspace and the one before it. Workspace 7 has no entry, so
    // status must move to 7 while the blue picture set by hand stays up.
    peer.send_workspace(7, 1);
    EXPECT_TRUE(wait_until([&] { return current_workspace(session) == 7; }, 5s));
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);

    peer.send_workspace(2, 7);
    EXPECT_TRUE(wait_until([&] { return root_pixel(session.x_client(), 4, 4) == kGreen; }, 5s)) << session.log();
    EXPECT_EQ(current_workspace(session), 2u);
    EXPECT_NE(session.log().find("Workspace changed: 7 -> 2"), std::string::npos);
}

TEST(DaemonEvents, LostWindowManagerIsReconnectedOnSchedule) {
    DaemonSession session;
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(peer.wait_for_subscriptions(1));

    peer.stop();
    EXPECT_TRUE(session.wait_for_log("nivo connection lost: Connection closed"));
    // Nobody listens for a while: the attempts come 1 s, then 2 s apart.
    EXPECT_TRUE(session.wait_for_log("nivo reconnection failed, next attempt in 2s", 5s)) << session.log();
    peer.start();
    // The second subscription is the reconnection. 10 s leaves ample room for the 2 s the log has
    // just announced.
    EXPECT_TRUE(peer.wait_for_subscriptions(2, 10s)) << session.log();
    EXPECT_TRUE(session.wait_for_log("Reconnected to nivo"));
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
}

TEST(DaemonEvents, SilentWindowManagerDoesNotHoldUpStartUp) {
    DaemonSession session;
    NivoPeer peer(session.runtime_dir());
    peer.set_reply(NivoPeer::Reply::never());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Looked up without waiting: the daemon must have given up on the silent peer by the time
    // start_daemon() returns.
    EXPECT_NE(session.log().find("Failed to subscribe to nivo events"), std::string::npos);
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
}

TEST(DaemonEvents, RefusedSubscriptionLeavesTheDaemonWithoutAClient) {
    DaemonSession session;
    NivoPeer peer(session.runtime_dir());
    peer.set_reply(NivoPeer::Reply::failure("not today"));
    ASSERT_TRUE(session.start_daemon()) << session.log();
    EXPECT_TRUE(session.wait_for_log("Failed to subscribe to nivo events"));
    // Only the peer's answer changes; the daemon is neither restarted nor signalled, so the
    // reconnection has to come from its own retries.
    peer.set_reply(NivoPeer::Reply::success());
    EXPECT_TRUE(session.wait_for_log("Reconnected to nivo", 10s)) << session.log();
}

TEST(DaemonEvents, BadLinesAndFloodsNeverStopTheDaemon) {
    DaemonSession session;
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(peer.wait_for_subscriptions(1));

    // A flood of well-formed events: control requests are still served.
    std::thread flood([&] { peer.flood(R"({"event":"focus","data":{"window_id":1}})", 20000); });
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
    flood.join();

    // Not JSON, JSON of the wrong shape, a line of 2 MiB (2 << 20 bytes), and an object that
    // repeats a key.
    const std::string bad_lines[] = {"garbage", "[1,2,3]", std::string(2 << 20, 'x'),
                                     R"({"event":"workspace","event":"monitor"})"};
    // Starts at 1 for the subscription made at start. Each bad line costs one connection, so the
    // four lines end at 5.
    std::size_t expected_subscriptions = 1;
    for (const auto& line : bad_lines) {
        peer.send_line(line);
        ++expected_subscriptions;
        // The daemon drops the connection and comes back on its timer.
        EXPECT_TRUE(peer.wait_for_subscriptions(expected_subscriptions, 20s)) << line.substr(0, 40) << session.log();
        EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
    }
    EXPECT_NE(session.log().find("nivo connection lost: Failed to parse nivo event: garbage"), std::string::npos);
}

TEST(DaemonEvents, MonitorEventsOnOneScreen) {
    DaemonSession session;
    NivoPeer peer(session.runtime_dir());
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_TRUE(peer.wait_for_subscriber());
    // Actions are matched by case: "Added" with a capital is reported as unknown, while "removed"
    // below is understood.
    peer.send_monitor("Added", "HDMI-1");
    EXPECT_TRUE(session.wait_for_log("Unknown monitor action: Added for HDMI-1"));
    peer.send_monitor("removed", "HDMI-1");
    EXPECT_TRUE(session.wait_for_log("Monitor removed: HDMI-1"));
    // "screen" is the name under which the daemon lists the test server's single monitor, so this
    // event concerns a monitor that exists, unlike HDMI-1.
    peer.send_monitor("changed", "screen");
    EXPECT_TRUE(session.wait_for_log("Monitor changed: screen - re-applying wallpapers"));
}

}  // namespace
}  // namespace orvel::testing
