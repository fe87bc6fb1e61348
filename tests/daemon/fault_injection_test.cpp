// Faults of the daemon's surroundings, injected while it works: its X server
// dies and comes back, its window manager vanishes, its web server breaks off
// or stalls, its disk turns read-only or fills up, and it is told to stop in
// the middle of a download. After each one the daemon must still answer, its
// files must hold either what they held before or what they were meant to
// hold next, and it must still shut down cleanly.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "sources/http.hpp"
#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/nivo_peer.hpp"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Rgba kYellow{255, 255, 0, 255};

std::string set_request(const std::string& source, nlohmann::json extra = nlohmann::json::object()) {
    extra["command"] = "set";
    extra["source"] = source;
    return extra.dump() + "\n";
}

nlohmann::json ask(DaemonSession& session, const std::string& line, std::chrono::milliseconds timeout = 10s) {
    return nlohmann::json::parse(session.raw_request(line, timeout), nullptr, false);
}

bool answers_status(DaemonSession& session) {
    return session.raw_request("{\"command\":\"status\"}\n").starts_with("{\"success\":true,");
}

// How many times `text` occurs in the log after the first `marker`.
std::size_t log_count_after(DaemonSession& session, const std::string& marker, const std::string& text) {
    const std::string log = session.log();
    std::size_t at = log.find(marker);
    std::size_t count = 0;
    while (at != std::string::npos && (at = log.find(text, at + 1)) != std::string::npos) ++count;
    return count;
}

// Every regular file under `root` with its bytes. The temporaries of an
// interrupted write and the remains of a broken download show up here too.
std::map<std::string, std::string> files_under(const std::string& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error)) files[fs::relative(it->path(), root).string()] = read_file(it->path().string());
    }
    return files;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    return names;
}

// In the sanitizer build the daemon reports memory faults and leaks on its
// standard error, which goes to its log; the report comes at exit.
void expect_no_sanitizer_report(const std::string& log) {
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

// What every fault must leave behind: whole state and cache files (each one
// parses, no temporary lies beside them), a daemon that answers, and one that
// is gone within a few seconds of SIGTERM, its socket and PID file with it.
void expect_sound_after_fault(DaemonSession& session) {
    for (const auto& [name, content] : files_under(session.cache_dir() + "/orvel")) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        if (name == "state.json" || name == "index.json") {
            EXPECT_TRUE(nlohmann::json::accept(content)) << name << ":\n" << content;
        }
    }
    EXPECT_TRUE(answers_status(session)) << session.log();
    ::kill(session.daemon_pid(), SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !session.daemon_running(); }, 10s)) << session.log();
    EXPECT_FALSE(fs::exists(session.socket_path()));
    EXPECT_FALSE(fs::exists(session.pid_path()));
    expect_no_sanitizer_report(session.log());
}

void configure(DaemonSession& session, const std::string& toml) {
    fs::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml", toml);
}

std::string png_body(Rgba colour) {
    const Bytes png = encode_png(solid_image(8, 8, colour));
    return {png.begin(), png.end()};
}

// --- The X server -------------------------------------------------------------

std::set<Rgba> colours_seen(DaemonSession& session, std::chrono::milliseconds period) {
    std::set<Rgba> seen;
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(root_pixel(session.x_client(), 4, 4));
        sleep_briefly();
    }
    return seen;
}

bool shows_changing_colours(DaemonSession& session, std::chrono::milliseconds within) {
    std::set<Rgba> seen;
    return wait_until(
        [&] {
            seen.insert(root_pixel(session.x_client(), 4, 4));
            return seen.size() >= 2;
        },
        within);
}

struct XServerCase {
    const char* name;
    // Gets the daemon busy with something that draws on its own.
    std::function<void(DaemonSession&)> start;
    // What must hold once the daemon is back on the new server.
    std::function<void(DaemonSession&)> check_after;
};

