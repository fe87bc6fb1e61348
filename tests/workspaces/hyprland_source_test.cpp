/*
 * Tests the source that follows Hyprland's workspaces, with sockets opened by the test in a
 * temporary runtime directory in place of the compositor. The fixture points the environment
 * there, so a fake must be listening before connected() runs. The source connects, the fake
 * accepts, and then the test writes raw event lines and compares the changes that read_until
 * gathers. The request socket is optional: without it the source still connects, but knows no
 * monitor until an event names one.
 */
#include "workspaces/hyprland_source.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/socket_fixture.hpp"
#include "support/process.hpp"
#include "support/source_reader.hpp"
#include "util/fd.hpp"

namespace orvel::workspaces {
namespace {

using ipc_tests::EnvOverride;
using testing::read_until;
using Action = OutputChanged::Action;

// An absent number stands for a workspace without a usable one, such as id -98; an absent output
// means the whole screen.
Change shown(std::optional<std::uint64_t> number, std::string name, std::optional<std::string> output) {
    return WorkspaceShown{display::Workspace{number, std::move(name)}, std::move(output)};
}

// A listening socket at `path`, its folder made first.
util::UniqueFd listen_at(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind fails if the file already exists. Failure throws, because a gtest ASSERT can't be used
    // in a function that returns a value.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0)
        throw std::runtime_error("cannot listen at " + path.string());
    return listener;
}

// The compositor's event socket, listening at `path`; the test accepts the
// source's connection and writes the events itself.
class FakeCompositor {
public:
    explicit FakeCompositor(const std::filesystem::path& path) : path_(path), listener_(listen_at(path)) {}
    ~FakeCompositor() {
        std::error_code ignored;
        // Closing a socket leaves its file behind; removing it lets the next fake bind the same
        // path, as the loop over cases below does.
        std::filesystem::remove(path_, ignored);
    }
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    // Takes the connection already made (it waits in the backlog).
    void accept() { client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    void send(std::string_view bytes) {
        // A short write counts as a failure. MSG_NOSIGNAL turns a write to a closed peer into an
        // error instead of a SIGPIPE, which would end the test program.
        ASSERT_EQ(::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void hang_up() { client_.reset(); }

private:
    std::filesystem::path path_;
    util::UniqueFd listener_;
    util::UniqueFd client_;
};

// The compositor's request socket beside the event socket: answers one
// connection's request with `answer` and hangs up, on a thread of its own,
// since the source asks while it connects.
class FakeRequestSocket {
public:
    FakeRequestSocket(const std::filesystem::path& path, std::string answer) : path_(path), listener_(listen_at(path)) {
        // The listener is open before the thread starts, so a source may connect at once. request_
        // may be read only after the join.
        server_ = std::thread([this, answer = std::move(answer)] {
            util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::array<char, 256> request{};
            const ssize_t got = ::recv(client.get(), request.data(), request.size(), 0);
            if (got > 0) request_.assign(request.data(), static_cast<std::size_t>(got));
            (void)::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    ~FakeRequestSocket() {
        // The thread uses the listener and request_, so it must end before they go. The join needs
        // a client to have connected: accept4 waits until one does.
        if (server_.joinable()) server_.join();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    FakeRequestSocket(const FakeRequestSocket&) = delete;
    FakeRequestSocket& operator=(const FakeRequestSocket&) = delete;

    // What was asked, once the answer went out.
    std::string request() {
        // The joinable check lets request() be called again, and the destructor run, after the
        // thread was joined here.
        if (server_.joinable()) server_.join();
        return request_;
    }

private:
    std::filesystem::path path_;
    util::UniqueFd listener_;
    std::string request_;
    std::thread server_;
};

class HyprlandSourceTest : public ::testing::Test {
protected:
    std::filesystem::path runtime_dir() const { return std::filesystem::path(dir_.path()) / "run"; }
    std::filesystem::path socket_path() const { return runtime_dir() / "hypr" / kInstance / ".socket2.sock"; }

    // Gives null after recording the failure, so tests assert the pointer before using it.
    // connect() can return before accept() because the kernel completes the connection against the
    // listening backlog.
    static std::unique_ptr<HyprlandSource> connected(FakeCompositor& compositor) {
        auto source = HyprlandSource::connect();
        if (!source) {
            ADD_FAILURE() << source.error().report();
            return nullptr;
        }
        compositor.accept();
        return std::move(*source);
    }

    static constexpr const char* kInstance = "deadbeef_1700000000_42";
    // Declared before the overrides: runtime_dir() reads it while runtime_ is being initialised.
    orvel::testing::TempDir dir_;
    EnvOverride runtime_{"XDG_RUNTIME_DIR", runtime_dir().string()};
    EnvOverride instance_{"HYPRLAND_INSTANCE_SIGNATURE", kInstance};
};

// Seven lines give six changes, as activewindow tells nothing. A workspace event takes the monitor
// last named by focusedmon, so 6 lands on DP-2. Only the first comma splits the data: "6,web,
// mail" is number 6 and name "web, mail". An id of -98 leaves the number absent and keeps the
// name.
TEST_F(HyprlandSourceTest, TellsTheWorkspaceOfTheFocusedMonitorAndTheMonitorsComingAndGoing) {
    FakeCompositor compositor(socket_path());
    auto source = connected(compositor);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->name(), "hyprland");
    compositor.send(
        "workspacev2>>2,2\n"
        "activewindow>>kitty,~\n"
        "focusedmon>>DP-2,5\n"
        "workspacev2>>6,web, mail\n"
        "workspacev2>>-98,special:scratch\n"
        "monitoradded>>HDMI-A-1\n"
        "monitorremoved>>DP-2\n");
    const auto told = read_until(*source, 6);
    ASSERT_FALSE(told.lost) << told.lost->report();
    EXPECT_EQ(told.changes, (std::vector<Change>{
                                // No monitor has been named yet: the whole screen's.
                                shown(2, "2", std::nullopt),
                                shown(5, "5", "DP-2"),
                                shown(6, "web, mail", "DP-2"),
                                shown(std::nullopt, "special:scratch", "DP-2"),
                                OutputChanged{"HDMI-A-1", Action::Added},
                                OutputChanged{"DP-2", Action::Removed},
                            }));
}

// The JSON lists the focused DP-1 first, yet its workspace is expected last. Three changes come
// from the answer and the fourth from the event, which takes DP-1 from the answer's focused flag.
TEST_F(HyprlandSourceTest, TellsWhatEachMonitorShowsWhenItConnects) {
    FakeCompositor compositor(socket_path());
    FakeRequestSocket requests(socket_path().parent_path() / ".socket.sock", R"([
        {"name": "DP-1", "focused": true, "activeWorkspace": {"id": 3, "name": "3"}},
        {"name": "HDMI-A-1", "focused": false, "activeWorkspace": {"id": 7, "name": "web"}},
        {"name": "DP-2", "focused": false, "activeWorkspace": {"id": -98, "name": "special:scratch"}}
    ])");
    auto source = connected(compositor);
    ASSERT_TRUE(source);
    EXPECT_EQ(requests.request(), "j/monitors");
    // An event names no monitor: it is the focused one's.
    compositor.send("workspacev2>>4,4\n");
    const auto told = read_until(*source, 4);
    ASSERT_FALSE(told.lost) << told.lost->report();
    EXPECT_EQ(told.changes, (std::vector<Change>{
                                shown(7, "web", "HDMI-A-1"),
                                shown(std::nullopt, "special:scratch", "DP-2"),
                                // The focused monitor's last: it is the one in front.
                                shown(3, "3", "DP-1"),
                                shown(4, "4", "DP-1"),
                            }));
}

TEST_F(HyprlandSourceTest, ALineThatIsNoEventOrTheHangUpLosesTheLinkAfterWhatCameBefore) {
    struct Case {
        std::string name;
        std::string sent;
        std::string lost;
    };
    // Each case starts with a valid line, whose change must be handed over before the loss. In
    // "too long" the 14 bytes of "activewindow>>" come on top of 65536 of x; the event itself
    // would be ignored, so its length alone ends the link.
    const std::vector<Case> cases = {
        {"no event", "workspacev2>>3,3\ngarbage\n", "Failed to parse Hyprland event: garbage"},
        {"too long", "workspacev2>>3,3\nactivewindow>>" + std::string(HyprlandSource::kMostLineBytes, 'x') + "\n",
         "Hyprland sent an event line longer than 65536 bytes"},
        {"hung up", "workspacev2>>3,3\n", "Connection closed"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        FakeCompositor compositor(socket_path());
        auto source = connected(compositor);
        ASSERT_TRUE(source);
        compositor.send(test.sent);
        if (test.name == "hung up") compositor.hang_up();
        // Two changes are asked for where one comes, so reading goes on until the loss is met.
        const auto told = read_until(*source, 2);
        EXPECT_EQ(told.changes, std::vector<Change>{shown(3, "3", std::nullopt)});
        ASSERT_TRUE(told.lost);
        EXPECT_EQ(told.lost->message(), test.lost);
    }
}

TEST_F(HyprlandSourceTest, TheSocketIsLookedForUnderTheRuntimeDirectoryThenUnderTmp) {
    EXPECT_EQ(HyprlandSource::socket_paths(),
              (std::vector<std::filesystem::path>{socket_path(),
                                                  std::filesystem::path("/tmp/hypr") / kInstance / ".socket2.sock"}));
    // Where older versions put it: a signature of this test's own.
    const std::string instance = "orvel-test-" + std::to_string(::getpid());
    // Nothing listens for this signature under the runtime directory, so connect() has to go on to
    // /tmp. The process id keeps runs side by side from sharing a folder there.
    EnvOverride older("HYPRLAND_INSTANCE_SIGNATURE", instance);
    const auto legacy = std::filesystem::path("/tmp/hypr") / instance / ".socket2.sock";
    {
        FakeCompositor compositor(legacy);
        auto source = connected(compositor);
        ASSERT_TRUE(source);
        compositor.send("focusedmon>>eDP-1,1\n");
        EXPECT_EQ(read_until(*source, 1).changes, std::vector<Change>{shown(1, "1", "eDP-1")});
    }
    std::filesystem::remove_all(legacy.parent_path());

    // The signature becomes one folder name in the path, so a missing one, or one that would lead
    // elsewhere, gives no paths: with "../x", hypr/../x would be x beside hypr.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("../x"),
          std::optional<std::string>("..")}) {
        EnvOverride signature("HYPRLAND_INSTANCE_SIGNATURE", unusable);
        EXPECT_TRUE(HyprlandSource::socket_paths().empty()) << unusable.value_or("(unset)");
    }
    auto missing = HyprlandSource::connect();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Hyprland not running, its workspaces not followed");
}

}  // namespace
}  // namespace orvel::workspaces
