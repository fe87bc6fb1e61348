/*
 * Checks how the daemon takes its configuration, at start and on reload, by writing config files
 * and looking at replies, logs, the root window and the disk. A file written before start_daemon
 * is read at startup; one written later takes effect only after a reload command or SIGHUP. Tests
 * that need a picture compare a single root pixel, because the pictures used are of one colour.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Works for the solid pictures and for the GIF when it is shown as a still.
Rgba shown(DaemonSession& session) { return root_pixel(session.x_client(), 4, 4); }

TEST(DaemonConfig, AFailedReloadSaysWhereAndWhyAndKeepsThePreviousSettings) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();

    session.write_config("[general]\nmode = \"zoom\"\n");
    auto reload = session.orvel({"reload"});
    EXPECT_EQ(reload.status, 1);
    // The position is that of the value, not of the key: in the second line the opening quote of
    // "zoom" is the eighth character.
    const std::string where = "TOML parse error at line 2, column 8";
    const std::string why = "unknown scale mode `zoom` for `mode`, expected one of: fill, fit, stretch, center, tile";
    EXPECT_TRUE(reload.err.starts_with("Error: Reload failed: Failed to parse config file: " + session.config_dir() +
                                       "/orvel/config.toml\n\nCaused by:\n    " + where))
        << reload.err;
    EXPECT_NE(reload.err.find(why), std::string::npos) << reload.err;
    EXPECT_NE(session.log().find(where), std::string::npos) << session.log();
    EXPECT_NE(session.log().find(why), std::string::npos) << session.log();

    // SIGHUP reloads the same way, and says as much in the log.
    session.write_config("[cache]\nmax_size_mb = -1\n");
    ::kill(session.daemon_pid(), SIGHUP);
    // A signal brings no reply, so the outcome has to be awaited in the log.
    EXPECT_TRUE(session.wait_for_log("integer -1 out of range for `max_size_mb`")) << session.log();
    // A successful command shows that the daemon outlived both the signal and the bad file.
    EXPECT_EQ(session.orvel({"pause"}).status, 0);
}

TEST(DaemonConfig, UnknownKeysAndTablesAreNamedWithTheirLine) {
    DaemonSession session;
    session.write_config("[general]\nmod = \"fit\"\n\n[transiton]\nkind = \"fade\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string path = session.config_dir() + "/orvel/config.toml";
    EXPECT_NE(session.log().find("WARN  orvel::config: " + path +
                                 ": Unknown key `mod` in [general] at line 2 (did you mean `mode`?); it is ignored"),
              std::string::npos)
        << session.log();
    EXPECT_NE(session.log().find("Unknown table [transiton] at line 4 (did you mean [transition]?)"), std::string::npos)
        << session.log();

    session.write_config("[general]\nmode = \"fit\"\nrestor = false\n");
    // Unknown keys only warn, so the reload succeeds, unlike one with a bad value.
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    EXPECT_TRUE(session.wait_for_log("Unknown key `restor` in [general] at line 3 (did you mean `restore`?)"))
        << session.log();
}

TEST(DaemonConfig, AReloadKeepsThePictureTheUserSetUnlessTheDefaultChanged) {
    DaemonSession session;
    const std::string green = session.home().file("green.png");
    const std::string red = session.home().file("red.png");
    const std::string blue = session.home().file("blue.png");
    write_solid_png(green, 8, 8, kGreen);
    write_solid_png(red, 8, 8, kRed);
    write_solid_png(blue, 8, 8, kBlue);
    session.write_config("[default]\nsource = \"" + green + "\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(shown(session), kGreen);
    // The interval makes this a slideshow as well; 1h appears in the status as 3600 seconds.
    ASSERT_EQ(session.orvel({"set", red, "--interval", "1h"}).status, 0);

    // A change elsewhere in the file leaves the user's picture and slideshow.
    session.write_config("[default]\nsource = \"" + green + "\"\n[general]\nmode = \"fit\"\n");
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    EXPECT_EQ(shown(session), kRed);
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"interval_secs\":3600"), std::string::npos);

    // Now the default source itself differs from the one loaded before, and it replaces the red
    // picture that the user set.
    session.write_config("[default]\nsource = \"" + blue + "\"\n");
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    EXPECT_EQ(shown(session), kBlue);
}

TEST(DaemonConfig, AnimationSettingsRuleWhatPlays) {
    DaemonSession session;
    const std::string gif = write_traffic_light_gif(session.home().file("light.gif"));
    session.write_config("[animation]\nenabled = false\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    auto still = session.orvel({"set", gif, "--animate"});
    // Turning animation off is no error for a request with --animate: the command succeeds and
    // shows the red still.
    ASSERT_EQ(still.status, 0) << still.err;
    EXPECT_FALSE(animation_active(session));
    EXPECT_EQ(shown(session), kRed);

    // The configured cap holds however fast a request asks for.
    session.write_config("[animation]\nmax_fps = 2\n");
    ASSERT_EQ(session.orvel({"reload"}).status, 0);
    // The lower of the two limits wins: 2 from the file against 60 from the request. The GIF's own
    // 3.3 FPS is above 2, so the cap matters here.
    ASSERT_EQ(session.orvel({"set", gif, "--animate", "--max-fps", "60"}).status, 0);
    EXPECT_TRUE(session.wait_for_log("Animation started: " + gif + " (at most 2 FPS)")) << session.log();
    EXPECT_TRUE(animation_active(session));
}

TEST(DaemonConfig, TheCacheLivesWhereConfiguredAndForgetsOldDownloads) {
    DaemonSession session;
    HttpServer server;
    const Bytes green = encode_png(solid_image(8, 8, kGreen));
    server.route("/green.png", std::string(green.begin(), green.end()), "image/png");
    const std::string downloads = session.home().file("downloads");
    session.write_config("[cache]\ndirectory = \"" + downloads + "\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", server.url("/green.png")}).status, 0);
    EXPECT_EQ(shown(session), kGreen);
    const std::string index_path = downloads + "/index.json";
    ASSERT_TRUE(std::filesystem::exists(index_path)) << session.log();
    // Nothing may be written to the default place once a directory is configured.
    EXPECT_FALSE(std::filesystem::exists(session.cache_dir() + "/orvel/index.json"));
    // The index is edited by hand next, so no daemon may be running that could write it again; the
    // new one reads the edited file.
    session.stop_daemon();

    // Fetched long ago: a daemon keeping downloads for 30 days deletes it
    // (and, not putting the picture back, fetches nothing new).
    auto index = nlohmann::ordered_json::parse(read_file(index_path));
    // With exactly one entry, begin() below is sure to be the download made above.
    ASSERT_EQ(index["entries"].size(), 1u);
    auto& entry = index["entries"].begin().value();
    // Thirty days are 2,592,000 seconds, and this moment lies many times that far back.
    entry["fetched_at"]["secs_since_epoch"] = 1'000'000'000;
    // The stored path is relative to the cache directory. It is taken now because the entry will
    // be gone from the index afterwards.
    const std::string stored = downloads + "/" + entry["file_path"].get<std::string>();
    write_file(index_path, index.dump(2));
    session.write_config("[general]\nrestore = false\n[cache]\ndirectory = \"" + downloads + "\"\nmax_age_days = 30\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // Checked without waiting, so the clean-up has to be finished by the time start_daemon
    // returns.
    EXPECT_FALSE(std::filesystem::exists(stored)) << session.log();
    // The entry must leave the index on disk together with its file, or the index would name a
    // download that no longer exists.
    EXPECT_TRUE(nlohmann::json::parse(read_file(index_path))["entries"].empty());
}

}  // namespace
}  // namespace orvel::testing
