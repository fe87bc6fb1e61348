/*
 * Runs the command-line program as a child process against a real X server and judges it by exit
 * status, printed text, pixels on the root window and the JSON files it saves. A DaemonSession
 * gives each test its own home folder, screen and cache, so a test builds its pictures first,
 * issues commands in order, and then reads back what they left behind. No state passes between
 * commands except through those files and the screen, which is why the playlist tests check the
 * saved index as well as the colour shown. The daemon stays off except in the last test, where its
 * presence changes what a command does.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.hpp"
#include "support/http_server.hpp"
#include "support/unwritten_fifo.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Three solid pictures a.png (red), b.png (green), c.png (blue) in a folder.
std::string three_picture_folder(const DaemonSession& session) {
    // The names sort in the order red, green, blue, so a colour on the root tells which index is
    // showing: 0 is red, 1 is green, 2 is blue. Tests that overwrite or add files here rely on
    // that order.
    const std::string folder = session.home().file("walls");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/a.png", 8, 8, kRed);
    write_solid_png(folder + "/b.png", 8, 8, kGreen);
    write_solid_png(folder + "/c.png", 8, 8, kBlue);
    return folder;
}

// Reads the file afresh at each call, so call it after the command whose effect is wanted. Text
// that is not JSON makes parse throw, which fails the test.
nlohmann::json saved_playlist(const DaemonSession& session) {
    return nlohmann::json::parse(read_file(session.state_path()));
}

// Two colours side by side let a few pixels tell scaling, cropping, centring and repeating apart.
// The picture is four times as wide as high and the screen 4:3, so no two modes give the same
// layout.
TEST(ForegroundStill, EveryModeLandsOnTheRootAsExpected) {
    DaemonSession session;  // 64x48 screen, no daemon
    // 32x8: left half red, right half blue.
    media::RgbaImage picture = solid_image(32, 8, kRed);
    // Columns 16 to 31 turn blue; columns 0 to 15 keep the red that solid_image gave them.
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 16; x < 32; ++x) set_pixel(picture, x, y, kBlue);
    const std::string file = session.home().file("halves.png");
    write_png(file, picture);

    // A screen position, not a picture position, and the colour expected there after the mode has
    // been applied.
    struct Probe {
        std::uint32_t x, y;
        Rgba colour;
    };
    struct Case {
        const char* mode;
        std::vector<Probe> probes;
    };
    // Worked from 32x8 on 64x48. Fit scales by 2 to 64x16 and fills rows 16 to 31, so rows 4 and
    // 44 are black. Fill scales by 6 to 192x48 and shows the middle 64 columns, with the colour
    // edge at x 32. Center covers x 16 to 47 and y 20 to 27. Tile repeats from the top left
    // corner, so x 40 is picture column 8 (red) and x 56 is column 24 (blue). The capitals in TILE
    // show that case does not matter.
    const Case cases[] = {
        {"stretch", {{8, 24, kRed}, {56, 24, kBlue}, {8, 2, kRed}}},
        {"fit", {{8, 24, kRed}, {56, 24, kBlue}, {8, 4, kBlack}, {56, 44, kBlack}}},
        {"fill", {{8, 24, kRed}, {56, 24, kBlue}, {8, 2, kRed}}},
        {"center", {{8, 24, kBlack}, {20, 24, kRed}, {44, 24, kBlue}, {56, 24, kBlack}, {20, 10, kBlack}}},
        {"TILE", {{8, 24, kRed}, {40, 24, kRed}, {24, 2, kBlue}, {56, 46, kBlue}}},
    };
    // The cases share one screen, so each set must also paint over what the previous mode left,
    // such as black bands where a tile now belongs.
    for (const Case& c : cases) {
        auto result = session.orvel({"set", file, "--mode", c.mode});
        ASSERT_EQ(result.status, 0) << c.mode << result.err;
        // The size reported is that of the screen, not the 32x8 of the picture. The text is
        // matched only up to the mode, so its printed spelling is left open.
        EXPECT_NE(result.out.find(fmt::format("Wallpaper set: {} (64x48, mode: ", file)), std::string::npos);
        for (const Probe& probe : c.probes)
            EXPECT_EQ(root_pixel(session.x_client(), probe.x, probe.y), probe.colour)
                << c.mode << " at " << probe.x << "," << probe.y;
    }
}

// Covers two ways to write a colour and one malformed one. The two corners probed, 0,0 and 63,47,
// are the extremes of the 64x48 screen, so a fill that stops short at either end is caught.
TEST(ForegroundStill, AColourFillsTheRootAndGoesOnRecord) {
    DaemonSession session;
    for (const auto& [text, colour] : {std::pair{"#0f0", kGreen}, std::pair{"rgb:ff/0/0", kRed}}) {
        auto set = session.orvel({"set", text});
        ASSERT_EQ(set.status, 0) << text << ": " << set.err;
        EXPECT_EQ(root_pixel(session.x_client(), 0, 0), colour) << text;
        EXPECT_EQ(root_pixel(session.x_client(), 63, 47), colour) << text;
    }
    // The record holds the last colour set, rewritten in one form: rgb:ff/0/0 becomes #ff0000,
    // whatever spelling was typed.
    const auto record = nlohmann::json::parse(read_file(session.cache_dir() + "/orvel/current.json"));
    EXPECT_EQ(record["screen"]["source"], "#ff0000");

    // Five digits cannot be split evenly into three fields. The refusal has to come before
    // anything is drawn, so the root is still red from the loop above.
    auto bad = session.orvel({"set", "#12345"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "Error: Invalid colour: #12345\n\nCaused by:\n    expected #rgb, #rrggbb or rgb:r/g/b with one to four "
              "hex digits per field\n");
    EXPECT_EQ(root_pixel(session.x_client(), 0, 0), kRed);
}

// Asking for a fade is not an error here: the command exits with 0, prints the notice on standard
// output, and has the picture in place by the time it returns.
TEST(ForegroundStill, ATransitionAskedForWithoutTheDaemonIsSaidToBeInstant) {
    DaemonSession session;
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    auto result = session.orvel({"set", session.home().file("red.png"), "--transition", "fade"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Transitions need the daemon; without it the wallpaper changes at once"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
}

// Feeds the command files that exist but hold no usable picture, then a path that does not exist,
// then things that are not regular files. Each group has its own error text.
TEST(ForegroundStill, BadPicturesFailCleanly) {
    DaemonSession session;
    write_solid_png(session.home().file("real.png"), 4, 4, kRed);
    // Valid PNG bytes serve as raw material: cut in half they make a truncated file, and whole but
    // named .jpg they show that the extension, not the content, picks the decoder.
    const std::string real = read_file(session.home().file("real.png"));
    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    // The message says "with specified format" when the extension names one. The file called noext
    // gives no such hint, so its expected text ends before those words.
    const Case cases[] = {
        {"empty.png", "", "Error: Failed to decode image with specified format"},
        {"truncated.png", real.substr(0, real.size() / 2), "Error: Failed to decode image with specified format"},
        {"named.jpg", real, "Error: Failed to decode image with specified format"},
        {"garbage.webp", "RIFF\x10\x00\x00\x00WEBPVP8 junkjunk", "Error: Failed to decode image with specified format"},
        {"noext", "not a picture", "Error: Failed to decode image"},
    };
    for (const Case& c : cases) {
        write_file(session.home().file(c.name), c.content);
        auto result = session.orvel({"set", session.home().file(c.name)});
        EXPECT_EQ(result.status, 1) << c.name;
        // Only the start is compared, because the decoder's own reason may follow and differs from
        // one broken file to the next.
        EXPECT_TRUE(result.err.starts_with(c.error)) << c.name << ": " << result.err;
    }
    auto missing = session.orvel({"set", session.home().file("nothing.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Path does not exist: " + session.home().file("nothing.png") +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");

    // Opening a named pipe for reading normally blocks until someone writes, so a command that
    // opened this one could hang. The link to /dev/null has a picture's name but leads to a
    // device, so the kind must be that of the target, not of the link.
    UnwrittenFifo pipe(session.home().file("pipe.png"));
    std::filesystem::create_symlink("/dev/null", session.home().file("null.png"));
    for (const auto& [name, kind] :
         {std::pair{"pipe.png", "a named pipe"}, std::pair{"null.png", "a character device"}}) {
        auto special = session.orvel({"set", session.home().file(name)});
        EXPECT_EQ(special.status, 1) << name;
        EXPECT_EQ(special.err, fmt::format("Error: Not a regular file: {} ({})\n", session.home().file(name), kind));
    }
    // Checks that the pipe was turned down by its kind alone, without being opened for reading.
    EXPECT_FALSE(pipe.held_a_reader());
}

// The command has to resolve names against the directory it is started in, so every case runs with
// orvel_in and picks a picture whose colour identifies the file found.
TEST(ForegroundStill, RelativePathsAndFileUrisNameTheFilesWhereTheCommandRuns) {
    DaemonSession session;
    const std::string pics = session.home().file("pics");
    std::filesystem::create_directories(pics + "/sub");
    write_solid_png(pics + "/red.png", 8, 8, kRed);
    write_solid_png(pics + "/my green.png", 8, 8, kGreen);
    write_solid_png(pics + "/sub/blue.png", 8, 8, kBlue);
    struct Case {
        std::string directory;
        std::string source;
        Rgba colour;
    };
    // The rows cover a plain name, a climb through .. with a space in the name, a redundant ./
    // step, a file URI with an empty host, and one with localhost, where %20 must decode to the
    // space in "my green.png".
    const Case cases[] = {
        {pics, "red.png", kRed},
        {pics + "/sub", "../my green.png", kGreen},
        {session.home().path(), "pics/sub/./blue.png", kBlue},
        {pics + "/sub", "file://" + pics + "/red.png", kRed},
        {pics, "file://localhost" + pics + "/my%20green.png", kGreen},
    };
    for (const Case& c : cases) {
        auto result = session.orvel_in(c.directory, {"set", c.source});
        ASSERT_EQ(result.status, 0) << c.source << ": " << result.err;
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), c.colour) << c.source;
    }
    // The path after the host names a picture that exists on this machine, so the failure can only
    // come from the host. Ignoring the host would show the local file instead.
    auto remote = session.orvel_in(pics, {"set", "file://nas" + pics + "/red.png"});
    EXPECT_EQ(remote.status, 1);
    EXPECT_EQ(remote.err, "Error: Only local file:// URIs are supported: file://nas" + pics + "/red.png\n");
}

// The heading repeats the folder as typed, while the entries are absolute, so a line can be pasted
// into a command run from another directory.
TEST(ForegroundList, ListsARelativeFolderWithPathsThatWorkAnywhere) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);
    auto listed = session.orvel_in(session.home().path(), {"list", "walls"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, fmt::format("Found 3 images in walls:\n  {0}/a.png\n  {0}/b.png\n  {0}/c.png\n", folder));
}

TEST(ForegroundStill, DownloadsAndReportsHttpErrors) {
    DaemonSession session;
    HttpServer server;
    const Bytes green = encode_png(solid_image(8, 8, kGreen));
    // The body is built from a pair of iterators because PNG data contains zero bytes, at which a
    // string made from a plain character pointer would end.
    server.route("/green.png", std::string(green.begin(), green.end()), "image/png");
    auto ok = session.orvel({"set", server.url("/green.png")});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(root_pixel(session.x_client(), 10, 10), kGreen);

    // No route was registered for this path, so the server's 404 reaches the user as one line with
    // the status and the full address.
    auto missing = session.orvel({"set", server.url("/gone.png")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: HTTP error 404 Not Found: " + server.url("/gone.png") + "\n");
}

// Walks one playlist through set, next, prev and status. Saved indexes count from 0 and printed
// positions from 1, so index 1 appears as [2/3].
TEST(ForegroundPlaylist, FolderBecomesAPlaylistThatNextAndPrevStep) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);

    auto set = session.orvel({"set", folder});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("Playlist created: 3 images, shuffled: false"), std::string::npos);
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kRed);
    auto playlist = saved_playlist(session);
    EXPECT_EQ(playlist["images"].size(), 3u);
    EXPECT_EQ(playlist["current_index"], 0);
    EXPECT_EQ(playlist["source_type"], "local");

    auto next = session.orvel({"next"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("Next [2/3]: " + folder + "/b.png"), std::string::npos);
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kGreen);

    // The first prev goes from index 1 back to 0; the second has nothing before it and wraps to
    // index 2, printed as [3/3].
    ASSERT_EQ(session.orvel({"prev"}).status, 0);
    auto wrap = session.orvel({"prev"});
    EXPECT_NE(wrap.out.find("Prev [3/3]: " + folder + "/c.png"), std::string::npos);
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kBlue);
    EXPECT_EQ(saved_playlist(session)["current_index"], 2);

    auto status = session.orvel({"status"});
    ASSERT_EQ(status.status, 0);
    // The time of the last update changes with each run, so the text is compared up to it and the
    // ending is checked separately.
    const std::string expected_head = fmt::format(
        "orvel playlist status\n---------------------\nSource: {}\nType: Local\nImages: 3 total\nCurrent: [3/3]\n"
        "  {}/c.png\nShuffled: false\nMode: Fill\nLast updated: ",
        folder, folder);
    EXPECT_TRUE(status.out.starts_with(expected_head)) << status.out;
    EXPECT_TRUE(status.out.ends_with(" UTC\n")) << status.out;
}

TEST(ForegroundPlaylist, ARelativeFolderIsSavedAbsoluteSoStepsWorkFromAnotherDirectory) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);
    // The leading ./ and the trailing slash must both be gone from the saved source, which is
    // compared with the plain absolute folder.
    auto set = session.orvel_in(session.home().path(), {"set", "./walls/"});
    ASSERT_EQ(set.status, 0) << set.err;
    auto playlist = saved_playlist(session);
    EXPECT_EQ(playlist["source"], folder);
    EXPECT_EQ(playlist["images"][1], folder + "/b.png");

    // This directory has no walls folder in it. Had the playlist kept relative paths, next would
    // look for elsewhere/walls/b.png and fail.
    const std::string elsewhere = session.home().file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    auto next = session.orvel_in(elsewhere, {"next"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kGreen);
    EXPECT_EQ(saved_playlist(session)["current_index"], 1);
}

TEST(ForegroundPlaylist, AStepPassesOverPicturesThatNoLongerDecode) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    // The file is spoiled after the playlist was saved, so the list still names it and the fault
    // shows only when next tries to decode it.
    write_file(folder + "/b.png", "no longer a picture");

    auto next = session.orvel({"next"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("WARN  orvel: Skipping " + folder + "/b.png: Failed to decode image with specified format"),
              std::string::npos)
        << next.out;
    // From index 0 the step tries b.png at 1, warns, and goes on to c.png at 2, which is why the
    // position jumps to 3/3.
    EXPECT_NE(next.out.find("Next [3/3]: " + folder + "/c.png"), std::string::npos) << next.out;
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kBlue);

    // Once round the list and no further.
    write_file(folder + "/a.png", "");
    write_file(folder + "/c.png", "");
    // With all three pictures spoiled, the search from index 2 must end after three attempts
    // instead of circling for ever. The error gives that count, and the saved index is still 2.
    auto none = session.orvel({"next"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.starts_with("Error: None of the 3 images of the playlist could be shown\n")) << none.err;
    EXPECT_EQ(saved_playlist(session)["current_index"], 2);
}

TEST(ForegroundPlaylist, RecursiveFolderAndIndexPageBecomePlaylists) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);
    std::filesystem::create_directories(folder + "/more");
    write_solid_png(folder + "/more/d.png", 8, 8, kGreen);
    // Neither this file nor the dot file below belongs in the playlist. The exact comparison that
    // follows would reveal either one, and it also fixes the order, with the subfolder's picture
    // last.
    write_file(folder + "/e.bmp", "BM");
    write_file(folder + "/.f.png", "");
    auto set = session.orvel({"set", folder, "--recursive"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(saved_playlist(session)["images"],
              nlohmann::json({folder + "/a.png", folder + "/b.png", folder + "/c.png", folder + "/more/d.png"}));

    HttpServer server;
    const Bytes red = encode_png(solid_image(8, 8, kRed));
    const Bytes blue = encode_png(solid_image(8, 8, kBlue));
    // The links are relative, so they must be joined to the page's address to give the saved image
    // addresses. The parent link must not become an image.
    server.route("/walls/", R"(<a href="../">up</a> <a href="one.png">1</a> <a href="two.png">2</a>)", "text/html");
    server.route("/walls/one.png", std::string(red.begin(), red.end()), "image/png");
    server.route("/walls/two.png", std::string(blue.begin(), blue.end()), "image/png");
    auto index = session.orvel({"set", server.url("/walls/")});
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kRed);
    auto playlist = saved_playlist(session);
    EXPECT_EQ(playlist["source_type"], "http");
    EXPECT_EQ(playlist["images"], nlohmann::json({server.url("/walls/one.png"), server.url("/walls/two.png")}));
    // The saved playlist now holds addresses, so this step has to download two.png before it can
    // show blue.
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    EXPECT_EQ(root_pixel(session.x_client(), 5, 5), kBlue);
}

TEST(ForegroundPlaylist, StatusWithAnIndexPastTheEndSkipsTheImageLine) {
    DaemonSession session;
    std::filesystem::create_directories(session.cache_dir() + "/orvel");
    // Written by hand to get a state with one image and index 1, where only index 0 is valid. The
    // line break inside the raw string is harmless, as JSON allows white space between members.
    write_file(session.state_path(), R"({"source":"/w","source_type":"local","images":["/w/a.png"],"current_index":1,
        "shuffled":true,"mode":"tile","last_updated":"2024-05-01T12:30:00.250Z"})");
    auto status = session.orvel({"status"});
    // The position is printed as stored, [2/1], with no path under it. The time loses its T and Z
    // but keeps its milliseconds.
    EXPECT_EQ(status.out,
              "orvel playlist status\n---------------------\nSource: /w\nType: Local\nImages: 1 total\nCurrent: [2/1]\n"
              "Shuffled: true\nMode: Tile\nLast updated: 2024-05-01 12:30:00.250 UTC\n");
}

// For status, having no playlist is ordinary news on standard output; for next it is an error on
// standard error with exit status 1.
TEST(ForegroundPlaylist, MessagesForEmptyAndMissingPlaylists) {
    DaemonSession session;
    auto status = session.orvel({"status"});
    EXPECT_EQ(status.out, "No active playlist.\nUse 'orvel set <directory>' to create one.\n");
    auto next = session.orvel({"next"});
    EXPECT_EQ(next.status, 1);
    EXPECT_EQ(next.err, "Error: No active playlist. Use 'orvel set <directory>' first.\n");

    std::filesystem::create_directories(session.home().file("empty"));
    auto empty = session.orvel({"set", session.home().file("empty")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "Error: No images found in source: " + session.home().file("empty") + "\n");
}

// One picture leaves nothing to rotate, so the command must show it, warn and return. If it went
// into rotation, this call would not come back.
TEST(ForegroundPlaylist, SingleImageWithIntervalWarnsAndSavesNothing) {
    DaemonSession session;
    const std::string folder = session.home().file("one");
    std::filesystem::create_directories(folder);
    write_solid_png(folder + "/only.png", 4, 4, kGreen);
    auto result = session.orvel({"set", folder, "--interval", "5m"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("WARN  orvel: --interval requires a directory source with multiple images"),
              std::string::npos);
    EXPECT_NE(result.err.find("Note: Daemon not running. Using foreground rotation (blocks terminal)."),
              std::string::npos);
    // No playlist file is written, so a later next would not find a one-picture list to step
    // through.
    EXPECT_FALSE(std::filesystem::exists(session.state_path()));
    EXPECT_EQ(root_pixel(session.x_client(), 1, 1), kGreen);
}

TEST(ForegroundPlaylist, RotationStepsAndRereadsTheFile) {
    DaemonSession session;
    const std::string folder = three_picture_folder(session);
    auto env = session.environment();
    // Started as a separate child, since rotation keeps its terminal busy and the test has to run
    // another command meanwhile. Its output goes to a file that can be polled.
    auto rotation = ChildProcess::spawn({orvel_binary(), "set", folder, "--interval", "1s"}, env,
                                        session.home().file("rotation.log"));
    ASSERT_TRUE(rotation.has_value());
    // Waiting for the first rotation ensures that the playlist has been saved and advanced before
    // the other command steps it.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(session.home().file("rotation.log")).find("Rotated to [2/3]") != std::string::npos; },
        10s));
    // Another terminal steps the playlist; the rotation continues from there.
    ASSERT_EQ(session.orvel({"next"}).status, 0);  // now at 3/3
    // From index 2 the next rotation wraps to 0, printed as [1/3]. Ten seconds leaves room for
    // several one-second intervals on a slow machine.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(session.home().file("rotation.log")).find("Rotated to [1/3]") != std::string::npos; },
        10s))
        << read_file(session.home().file("rotation.log"));
    rotation->stop();
}

// A new server starts with an empty background, as after a login; no
// daemon runs to be waited for.
void start_a_fresh_x_server(DaemonSession& session) {
    // The old client connection dies with the server, so it has to be renewed before a pixel can
    // be read. The black pixel proves that a colour seen later was drawn by restore. A failed
    // ASSERT leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    session.x_server().kill();
    auto restarted = session.x_server().restart();
    ASSERT_TRUE(restarted) << restarted.error().report();
    session.reconnect_client();
    ASSERT_EQ(root_pixel(session.x_client(), 4, 4), kBlack);
}

TEST(ForegroundRecord, RestoreAndQueryReadTheScreenRecordWithoutADaemon) {
    DaemonSession session;
    // Before anything has been set, both restore and query fail with status 1, rather than
    // reporting an empty record as success.
    auto nothing = session.orvel({"restore"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_TRUE(nothing.err.starts_with("Error: No wallpaper on record")) << nothing.err;
    EXPECT_EQ(session.orvel({"query", "current"}).status, 1);

    const std::string folder = three_picture_folder(session);
    ASSERT_EQ(session.orvel({"set", folder}).status, 0);
    // Moves the playlist to b.png, so that a restore starting over from the first image would show
    // red and be caught.
    ASSERT_EQ(session.orvel({"next"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(start_a_fresh_x_server(session));
    auto restored = session.orvel({"restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kGreen);  // the playlist where it was

    auto current = session.orvel({"query", "current"});
    ASSERT_EQ(current.status, 0) << current.err;
    const auto document = nlohmann::json::parse(current.out);
    EXPECT_EQ(document["source"], folder + "/b.png");
    // Tells the caller that the answer came from the saved record and not from a running daemon.
    EXPECT_EQ(document["from_record"], true);
    auto path = session.orvel({"query", "current", "--path"});
    ASSERT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(path.out, folder + "/b.png\n");

    // A colour has no file: --path prints nothing for it.
    ASSERT_EQ(session.orvel({"set", "#00f"}).status, 0);
    // A colour takes over the record from the playlist, written out in full: #00f becomes #0000ff.
    // The restore further down must therefore give blue, not the green of b.png.
    EXPECT_EQ(nlohmann::json::parse(session.orvel({"query", "current"}).out)["source"], "#0000ff");
    path = session.orvel({"query", "current", "--path"});
    EXPECT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(path.out, "");
    ASSERT_NO_FATAL_FAILURE(start_a_fresh_x_server(session));
    ASSERT_EQ(session.orvel({"restore"}).status, 0);
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kBlue);
}

// With a daemon up, restore counts as a success that does no work: status 0, one line of
// explanation, and the red picture still on the root.
TEST(ForegroundRecord, RestoreLeavesARunningDaemonAlone) {
    DaemonSession session;
    write_solid_png(session.home().file("red.png"), 8, 8, kRed);
    ASSERT_TRUE(session.start_daemon()) << session.log();
    ASSERT_EQ(session.orvel({"set", session.home().file("red.png")}).status, 0);
    auto restored = session.orvel({"restore"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "The daemon is running and keeps the screen itself; nothing to restore\n");
    EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kRed);
}

}  // namespace
}  // namespace orvel::testing