TEST(FaultInjection, XServerRestartDuringSlideshowAndAnimation) {
    const XServerCase cases[] = {
        {"slideshow",
         [](DaemonSession& session) {
             const std::string folder = session.home().file("slides");
             fs::create_directories(folder);
             write_solid_png(folder + "/a.png", 8, 8, kRed);
             write_solid_png(folder + "/b.png", 8, 8, kGreen);
             write_solid_png(folder + "/c.png", 8, 8, kBlue);
             ASSERT_EQ(ask(session, set_request(folder, {{"interval_secs", 1}}))["success"], true) << session.log();
             // Only the log is watched from here on: every request restarts
             // the slideshow period.
             ASSERT_TRUE(session.wait_for_log("Slideshow [2/3]")) << session.log();
         },
         [](DaemonSession& session) {
             EXPECT_TRUE(
                 wait_until([&] { return log_count_after(session, "Reconnected to X11", "Slideshow [") >= 2; }, 15s))
                 << session.log();
             EXPECT_TRUE(shows_changing_colours(session, 10s));
             for (const Rgba& colour : colours_seen(session, 1500ms))
                 EXPECT_TRUE(colour == kRed || colour == kGreen || colour == kBlue);
         }},
        {"animation",
         [](DaemonSession& session) {
             // A playlist under it, which must not take its place: the
             // animation plays again on the new server.
             const std::string folder = session.home().file("still");
             fs::create_directories(folder);
             write_solid_png(folder + "/only.png", 8, 8, kYellow);
             ASSERT_EQ(ask(session, set_request(folder))["success"], true) << session.log();
             const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
             ASSERT_EQ(ask(session, set_request(gif, {{"animate", true}}))["success"], true) << session.log();
             ASSERT_TRUE(shows_changing_colours(session, 5s));
         },
         [](DaemonSession& session) {
             EXPECT_TRUE(wait_until([&] { return animation_active(session); }, 10s)) << session.log();
             EXPECT_TRUE(shows_changing_colours(session, 5s));
             EXPECT_FALSE(colours_seen(session, 1000ms).contains(kYellow));
         }},
    };
    for (const XServerCase& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonSession session;
        // With the window manager connected no reconnection timer of its own
        // wakes the loop either.
        NivoPeer peer(session.runtime_dir());
        ASSERT_TRUE(session.start_daemon()) << session.log();
        ASSERT_TRUE(peer.wait_for_subscriber());
        c.start(session);
        if (::testing::Test::HasFatalFailure()) return;

        session.x_server().kill();
        const auto restarted = session.x_server().restart();
        ASSERT_TRUE(restarted.has_value()) << restarted.error().report();
        // No request prods the daemon here: it has to notice on its own.
        ASSERT_TRUE(session.wait_for_log("Reconnected to X11", 30s)) << session.log();
        EXPECT_NE(session.log().find("X11 connection lost, will attempt reconnect"), std::string::npos);
        session.reconnect_client();

        c.check_after(session);
        expect_sound_after_fault(session);
    }
}

// --- The window manager ---------------------------------------------------------

struct WindowManagerCase {
    const char* name;
    std::function<void(NivoPeer&)> inflict;
    std::string logged;
};

TEST(FaultInjection, WindowManagerDyingMidLineIsReplacedByTheNextOne) {
    const WindowManagerCase cases[] = {
        {"killed", [](NivoPeer& peer) { peer.stop(); }, "nivo connection lost: Connection closed"},
        {"hung up mid-line",
         [](NivoPeer& peer) {
             ASSERT_TRUE(peer.send_raw("{\"event\":\"workspace\",\"data\":{\"current\":9"));
             peer.close_client();
         },
         "nivo connection lost: Failed to parse nivo event: {\"event\":\"workspace\",\"data\":{\"current\":9"},
    };
    for (const WindowManagerCase& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonSession session;
        std::optional<NivoPeer> peer(std::in_place, session.runtime_dir());
        ASSERT_TRUE(session.start_daemon()) << session.log();
        ASSERT_TRUE(peer->wait_for_subscriber());

        c.inflict(*peer);
        EXPECT_TRUE(session.wait_for_log(c.logged)) << session.log();
        EXPECT_TRUE(answers_status(session));
        EXPECT_EQ(ask(session, "{\"command\":\"status\"}\n")["data"]["workspace"], 1);

        // A new window manager on the same socket path.
        peer.reset();
        peer.emplace(session.runtime_dir());
        ASSERT_TRUE(peer->wait_for_subscriptions(1, 30s)) << session.log();
        ASSERT_TRUE(peer->send_workspace(4, 1));
        EXPECT_TRUE(
            wait_until([&] { return ask(session, "{\"command\":\"status\"}\n")["data"]["workspace"] == 4; }, 10s))
            << session.log();
        expect_sound_after_fault(session);
    }
}

