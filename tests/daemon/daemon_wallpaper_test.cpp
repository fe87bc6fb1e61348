/*
 * Runs a real daemon and steers it with client commands and raw JSON requests, then checks what
 * comes out: exit status and reply text, the pixel on the X root window, the saved state file, the
 * disk cache and the log. Each test owns its DaemonSession, so playlists and caches do not pass
 * from one test to the next, and files the daemon must find at start are written before it is
 * started. The helpers tie colour to playlist position, so one pixel tells which entry is up. HTTP
 * sources come from a local server whose request count shows what was fetched.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/unwritten_fifo.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The names sort as a, b, c, so in an unshuffled playlist index 0 is red, 1 is green and 2 is
// blue. The tests lean on that order, so a change of name or colour here breaks them. The name may
// hold a subpath, since missing parent folders are created too.
std::string three_picture_folder(const DaemonSession& session, const std::string& name = "walls") {
    const std::string folder = session.home().file(name);
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    write_solid_png(folder + "/c.png", 8, 8, kBlue);
    return folder;
}

// Reads the state file rather than asking the daemon, so it shows what was saved. The index counts
// from 0, while the "Slideshow [2/3]" log lines count from 1. A playlist must have been saved
// before this is called.
std::uint64_t saved_index(const DaemonSession& session) {
    return nlohmann::json::parse(read_file(session.state_path()))["current_index"].get<std::uint64_t>();
}

// One point near the top left corner is enough because the pictures are of one colour and cover
// the screen. It does not suit a mode that leaves bars at the sides; the monitor test picks its
// own points for that.
Rgba shown(DaemonSession& session) { return root_pixel(session.x_client(), 4, 4); }

TEST(DaemonWallpaper, SetGoesThroughTheDaemon) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string file = session.home().file("green.png");
    write_solid_png(file, 8, 8, kGreen);

    auto set = session.orvel({"set", file});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Wallpaper set via daemon: " + file + "\n");
    // The pixel is read once, without waiting, so the client must not return before the picture is
    // drawn.
    EXPECT_EQ(shown(session), kGreen);
    EXPECT_NE(session.log().find("Wallpaper set: " + file + " (mode: fill)"), std::string::npos);
    // The daemon's pixmap is the one published.
    auto published = session.x_client().read_pixmap_property("_XROOTPMAP_ID");
    // Checked first because two absent properties would compare equal below and let the test pass
    // with nothing published.
    ASSERT_TRUE(published);
    EXPECT_EQ(published, session.x_client().read_pixmap_property("ESETROOT_PMAP_ID"));
}

TEST(DaemonWallpaper, RelativePathsAndFileUrisResolveWhereTheClientRuns) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string pics = session.home().file("pics");
    // This call also creates the parent folder "pics", which the two pictures written next need.
    const std::string folder = three_picture_folder(session, "pics/walls");
    write_solid_png(pics + "/red.png", 8, 8, kRed);
    write_solid_png(pics + "/my green.png", 8, 8, kGreen);

    // The client runs inside "pics" and is given a bare file name. The reply has to carry the
    // absolute path, worked out from the client's working directory and not the daemon's.
    auto set = session.orvel_in(pics, {"set", "red.png"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Wallpaper set via daemon: " + pics + "/red.png\n");
    EXPECT_EQ(shown(session), kRed);

    // The client now runs in the playlist folder, which holds no such picture, so the result must
    // come from the URI's own absolute path. The %20 has to become the space in "my green.png".
    auto uri = session.orvel_in(folder, {"set", "file://" + pics + "/my%20green.png"});
    ASSERT_EQ(uri.status, 0) << uri.err;
    EXPECT_EQ(shown(session), kGreen);

    auto playlist = session.orvel_in(pics, {"set", "walls"});
    ASSERT_EQ(playlist.status, 0) << playlist.err;
    EXPECT_EQ(shown(session), kRed);
    EXPECT_EQ(nlohmann::json::parse(read_file(session.state_path()))["source"], folder);
    // The saved source is absolute, so stepping works from any directory: "next" from an unrelated
    // folder still moves from a.png to b.png.
    const std::string elsewhere = session.home().file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(session.orvel_in(elsewhere, {"next"}).status, 0);
    EXPECT_EQ(shown(session), kGreen);

    // A relative path given to set-monitor is resolved in the client's directory as well, as the
    // full path in the reply shows.
    auto monitor = session.orvel_in(folder, {"set-monitor", "screen", "c.png"});
    ASSERT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_EQ(monitor.out, "Wallpaper set on screen: " + folder + "/c.png\n");
    EXPECT_EQ(shown(session), kBlue);
}

TEST(DaemonWallpaper, StepsPassOverPicturesThatNoLongerDecode) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    // Spoiled after the set, so b.png is still listed in the playlist and the failure turns up
    // during the step.
    write_file(folder + "/b.png", "no longer a picture");

    // From index 0 the step tries 1, fails to decode it and goes on to 2, which is blue.
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    EXPECT_EQ(shown(session), kBlue);
    EXPECT_TRUE(session.wait_for_log("Skipping " + folder + "/b.png: Failed to decode image with specified format"))
        << session.log();
    // The saved index is that of the picture shown, 2, and not the 1 that was tried first.
    // Otherwise the next step would start from the wrong place.
    EXPECT_EQ(saved_index(session), 2u);

    // Stepping back over it lands on the first picture again.
    ASSERT_EQ(session.orvel({"prev"}).status, 0);
    EXPECT_EQ(shown(session), kRed);

    // With b.png already spoiled, emptying the other two leaves nothing to show. The step must
    // give up after trying the 3 entries once instead of going round for ever, and must report it
    // as an error reply.
    for (const char* name : {"a.png", "c.png"}) write_file(folder + "/" + name, "");
    auto none = session.orvel({"next"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: Daemon error: None of the 3 images of the playlist could be shown\n");
    EXPECT_TRUE(session.daemon_running());
}

TEST(DaemonWallpaper, RecursiveFoldersAndIndexPagesBecomePlaylists) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);
    // Sets up one picture that a recursive listing should find, one inside a hidden folder and one
    // file with an extension the playlist leaves out.
    std::filesystem::create_directories(folder + "/more/.cache");
    write_solid_png(folder + "/more/d.png", 8, 8, kGreen);
    write_solid_png(folder + "/more/.cache/e.png", 8, 8, kGreen);
    write_file(folder + "/f.tiff", "II*");
    ASSERT_EQ(session.orvel({"set", folder, "--recursive"}).status, 0);
    // Comparing the whole list checks the filter and the order together: the subfolder's d.png
    // comes last, while .cache/e.png and f.tiff are absent.
    EXPECT_EQ(nlohmann::json::parse(read_file(session.state_path()))["images"],
              nlohmann::json({folder + "/a.png", folder + "/b.png", folder + "/c.png", folder + "/more/d.png"}));

    HttpServer server;
    const Bytes red = encode_png(solid_image(8, 8, kRed));
    const Bytes blue = encode_png(solid_image(8, 8, kBlue));
    // The links are relative to the page, and the third has no route on the server because it
    // should not be picked up at all.
    server.route("/walls/", R"(<a href="one.png">1</a> <a href="two.png">2</a> <a href="three.bmp">3</a>)",
                 "text/html");
    server.route("/walls/one.png", std::string(red.begin(), red.end()), "image/png");
    server.route("/walls/two.png", std::string(blue.begin(), blue.end()), "image/png");
    auto set = session.orvel({"set", server.url("/walls/")});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(shown(session), kRed);
    const auto playlist = nlohmann::json::parse(read_file(session.state_path()));
    EXPECT_EQ(playlist["source"], server.url("/walls/"));
    // The links are saved as full addresses resolved against the page, and the .bmp link is left
    // out.
    EXPECT_EQ(playlist["images"], nlohmann::json({server.url("/walls/one.png"), server.url("/walls/two.png")}));
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    EXPECT_EQ(shown(session), kBlue);
}

TEST(DaemonWallpaper, DownloadsGoThroughTheDiskCache) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    HttpServer server;
    const Bytes green = encode_png(solid_image(8, 8, kGreen));
    server.route("/g.png", HttpServer::Reply{200, std::string(green.begin(), green.end()), {{"ETag", "\"v1\""}}});
    const Bytes blue = encode_png(solid_image(8, 8, kBlue));
    // The escape ends after 01 because "t" is not a hexadecimal digit, so the tag holds one
    // control byte between "bad" and "tag".
    server.route("/b.png", HttpServer::Reply{200, std::string(blue.begin(), blue.end()), {{"ETag", "bad\x01tag"}}});

    ASSERT_EQ(session.orvel({"set", server.url("/g.png")}).status, 0);
    EXPECT_TRUE(session.wait_for_log("Cached: " + server.url("/g.png")));
    // Showing blue in between makes the return to green visible on screen; setting green twice in
    // a row would look the same whether or not the second set did anything.
    ASSERT_EQ(session.orvel({"set", server.url("/b.png")}).status, 0);
    EXPECT_EQ(shown(session), kBlue);
    ASSERT_EQ(session.orvel({"set", server.url("/g.png")}).status, 0);
    EXPECT_EQ(shown(session), kGreen);
    EXPECT_TRUE(session.wait_for_log("Cache hit: " + server.url("/g.png")));
    EXPECT_EQ(server.request_count(), 2u);  // the second green one came from disk

    const auto index = nlohmann::json::parse(read_file(session.cache_dir() + "/orvel/index.json"));
    std::map<std::string, nlohmann::json> etags;
    // The index is keyed by hash, so the tags are gathered again by address to be looked up
    // without knowing how the hash is made.
    for (const auto& [hash, entry] : index["entries"].items()) etags[entry["original_uri"]] = entry["etag"];
    EXPECT_EQ(etags[server.url("/g.png")], "\"v1\"");
    EXPECT_TRUE(etags[server.url("/b.png")].is_null());  // control bytes: not kept

    // The local file shown is the download's copy in the cache.
    auto path = session.orvel({"query", "current", "--path"});
    ASSERT_EQ(path.status, 0) << path.err;
    // The newline has to be there, because the last character is cut off below to get the bare
    // path.
    ASSERT_TRUE(path.out.ends_with("\n")) << path.out;
    EXPECT_TRUE(path.out.starts_with(session.cache_dir() + "/orvel/")) << path.out;
    // The cached file equals the served bytes exactly, so the cache holds the download itself and
    // not a picture encoded anew.
    EXPECT_EQ(read_file(path.out.substr(0, path.out.size() - 1)), std::string(green.begin(), green.end()));

    EXPECT_EQ(session.raw_request("{\"command\":\"clear_cache\"}\n"), "{\"success\":true}\n");
    EXPECT_TRUE(session.wait_for_log("Cache cleared"));
    // The same address was served from disk before the clearing. Now it has to be fetched again,
    // which takes the count from 2 to 3.
    ASSERT_EQ(session.orvel({"set", server.url("/g.png")}).status, 0);
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(DaemonWallpaper, FolderPlaylistStepsWithNextPrevAndRandom) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);

    // With an interval the reply speaks of a schedule instead of a plain set, and it repeats the
    // interval and the shuffle flag as the daemon will use them.
    auto set = session.orvel({"set", folder, "--interval", "90s", "--random"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Slideshow scheduled: " + folder + " (every 90s, shuffle: true)\n");
    EXPECT_TRUE(session.wait_for_log("Playlist loaded: 3 images (shuffled)"));
    auto status = nlohmann::json::parse(session.raw_request("{\"command\":\"status\"}\n"));
    EXPECT_EQ(status["data"]["interval_secs"], 90);
    EXPECT_EQ(status["data"]["playlist"]["total"], 3);
    EXPECT_EQ(status["data"]["playlist"]["shuffled"], true);

    ASSERT_EQ(session.orvel({"set", folder}).status, 0);  // unshuffled, and no interval any more
    status = nlohmann::json::parse(session.raw_request("{\"command\":\"status\"}\n"));
    EXPECT_TRUE(status["data"]["interval_secs"].is_null());
    // Without shuffling a new playlist starts at index 0, which gives the steps below a known
    // starting point.
    EXPECT_EQ(shown(session), kRed);

    auto next = session.orvel({"next"});
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(shown(session), kGreen);
    EXPECT_TRUE(session.wait_for_log("Slideshow [2/3]: " + folder + "/b.png"));

    // Two steps back from index 1 go to 0 and then wrap round to 2, the last picture.
    ASSERT_EQ(session.orvel({"prev"}).status, 0);
    ASSERT_EQ(session.orvel({"prev"}).status, 0);
    EXPECT_EQ(shown(session), kBlue);
    EXPECT_EQ(saved_index(session), 2u);

    EXPECT_EQ(session.raw_request("{\"command\":\"random\"}\n"), "{\"success\":true}\n");
    // The outcome of a random step cannot be foretold, so the test checks that the two records
    // agree: the colour on screen must be the one at the saved index. This works because the
    // playlist was set again without shuffling.
    const auto index = saved_index(session);
    const Rgba expected[] = {kRed, kGreen, kBlue};
    EXPECT_EQ(shown(session), expected[index]);
}

TEST(DaemonWallpaper, NextReloadsAPlaylistSavedByAnotherProcess) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string first = three_picture_folder(session, "first");
    // Leaves the daemon holding the first playlist at index 0, so a "next" that used its own copy
    // would show green.
    ASSERT_EQ(session.orvel({"set", first}).status, 0);
    // A foreground run elsewhere builds a new playlist (blue first, then red).
    const std::string second = session.home().file("second");
    std::filesystem::create_directories(second);
    // The colours are chosen to tell the playlists apart: index 1 is red here but green in the
    // first folder.
    write_solid_png(second + "/1.png", 8, 8, kBlue);
    write_solid_png(second + "/2.png", 8, 8, kRed);
    std::filesystem::create_directories(session.cache_dir() + "/orvel");
    write_file(session.state_path(), nlohmann::json{{"source", second},
                                                    {"source_type", "local"},
                                                    {"images", {second + "/1.png", second + "/2.png"}},
                                                    {"current_index", 0},
                                                    {"shuffled", false},
                                                    {"mode", "fill"},
                                                    {"last_updated", "2024-01-01T00:00:00Z"}}
                                         .dump());
    // The saved file says index 0, so the step goes to 1, which is 2.png. The daemon has to read
    // the file again at the step, since no request told it of the change.
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    EXPECT_EQ(shown(session), kRed);
    EXPECT_TRUE(session.wait_for_log("Slideshow [2/2]: " + second + "/2.png"));
}

TEST(DaemonWallpaper, SlideshowStepsWhileAStatusBarPollsAndPauseHoldsIt) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);
    ASSERT_EQ(session.orvel({"set", folder, "--interval", "2s"}).status, 0);

    // A status bar asks every half second; questions change nothing, so the
    // two-second period runs out all the same.
    const auto polled_until = std::chrono::steady_clock::now() + 8s;
    // Ends as soon as the first step is saved, or after 8 seconds if none comes. With about four
    // polls in each two-second period, a timer that started over on every request would never run
    // out and the index would stay 0.
    while (saved_index(session) == 0 && std::chrono::steady_clock::now() < polled_until) {
        std::this_thread::sleep_for(500ms);
        (void)session.raw_request("{\"command\":\"status\"}\n");
        (void)session.raw_request("{\"command\":\"query_current\"}\n");
    }
    // A value of 1 also shows that a single step was taken: the loop looks about every half
    // second, well before the second step is due.
    EXPECT_EQ(saved_index(session), 1u) << session.log();
    // Waited for, because a step made by the timer has no client reply to mark the moment when the
    // picture is drawn.
    EXPECT_TRUE(wait_until([&] { return shown(session) == kGreen; }, 2s));

    // Paused: the deadline passes without a step.
    ASSERT_EQ(session.orvel({"pause"}).status, 0);
    // Longer than the two-second period, so a slideshow that was not held would have moved on to
    // index 2.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(saved_index(session), 1u);
    ASSERT_EQ(session.orvel({"resume"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return saved_index(session) == 2; }, 5s));
}

TEST(DaemonWallpaper, FailuresAreRepliesAndTheDaemonCarriesOn) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    // Kept to prove at the end that neither the failed sets nor the set done by the client itself
    // touched the saved playlist.
    const std::string saved = read_file(session.state_path());

    std::filesystem::create_directories(session.home().file("empty"));
    write_file(session.home().file("junk.png"), "not a picture");
    HttpServer server;
    server.route("/junk.png", "not a picture either");
    // The byte 0xff cannot occur in UTF-8. The space and the quotes make the name awkward in other
    // ways too.
    const std::string odd = session.home().file("with space \"quote\" \xff.png");
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {session.home().file("empty"),
         "Error: Daemon error: No images found in directory: " + session.home().file("empty")},
        // The daemon's reply carries the causes, which say what is wrong.
        {session.home().file("missing.png"),
         "Error: Daemon error: Failed to read file: " + session.home().file("missing.png") +
             "\n\nCaused by:\n    No such file or directory (os error 2)"},
        {session.home().file("junk.png"),
         "Error: Daemon error: Failed to decode image with specified format: " + session.home().file("junk.png") +
             "\n\nCaused by:\n    Invalid PNG image: Not a PNG file"},
        {server.url("/junk.png"), "Error: Daemon error: Failed to decode image: " + server.url("/junk.png") +
                                      "\n\nCaused by:\n    The image format could not be determined"},
        {server.url("/absent.png"), "Error: Daemon error: HTTP error 404 Not Found: " + server.url("/absent.png")},
        {"github://user/repo/a.png",
         "Error: Daemon error: Failed to read file: github://user/repo/a.png\n\nCaused by:\n"
         "    No such file or directory (os error 2)"},
    };
    // The same daemon serves the whole list, so a case that brought it down would also spoil the
    // ones after it.
    for (const Case& c : cases) {
        auto result = session.orvel({"set", c.source});
        EXPECT_EQ(result.status, 1) << c.source;
        EXPECT_EQ(result.err, c.error + "\n") << c.source;
    }
    write_solid_png(odd, 8, 8, kBlue);
    // A name that is not UTF-8 cannot travel in a request; the client then
    // does the work itself, as it does whenever the daemon cannot be reached.
    auto strange = session.orvel({"set", odd});
    EXPECT_EQ(strange.status, 0) << strange.err;
    EXPECT_EQ(shown(session), kBlue);
    EXPECT_TRUE(session.daemon_running());
    // The playlist is still the three-picture folder, although a different picture is now on the
    // screen.
    EXPECT_EQ(read_file(session.state_path()), saved);

    // A state file replaced by garbage: the step fails, the file stays as it is.
    write_file(session.state_path(), "garbage");
    auto next = session.orvel({"next"});
    EXPECT_EQ(next.status, 1);
    EXPECT_TRUE(next.err.starts_with("Error: Daemon error: Failed to parse state file\n\nCaused by:\n    parse error"))
        << next.err;
    // Keeping the broken file matters because overwriting it would destroy whatever could still be
    // recovered from it.
    EXPECT_EQ(read_file(session.state_path()), "garbage");
    // The daemon still answers after failing to parse its state, so the error stayed with the one
    // request that met it.
    EXPECT_NE(session.raw_request("{\"command\":\"status\"}\n").find("\"success\":true"), std::string::npos);
}

// Named pipes and devices where pictures belong: an ordinary open of a pipe
// nobody writes would hold a loader for good, and every later request with it.
TEST(DaemonWallpaper, PipesAndDevicesAreRefusedAndLaterRequestsStillWork) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    UnwrittenFifo still(session.home().file("pipe.png"));
    UnwrittenFifo animation(session.home().file("pipe.gif"));
    // The name ends in .png but leads to a device. The refusal has to look through the link to the
    // file type behind it, while still naming the path that was given.
    std::filesystem::create_symlink("/dev/zero", session.home().file("zero.png"));
    struct Case {
        std::vector<std::string> arguments;
        std::string refusal;
    };
    const Case cases[] = {
        {{"set", still.path()}, "Not a regular file: " + still.path() + " (a named pipe)"},
        {{"set", animation.path(), "--animate"}, "Not a regular file: " + animation.path() + " (a named pipe)"},
        {{"set", session.home().file("zero.png")},
         "Not a regular file: " + session.home().file("zero.png") + " (a character device)"},
    };
    const Rgba colours[] = {kRed, kGreen, kBlue};
    // Each round uses its own file name and colour, for example real1.png in green, so a picture
    // left over from the round before cannot pass for the new one.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto refused = session.orvel(c.arguments);
        EXPECT_EQ(refused.status, 1) << c.arguments[1];
        EXPECT_EQ(refused.err, "Error: Daemon error: " + c.refusal + "\n");
        // The next request is served, and its picture shown.
        const std::string picture = session.home().file(fmt::format("real{}.png", i));
        write_solid_png(picture, 8, 8, colours[i]);
        auto set = session.orvel({"set", picture});
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(shown(session), colours[i]) << c.arguments[1];
    }
    // The refusal text alone would not show how the type was found out. This checks that the pipe
    // was not opened for reading on the way to the refusal.
    EXPECT_FALSE(still.held_a_reader());
    EXPECT_FALSE(animation.held_a_reader());
}

TEST(DaemonWallpaper, APipeInAPlaylistFolderIsNeverOpened) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    const std::string folder = three_picture_folder(session);
    // One among the pictures from the start, which the listing leaves out...
    UnwrittenFifo listed(folder + "/ab.png");
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    const auto images = nlohmann::json::parse(read_file(session.state_path()))["images"];
    EXPECT_EQ(images, nlohmann::json::array({folder + "/a.png", folder + "/b.png", folder + "/c.png"}));

    // ...and one put in a listed picture's place, which its step refuses
    // without opening it, passing on to the picture after it.
    std::filesystem::remove(folder + "/b.png");
    UnwrittenFifo swapped(folder + "/b.png");
    // The step goes from 0 to 1, meets the pipe, and moves on to 2. Skipping one entry does not
    // make the command fail.
    auto next = session.orvel({"next"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(shown(session), kBlue);
    EXPECT_NE(session.log().find("Not a regular file: " + folder + "/b.png (a named pipe)"), std::string::npos)
        << session.log();
    EXPECT_FALSE(listed.held_a_reader());
    EXPECT_FALSE(swapped.held_a_reader());
}

TEST(DaemonWallpaper, MonitorsQueryAndUnknownMonitor) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    auto query = session.orvel({"query", "monitors"});
    ASSERT_EQ(query.status, 0) << query.err;
    auto document = nlohmann::json::parse(query.out);
    ASSERT_EQ(document["monitors"].size(), 1u);
    EXPECT_EQ(document["monitors"][0]["width"], 64);
    EXPECT_EQ(document["monitors"][0]["height"], 48);
    // The raw text is checked as well because parsing loses the layout: two-space indentation and
    // keys in alphabetical order, with "height" first.
    EXPECT_TRUE(query.out.starts_with("{\n  \"monitors\": [\n    {\n      \"height\": 48,\n")) << query.out;
    // Taken from the daemon's own answer, so the test does not depend on what the X server calls
    // its screen.
    const std::string name = document["monitors"][0]["name"];

    write_solid_png(session.home().file("pic.png"), 8, 8, kGreen);
    // The monitor is looked up by name and the error lists the names that would have worked.
    auto unknown = session.orvel({"set-monitor", "HDMI-9", session.home().file("pic.png")});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(
        unknown.err,
        fmt::format("Error: Failed to set monitor wallpaper: Monitor 'HDMI-9' not found. Available: [\"{}\"]\n", name));

    auto known = session.orvel({"set-monitor", name, session.home().file("pic.png"), "--mode", "Fit"});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(known.out, fmt::format("Wallpaper set on {}: {}\n", name, session.home().file("pic.png")));
    EXPECT_EQ(known.err, "");  // no spinner when standard error is not a terminal
    // An 8x8 picture fitted to 64x48 grows to 48x48 and is centred, so it covers x from 8 to 55.
    // The point (32, 24) is inside it, while x = 4 lies in the left bar, which must be black.
    EXPECT_EQ(root_pixel(session.x_client(), 32, 24), kGreen);
    EXPECT_EQ(root_pixel(session.x_client(), 4, 24), (Rgba{0, 0, 0, 255}));
}

TEST(DaemonWallpaper, DefaultWallpaperAtStartAndAfterReconnect) {
    DaemonSession session;
    // The picture and the configuration must exist before the daemon starts, as the default is
    // shown without any request. The "~" in the source has to expand to the session's home, where
    // the picture is.
    write_solid_png(session.home().file("default.png"), 8, 8, kBlue);
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml",
               "[default]\nsource = \"~/default.png\"\nmode = \"stretch\"\n");
    ASSERT_TRUE(session.start_daemon()) << session.log();
    EXPECT_EQ(shown(session), kBlue);

    // A new X server starts without the picture, so the daemon has to notice the loss, connect
    // again and paint the default once more. No reply marks that moment, hence the wait.
    ASSERT_TRUE(session.restart_x_server());
    EXPECT_TRUE(wait_until([&] { return shown(session) == kBlue; }, 5s));
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

TEST(DaemonWallpaper, SetMonitorSpinsOnATerminalAndErasesTheSpinner) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    // A download that takes a while keeps the request out while the spinner turns.
    HttpServer server;
    const Bytes green = encode_png(solid_image(8, 8, kGreen));
    server.route("/pic.png", HttpServer::Reply{.body = std::string(green.begin(), green.end()), .delay = 600ms});
    const std::string name =
        nlohmann::json::parse(session.raw_request("{\"command\":\"query_monitors\"}\n"))["data"]["monitors"][0]["name"];
    // `script` gives the client a terminal; its output is what the terminal got.
    const std::string command = fmt::format("{} set-monitor {} {}", orvel_binary(), name, server.url("/pic.png"));
    // The "c" flag takes the command as one string and "e" makes script return that command's exit
    // status, which is checked below. The environment is passed as a map, so each entry is split
    // at its first "=": "A=b=c" becomes A with the value "b=c".
    auto result = run_process("/usr/bin/script", {"-qfec", command, "/dev/null"}, [&] {
        std::map<std::string, std::optional<std::string>> env;
        for (const auto& entry : session.environment())
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        return env;
    }());
    EXPECT_EQ(result.status, 0) << result.out;
    // A carriage return goes back to the start of the line, and the escape sequence then clears
    // the whole line.
    const std::string erase = "\r\x1b[2K";
    // One of the Braille characters that make up the turning spinner; finding it shows that the
    // spinner was drawn at all.
    EXPECT_NE(result.out.find("\u280B"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Setting wallpaper on " + name + "..."), std::string::npos);
    const auto last_erase = result.out.rfind(erase);
    const auto reply = result.out.find("Wallpaper set on " + name);
    // Both positions must be real before they are compared. A missing reply would give npos, the
    // largest value, and the comparison would pass.
    ASSERT_NE(last_erase, std::string::npos);
    ASSERT_NE(reply, std::string::npos);
    // The last erase has to come before the reply. If it came later, it would wipe the reply off
    // the terminal.
    EXPECT_LT(last_erase, reply);
}

}  // namespace
}  // namespace orvel::testing
