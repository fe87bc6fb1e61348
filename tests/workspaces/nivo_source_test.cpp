/*
 * Tests the source that follows nivo, with NivoPeer playing the window manager in a temporary
 * runtime directory. The peer must exist before connected() runs, since the source subscribes
 * while it connects; the test then sends events through the peer and compares what read_until
 * gathers. A workspace change carries just a number here, with neither name nor output. Two tests
 * also capture standard output around the connection, because its outcome is logged.
 */
#include "workspaces/nivo_source.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "ipc/socket_fixture.hpp"
#include "support/nivo_peer.hpp"
#include "support/process.hpp"
#include "support/source_reader.hpp"
#include "util/log.hpp"

namespace orvel::workspaces {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::NivoPeer;
using testing::read_until;
using testing::Told;
using Action = OutputChanged::Action;

Change shown(std::uint64_t number) { return WorkspaceShown{display::Workspace{number, std::nullopt}, std::nullopt}; }
Change output(std::string name, Action action) { return OutputChanged{std::move(name), action}; }

class NivoSourceTest : public ::testing::Test {
protected:
    std::filesystem::path runtime_dir() const { return std::filesystem::path(dir_.path()) / "run"; }

    // Null after a recorded failure, so tests assert the pointer before using it.
    static std::unique_ptr<NivoSource> connected() {
        auto source = NivoSource::connect();
        if (!source) {
            ADD_FAILURE() << source.error().report();
            return nullptr;
        }
        return std::move(*source);
    }

    // Comes before runtime_, whose initialiser calls runtime_dir() and so needs this folder's
    // path.
    orvel::testing::TempDir dir_;
    ipc_tests::EnvOverride runtime_{"XDG_RUNTIME_DIR", runtime_dir().string()};
};

TEST_F(NivoSourceTest, ConnectSaysWhyThereIsNoWindowManagerToFollow) {
    log::init(/*verbose=*/true, /*color=*/false);
    ::testing::internal::CaptureStdout();
    // Tried before the peer exists, so nothing is there to answer; the second try meets a peer
    // that refuses.
    auto missing = NivoSource::connect();
    NivoPeer peer(runtime_dir());
    peer.set_reply(NivoPeer::Reply::failure("busy"));
    auto refused = NivoSource::connect();
    const std::string logged = ::testing::internal::GetCapturedStdout();
    // The captured output is taken and logging set back before the first ASSERT, which could leave
    // the test early.
    log::init(/*verbose=*/false, /*color=*/false);

    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "nivo not running, workspace integration disabled");
    EXPECT_FALSE(missing.error().causes().empty());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to subscribe to nivo events");
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"Subscribe failed: busy"});
    EXPECT_NE(logged.find("nivo not running, workspace integration disabled\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Failed to subscribe to nivo events\n"), std::string::npos) << logged;
}

TEST_F(NivoSourceTest, SubscribesToWorkspaceAndMonitorEvents) {
    NivoPeer peer(runtime_dir());
    log::init(/*verbose=*/false, /*color=*/false);
    ::testing::internal::CaptureStdout();
    auto source = connected();
    const std::string logged = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(source);
    EXPECT_EQ(source->name(), "nivo");
    EXPECT_GE(source->fd(), 0);
    EXPECT_EQ(peer.subscription_lines(), std::vector<std::string>{std::string(NivoPeer::kSubscription)});
    EXPECT_NE(logged.find("Connected to nivo IPC (subscribed to workspace, monitor events)\n"), std::string::npos)
        << logged;
}

TEST_F(NivoSourceTest, TellsWorkspacesAndOutputsAndNothingElse) {
    NivoPeer peer(runtime_dir());
    auto source = connected();
    ASSERT_TRUE(source);
    // Eight messages go out and five changes are expected: the focus, the "exploded" action and
    // the window event tell nothing. The last message is a workspace, so a change wrongly told for
    // one of those three would show within the five read.
    ASSERT_TRUE(peer.send_workspace(3, 2));
    ASSERT_TRUE(peer.send_focus(77, 3));
    ASSERT_TRUE(peer.send_monitor("added", "HDMI-1"));
    ASSERT_TRUE(peer.send_monitor("exploded", "HDMI-1"));
    ASSERT_TRUE(peer.send_line(R"({"event":"window","data":{}})"));
    ASSERT_TRUE(peer.send_monitor("changed", "DP-2"));
    ASSERT_TRUE(peer.send_monitor("removed", "HDMI-1"));
    ASSERT_TRUE(peer.send_workspace(1, 3));

    const std::vector<Change> expected = {shown(3), output("HDMI-1", Action::Added), output("DP-2", Action::Changed),
                                          output("HDMI-1", Action::Removed), shown(1)};
    const Told told = read_until(*source, expected.size());
    ASSERT_FALSE(told.lost) << told.lost->report();
    EXPECT_EQ(told.changes, expected);
}

// What came before the end still counts, and the end is told once the
// events before it are handed over.
TEST_F(NivoSourceTest, ReportsTheLostLinkAfterTheEventsBeforeIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Connection closed"},
        {"not an event\n", "Failed to parse nivo event: not an event"},
    };
    for (const auto& [last_words, error] : cases) {
        NivoPeer peer(runtime_dir());
        auto source = connected();
        ASSERT_TRUE(source);
        // One write, so the workspace and the end usually arrive together.
        ASSERT_TRUE(peer.send_raw("{\"event\":\"workspace\",\"data\":{\"current\":4}}\n" + last_words));
        // The client is closed in both cases, yet after "not an event" the parse error must be
        // told: the first cause of the loss wins.
        peer.close_client();

        // Asking for two when one comes makes the reading run on to the loss.
        const Told told = read_until(*source, 2);
        EXPECT_EQ(told.changes, std::vector<Change>{shown(4)}) << error;
        ASSERT_TRUE(told.lost) << error;
        EXPECT_EQ(told.lost->message(), error);
        // Once lost, it stays lost.
        auto again = source->read();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), error);
    }
}

TEST_F(NivoSourceTest, TakesAFloodInBoundedReads) {
    NivoPeer peer(runtime_dir());
    auto source = connected();
    ASSERT_TRUE(source);
    constexpr std::size_t kEvents = 1000;
    // The events may pile up faster than they are read, yet each read() hands over at most
    // kMostEventsPerRead, so one call stays bounded. Nothing may be dropped for it: all 1000 must
    // arrive.
    ASSERT_TRUE(peer.flood(R"({"event":"workspace","data":{"current":2}})", kEvents));

    const Told told = read_until(*source, kEvents);
    ASSERT_FALSE(told.lost) << told.lost->report();
    EXPECT_EQ(told.changes, std::vector<Change>(kEvents, shown(2)));
    for (std::size_t size : told.batch_sizes) EXPECT_LE(size, NivoSource::kMostEventsPerRead);
}

}  // namespace
}  // namespace orvel::workspaces