// --- The web server ---------------------------------------------------------------

struct HttpCase {
    const char* name;
    HttpServer::Reply reply;
};

TEST(FaultInjection, BrokenAndStalledDownloadsCacheNothing) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    HttpServer server;
    server.route("/good.png", png_body(kGreen));
    ASSERT_EQ(ask(session, set_request(server.url("/good.png")))["success"], true) << session.log();
    const std::string cache = session.cache_dir() + "/orvel";
    const auto before = files_under(cache);
    ASSERT_EQ(before.count("index.json"), 1u);

    const std::string big_picture = [] {
        const Bytes png = encode_png(photo_like_image(64, 48));
        return std::string(png.begin(), png.end());
    }();
    // The stall outlasts the daemon's 30-second limit on a transfer, which
    // no setting shortens; this is the one case that waits for it.
    const HttpCase cases[] = {
        {"closes mid-body", HttpServer::Reply{200, big_picture, {}, 0ms, true}},
        {"stalls past the time limit", HttpServer::Reply{200, big_picture, {}, 60s, false}},
    };
    for (const HttpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/{}.png", &c - cases);
        server.route(path, c.reply);
        const auto reply = ask(session, set_request(server.url(path)), 60s);
        EXPECT_EQ(reply["success"], false) << reply.dump();
        EXPECT_NE(reply.value("error", "").find(server.url(path)), std::string::npos) << reply.dump();
        EXPECT_EQ(files_under(cache), before);
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);
        EXPECT_TRUE(answers_status(session));
    }
    expect_sound_after_fault(session);
}

// --- The disk -----------------------------------------------------------------------

