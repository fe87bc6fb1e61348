/*
 * Tests the systemd user unit in three ways. Its settings are parsed and compared, with ExecStart
 * also passed through the program's own command line parser; systemd-analyze verifies a copy that
 * points at the built binary; and the start and reload commands are run directly. For the last,
 * NotifySocket takes systemd's place: it must be bound before the daemon starts, then receives the
 * readiness message and the sender's PID.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "main/cli.hpp"
#include "support/daemon_fixture.hpp"
#include "util/fd.hpp"

// The user unit is checked the way systemd would use it: its settings, its
// verdict from systemd-analyze, and its ExecStart and ExecReload commands run
// for real against a readiness socket, since no user manager runs here.

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kUnit = fs::path(testing::source_root()) / "dist" / "orvel.service";

// "Section/Key" -> values, in file order.
using UnitFile = std::map<std::string, std::vector<std::string>>;

// Repeated keys gather in one list, and a line is split at its first "=", so "Environment=A=B"
// keeps the value "A=B". Nothing is trimmed. A file that cannot be opened gives an empty map.
UnitFile parse_unit(const fs::path& path) {
    UnitFile unit;
    std::ifstream file(path);
    std::string section;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        unit[section + "/" + line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return unit;
}

// Splits at whitespace only and gives quotes and backslashes no meaning, so it fits commands whose
// arguments need no quoting.
std::vector<std::string> words_of(const std::string& command) {
    std::istringstream stream(command);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// A missing or repeated key gives a marker text instead of a value, so the comparison in the test
// fails and its message names the key.
std::string only_value(const UnitFile& unit, const std::string& key) {
    auto found = unit.find(key);
    if (found == unit.end() || found->second.size() != 1) return "<" + key + " not set exactly once>";
    return found->second.front();
}

// The unit with its ExecStart pointing at this build's binary instead of the
// packaged one.
std::string unit_for_this_build() {
    std::ifstream file(kUnit);
    std::stringstream text;
    text << file.rdbuf();
    std::string unit = text.str();
    // The trailing space ends the match at the program's name, so a longer path is not caught and
    // the arguments behind it stay as they are. systemd-analyze reports a command that does not
    // exist, which is why the packaged path has to go.
    const std::string packaged = "ExecStart=/usr/bin/orvel ";
    const auto at = unit.find(packaged);
    if (at != std::string::npos) unit.replace(at, packaged.size(), "ExecStart=" + orvel_binary() + " ");
    return unit;
}

TEST(ServiceUnit, DeclaresANotifyServiceOfTheGraphicalSession) {
    const UnitFile unit = parse_unit(kUnit);
    const std::pair<std::string, std::string> settings[] = {
        {"Unit/PartOf", "graphical-session.target"},
        {"Unit/After", "graphical-session.target"},
        {"Service/Type", "notify"},
        {"Service/Restart", "on-failure"},
        {"Install/WantedBy", "graphical-session.target"},
    };
    for (const auto& [key, value] : settings) EXPECT_EQ(only_value(unit, key), value) << key;

    // The packaged binary, started as a daemon that stays in the foreground:
    // a forking one would leave systemd waiting on the wrong process.
    const auto start = words_of(only_value(unit, "Service/ExecStart"));
    ASSERT_GE(start.size(), 2u);
    EXPECT_EQ(start[0], "/usr/bin/orvel");
    std::vector<const char*> argv;
    // These pointers borrow from the strings in `start`, which must stay unchanged until parsing
    // is done.
    for (const auto& word : start) argv.push_back(word.c_str());
    auto parsed = cli::parse(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(std::holds_alternative<cli::Cli>(parsed));
    const auto* daemon = std::get_if<cli::DaemonArgs>(&std::get<cli::Cli>(parsed).command);
    ASSERT_NE(daemon, nullptr);
    // With Type=notify the started process is the one systemd follows, so the arguments must not
    // ask for a daemon that detaches.
    EXPECT_FALSE(daemon->daemonize);
}

TEST(ServiceUnit, SystemdFindsNothingToCriticise) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir directory;
    fs::create_directory(directory.file("run"));
    // A runtime directory is expected to be accessible to its owner alone; the mode is set
    // explicitly because the umask affects what create_directory leaves.
    fs::permissions(directory.file("run"), fs::perms::owner_all);
    write_file(directory.file("orvel.service"), unit_for_this_build());
    // The manual pages are not installed while testing, so their
    // Documentation= links cannot be looked up.
    auto result =
        run_process("/usr/bin/systemd-analyze", {"--user", "verify", "--man=no", directory.file("orvel.service")},
                    {{"XDG_RUNTIME_DIR", directory.file("run")}, {"HOME", directory.path()}});
    EXPECT_EQ(result.status, 0) << result.err;
    // Warnings are printed without necessarily changing the exit status, so stderr has to be empty
    // as well.
    EXPECT_EQ(result.err, "");
}

// A readiness socket as systemd opens it: datagrams, with the sender's
// credentials attached so the sending process can be checked.
class NotifySocket {
public:
    // The constructor does not throw; bound() tells whether every step worked. Credentials are
    // switched on before the bind, so no message can arrive at the path without them. The zeroed
    // address and the copy limit of one byte less keep the path terminated, though a path too long
    // for sun_path is cut.
    explicit NotifySocket(const std::string& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int on = 1;
        bound_ = fd_ && ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
                 ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    struct Message {
        std::string text;
        // Stays -1 when no credentials came with the message, which matches no real process.
        pid_t sender = -1;
    };
    // Takes one datagram per call and returns as soon as it arrives. A timeout, a failed poll and
    // a failed read all give nullopt. Text beyond 256 bytes is cut off.
    std::optional<Message> receive(std::chrono::milliseconds timeout) {
        pollfd waiting{fd_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char text[256];
        // CMSG_SPACE counts the header and padding around one ucred, and the alignment lets the
        // CMSG macros read the buffer as cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_.get(), &header, 0);
        if (got < 0) return std::nullopt;
        Message message{std::string(text, static_cast<std::size_t>(got)), -1};
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                // Copied out because the data behind a control header need not be aligned for a
                // ucred.
                std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
                message.sender = credentials.pid;
            }
        }
        return message;
    }

private:
    std::string path_;
    util::UniqueFd fd_;
    bool bound_ = false;
};

TEST(ServiceUnit, ExecStartReachesReadinessAndExecReloadReloads) {
    const UnitFile unit = parse_unit(kUnit);
    DaemonSession session;
    NotifySocket notify(session.home().file("notify.sock"));
    ASSERT_TRUE(notify.bound());

    auto start = words_of(only_value(unit, "Service/ExecStart"));
    ASSERT_FALSE(start.empty());
    // Only the program is replaced; the arguments stay those of the unit, so they are what gets
    // tested.
    start[0] = orvel_binary();
    auto environment = session.environment();
    environment.push_back("NOTIFY_SOCKET=" + notify.path());
    auto daemon = ChildProcess::spawn(start, environment, session.home().file("daemon.log"));
    ASSERT_TRUE(daemon) << daemon.error().report();

    auto ready = notify.receive(15s);
    ASSERT_TRUE(ready) << "no readiness message\n" << session.log();
    EXPECT_EQ(ready->text, "READY=1\n");
    // systemd only takes the message from the process it started.
    EXPECT_EQ(ready->sender, daemon->pid());
    // Ready means clients are served from this moment on.
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);

    auto reload = words_of(only_value(unit, "Service/ExecReload"));
    ASSERT_FALSE(reload.empty());
    // systemd fills in $MAINPID itself, and no shell or manager runs the command here, so the test
    // does the substitution.
    for (auto& word : reload)
        if (word == "$MAINPID") word = std::to_string(daemon->pid());
    auto sent = run_process(reload[0], std::vector<std::string>(reload.begin() + 1, reload.end()));
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(session.wait_for_log("Received SIGHUP, reloading configuration...")) << session.log();
    EXPECT_TRUE(session.wait_for_log("Configuration reloaded")) << session.log();
    // An unhandled SIGHUP would end the process, so it must still be running after the reload.
    EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace orvel::testing