// A small tmpfs over a directory for the length of a test, to be made
// read-only or filled up. Unmounted when the object goes, also after a failed
// assertion, and lazily, so that nothing still open in it can keep it there.
// Where mounting is not allowed an unprivileged user can still take away
// write permission, which stops the daemon just as well; a full disk then
// cannot be had.
class FaultyDisk {
public:
    // Empty, with `why_not` set, when neither works.
    static std::unique_ptr<FaultyDisk> over(const std::string& directory, std::size_t bytes, std::string& why_not) {
        const std::string options = fmt::format("size={},mode=0700", bytes);
        if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) == 0)
            return std::unique_ptr<FaultyDisk>(new FaultyDisk(directory, true));
        why_not = fmt::format("cannot mount a tmpfs on {}: {}", directory, std::strerror(errno));
        // Permission bits do not stop root.
        if (::geteuid() == 0) return nullptr;
        return std::unique_ptr<FaultyDisk>(new FaultyDisk(directory, false));
    }
    ~FaultyDisk() {
        if (mounted_)
            ::umount2(directory_.c_str(), MNT_DETACH);
        else
            set_read_only(false);
    }
    FaultyDisk(const FaultyDisk&) = delete;
    FaultyDisk& operator=(const FaultyDisk&) = delete;

    bool can_fill() const { return mounted_; }

    void set_read_only(bool read_only) {
        if (mounted_) {
            const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
            ASSERT_EQ(::mount("tmpfs", directory_.c_str(), "tmpfs", flags, nullptr), 0) << std::strerror(errno);
            return;
        }
        const auto perms = read_only ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(directory_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error)) fs::permissions(it->path(), perms, error);
        }
        fs::permissions(directory_, perms, error);
    }

    // Takes every free page with one file.
    void fill() {
        std::ofstream filler(filler_path(), std::ios::binary);
        const std::string block(4096, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    void unfill() { fs::remove(filler_path()); }

private:
    FaultyDisk(std::string directory, bool mounted) : directory_(std::move(directory)), mounted_(mounted) {}
    std::string filler_path() const { return directory_ + "/filler"; }
    std::string directory_;
    bool mounted_ = false;
};

// A folder of a red, a green and a blue picture, in that order.
std::string write_three_pictures(DaemonSession& session) {
    const std::string folder = session.home().file("pictures");
    fs::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    write_solid_png(folder + "/c.png", 8, 8, kBlue);
    return folder;
}

struct DiskCase {
    const char* name;
    bool fills = false;
    std::function<void(FaultyDisk&)> inflict;
    std::function<void(FaultyDisk&)> heal;
};

TEST(FaultInjection, ReadOnlyOrFullDiskKeepsOldFilesAndRecovers) {
    const DiskCase cases[] = {
        {"read-only", false, [](FaultyDisk& disk) { disk.set_read_only(true); },
         [](FaultyDisk& disk) { disk.set_read_only(false); }},
        {"full", true, [](FaultyDisk& disk) { disk.fill(); }, [](FaultyDisk& disk) { disk.unfill(); }},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonSession session;
        std::string why_not;
        // Everything the daemon writes, state and cache alike, lies on it.
        auto disk = FaultyDisk::over(session.cache_dir(), 256 * 1024, why_not);
        if (!disk) GTEST_SKIP() << why_not;
        if (c.fills && !disk->can_fill()) GTEST_SKIP() << why_not;

        HttpServer server;
        for (const auto& [path, colour] : {std::pair{"/green.png", kGreen}, {"/blue.png", kBlue}, {"/red.png", kRed}})
            server.route(path, png_body(colour));
        const std::string folder = write_three_pictures(session);

        ASSERT_TRUE(session.start_daemon()) << session.log();
        ASSERT_EQ(ask(session, set_request(folder))["success"], true) << session.log();
        ASSERT_EQ(ask(session, set_request(server.url("/green.png")))["success"], true) << session.log();
        const std::string cache = session.cache_dir() + "/orvel";
        const auto before = files_under(cache);
        ASSERT_EQ(before.count("state.json"), 1u);
        ASSERT_EQ(before.count("index.json"), 1u);

        c.inflict(*disk);
        if (::testing::Test::HasFatalFailure()) return;
        const auto next = ask(session, "{\"command\":\"next\"}\n");
        EXPECT_EQ(next["success"], false);
        // The reason follows the file's name in the one message a reply carries.
        const std::string failed_write = "Failed to write state file: " + session.state_path() + ": ";
        EXPECT_TRUE(next.value("error", "").starts_with(failed_write)) << next.dump();
        const auto playlist = ask(session, set_request(folder));
        EXPECT_TRUE(playlist.value("error", "").starts_with(failed_write)) << playlist.dump();
        // A download that cannot be cached is still shown.
        EXPECT_EQ(ask(session, set_request(server.url("/blue.png")))["success"], true) << session.log();
        EXPECT_TRUE(session.wait_for_log("Failed to cache " + server.url("/blue.png")));
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);
        const auto during = files_under(cache);
        EXPECT_EQ(during, before) << ::testing::PrintToString(names_of(during));
        EXPECT_TRUE(answers_status(session));

        c.heal(*disk);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(ask(session, "{\"command\":\"next\"}\n")["success"], true) << session.log();
        EXPECT_EQ(ask(session, set_request(server.url("/red.png")))["success"], true) << session.log();
        const auto after = files_under(cache);
        EXPECT_NE(after.at("state.json"), before.at("state.json"));
        EXPECT_NE(after.at("index.json").find(server.url("/red.png")), std::string::npos);
        expect_sound_after_fault(session);
    }
}

TEST(FaultInjection, AStepThatCannotBeSavedIsNotTaken) {
    DaemonSession session;
    std::string why_not;
    auto disk = FaultyDisk::over(session.cache_dir(), 64 * 1024, why_not);
    if (!disk || !disk->can_fill()) GTEST_SKIP() << why_not;
    const std::string folder = write_three_pictures(session);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(ask(session, set_request(folder, {{"interval_secs", 1}}))["success"], true) << session.log();
    const std::string saved = read_file(session.state_path());

    disk->fill();
    const std::string failed_write =
        "Failed to write state file: " + session.state_path() + ": No space left on device";
    // The slideshow's timer tries first; then it is held, and each command
    // tries in turn.
    ASSERT_TRUE(session.wait_for_log("Slideshow advance failed: " + failed_write)) << session.log();
    ASSERT_EQ(ask(session, "{\"command\":\"pause\"}\n")["success"], true) << session.log();
    for (const char* step : {"next", "prev", "random", "timer"}) {
        SCOPED_TRACE(step);
        if (step != std::string("timer")) {
            const auto answer = ask(session, fmt::format("{{\"command\":\"{}\"}}\n", step));
            EXPECT_EQ(answer["success"], false);
            EXPECT_TRUE(answer.value("error", "").starts_with(failed_write)) << answer.dump();
        }
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
        const auto status = ask(session, "{\"command\":\"status\"}\n")["data"]["playlist"];
        EXPECT_EQ(status["current_index"], 0) << status.dump();
        EXPECT_EQ(status["current_image"], folder + "/a.png");
        EXPECT_EQ(read_file(session.state_path()), saved);
    }

    disk->unfill();
    EXPECT_EQ(ask(session, "{\"command\":\"next\"}\n")["success"], true) << session.log();
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);
    EXPECT_EQ(ask(session, "{\"command\":\"status\"}\n")["data"]["playlist"]["current_image"], folder + "/b.png");
}

// --- Downloads without end --------------------------------------------------------

TEST(FaultInjection, DownloadsBeyondTheSizeBoundAreRefused) {
    HttpServer server;
    constexpr std::uint64_t kLimit = 1000;
    struct Case {
        const char* name;
        std::size_t size;
        bool omit_length;
        bool refused;
    };
    const Case cases[] = {
        {"announced, at the bound", kLimit, false, false},  {"announced, one byte over", kLimit + 1, false, true},
        {"unannounced, at the bound", kLimit, true, false}, {"unannounced, one byte over", kLimit + 1, true, true},
        {"unannounced, far over", 4 << 20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fmt::format("/{}", &c - cases);
        HttpServer::Reply reply{200, std::string(c.size, 'x'), {}, 0ms, false, c.omit_length};
        server.route(path, reply);
        sources::HttpOptions options;
        options.max_body_bytes = kLimit;
        auto fetched = sources::fetch_url(server.url(path), options);
        if (c.refused) {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error().message(), fmt::format("Download larger than 1000 bytes: {}", server.url(path)));
        } else {
            ASSERT_TRUE(fetched.has_value()) << fetched.error().report();
            EXPECT_EQ(fetched->size(), c.size);
        }
    }
}

// --- Shutdown ---------------------------------------------------------------------

// Longer than anyone waits: only an interrupted transfer ends in time. The
// test server answers one connection at a time, so each case has its own.
void route_slow_picture(HttpServer& server) {
    server.route("/slow.png", HttpServer::Reply{200, png_body(kGreen), {}, 60s, false});
}

TEST(FaultInjection, SigtermDuringADownloadEndsTheDaemonPromptly) {
    {
        SCOPED_TRACE("a set request downloading");
        DaemonSession session;
        HttpServer server;
        route_slow_picture(server);
        ASSERT_TRUE(session.start_daemon()) << session.log();
        auto reply = std::async(std::launch::async,
                                [&] { return session.raw_request(set_request(server.url("/slow.png")), 30s); });
        ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }, 10s));
        ::kill(session.daemon_pid(), SIGTERM);
        EXPECT_TRUE(wait_until([&] { return !session.daemon_running(); }, 10s)) << session.log();
        // The request in hand is still answered before the daemon goes.
        EXPECT_NE(reply.get().find("\"success\":false"), std::string::npos);
        EXPECT_FALSE(fs::exists(session.socket_path()));
        EXPECT_FALSE(fs::exists(session.pid_path()));
        EXPECT_EQ(names_of(files_under(session.cache_dir() + "/orvel")), std::vector<std::string>{});
        EXPECT_NE(session.log().find("Received SIGTERM, shutting down..."), std::string::npos);
        expect_no_sanitizer_report(session.log());
    }
    {
        SCOPED_TRACE("the default wallpaper downloading at start-up");
        DaemonSession session;
        HttpServer server;
        route_slow_picture(server);
        configure(session, fmt::format("[default]\nsource = \"{}\"\n", server.url("/slow.png")));
        ChildProcess daemon = session.spawn_daemon("daemon.log");
        ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }, 10s)) << session.log();
        ASSERT_TRUE(fs::exists(session.pid_path()));
        ::kill(daemon.pid(), SIGTERM);
        EXPECT_TRUE(wait_until([&] { return !daemon.running(); }, 10s)) << session.log();
        EXPECT_FALSE(fs::exists(session.socket_path())) << session.log();
        EXPECT_FALSE(fs::exists(session.pid_path()));
        EXPECT_EQ(names_of(files_under(session.cache_dir() + "/orvel")), std::vector<std::string>{});
        expect_no_sanitizer_report(session.log());
    }
}

}  // namespace
}  // namespace orvel::testing
