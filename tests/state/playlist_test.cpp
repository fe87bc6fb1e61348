/*
 * Tests the playlist state from its file path through saving, loading and reloading to stepping
 * between images. The fixture tests share one pattern: XDG_CACHE_HOME points into a temporary
 * directory, a state file is saved or written by hand there, and the result of load or reload is
 * compared. Loading has three outcomes, namely an error, no playlist and a playlist, and the tests
 * keep them apart. The stepping tests work in memory alone and set current_index directly before
 * calling next or prev.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "state/playlist.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/unwritten_fifo.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using config::ScaleMode;
using config_tests::ScopedEnv;
using sources::SourceType;

// Only the names matter; no such files are created. They are in sorted order, which the shuffle
// test relies on when it compares sorted lists.
std::vector<std::string> five_images() { return {"/w/a.png", "/w/b.png", "/w/c.png", "/w/d.png", "/w/e.png"}; }

// Every test gets its own cache directory through XDG_CACHE_HOME, and a HOME
// that would show if the wrong one were used.
class PlaylistTest : public ::testing::Test {
protected:
    fs::path cache_home() const { return fs::path(scratch.path()) / "cache"; }
    // Spelled out here rather than taken from PlaylistState::state_path(), so a wrong path in the
    // code under test shows up.
    fs::path state_file() const { return cache_home() / "orvel" / "state.json"; }
    // Puts any text in place of the state file. The directory has to be made first, because no
    // save may have run yet in the test.
    void write_state(const std::string& text) {
        fs::create_directories(state_file().parent_path());
        testing::write_file(state_file().string(), text);
    }
    // Builds a state file that loads, with at most one member changed. The replacement is raw
    // JSON, so a string needs its own quotes: valid_state("mode", R"("huge")") writes "mode":
    // "huge", while valid_state("mode") leaves the member out. Without arguments no key matches
    // and the text stays whole.
    static std::string valid_state(std::string_view replace_key = "", std::string_view with = "") {
        std::vector<std::pair<std::string, std::string>> members{{"source", R"("/w")"},
                                                                 {"source_type", R"("local")"},
                                                                 {"images", R"(["/w/a.png"])"},
                                                                 {"current_index", "0"},
                                                                 {"shuffled", "false"},
                                                                 {"mode", R"("fit")"},
                                                                 {"last_updated", R"("2024-05-01T12:30:00.120Z")"}};
        std::string text = "{";
        for (const auto& [key, value] : members) {
            if (key == replace_key && with.empty()) continue;
            // A length above 1 means that a member already follows the brace. Testing the text
            // rather than the loop position keeps commas right even if the first member is left
            // out.
            if (text.size() > 1) text += ", ";
            text += fmt::format("\"{}\": {}", key, key == replace_key ? with : value);
        }
        return text + "}";
    }

    // Declared before the two ScopedEnv members because their initialisers read scratch.path().
    testing::TempDir scratch;
    ScopedEnv xdg{"XDG_CACHE_HOME", (fs::path(scratch.path()) / "cache").string()};
    ScopedEnv home{"HOME", (fs::path(scratch.path()) / "home").string()};
};

TEST(PlaylistStatePath, FollowsTheXdgCacheRules) {
    struct Case {
        std::optional<std::string> xdg;
        std::string_view expected;
    };
    ScopedEnv home("HOME", "/home/ada");
    // Only an absolute XDG_CACHE_HOME counts. A relative, empty or unset one falls back to .cache
    // under HOME.
    for (const Case& c :
         {Case{"/var/cache/ada", "/var/cache/ada/orvel/state.json"},
          Case{"relative/cache", "/home/ada/.cache/orvel/state.json"}, Case{"", "/home/ada/.cache/orvel/state.json"},
          Case{std::nullopt, "/home/ada/.cache/orvel/state.json"}}) {
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(PlaylistState::state_path(), fs::path(c.expected)) << c.xdg.value_or("<unset>");
    }
    // Having no base directory at all can be tried directly here, without changing the user the
    // process runs as.
    EXPECT_EQ(state_path_in(std::nullopt), fs::path("/tmp/orvel/state.json"));
}

// The real fallback needs a user without a home: a child process switches to
// a user id that has no entry in the user database.
TEST(PlaylistStatePath, FallsBackToTmpWithoutAnyHomeDirectory) {
    // Switching to an arbitrary user id needs root, so other users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    // Counts up from an arbitrary id until the user database has no entry, since an entry could
    // supply a home directory even with HOME unset.
    uid_t homeless = 48'213;
    while (::getpwuid(homeless) != nullptr) ++homeless;
    // After fork the child has its own copy of memory, so the path it computes has to come back
    // through a pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child changes its environment and user without touching the test process. It leaves
    // through _exit, so it neither runs the remaining tests nor flushes output buffers copied from
    // the parent.
    if (child == 0) {
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("HOME");
        // The group goes first: once setuid has given up root, setgid would be refused. Exit
        // status 2 then fails the status check in the parent.
        if (::setgid(homeless) != 0 || ::setuid(homeless) != 0) ::_exit(2);
        std::string path = PlaylistState::state_path().string();
        (void)!::write(out[1], path.data(), path.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string path;
    char buffer[256];
    // Reads until end of file, which comes only when each write end is closed. That is why the
    // parent closes its own copy beforehand; otherwise this loop would never end.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) path.append(buffer, got);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(path, "/tmp/orvel/state.json");
}

TEST_F(PlaylistTest, SaveWritesTheSevenKeysInOrderAndLoadReadsThemBack) {
    // The second name holds quotes and a newline, so the test also covers JSON escaping on the way
    // out and back.
    PlaylistState playlist =
        PlaylistState::create("/w", SourceType::Local, {"/w/a.png", "/w/\"quoted\"\n.png"}, true, ScaleMode::Center);
    playlist.current_index = 1;
    ASSERT_TRUE(playlist.save());

    // The doubled braces are fmt's way to write single ones, and in the raw string \" and \n are
    // the literal escapes expected in the file. It is built after save() because saving sets
    // last_updated.
    const std::string expected = fmt::format(R"({{
  "source": "/w",
  "source_type": "local",
  "images": [
    "/w/a.png",
    "/w/\"quoted\"\n.png"
  ],
  "current_index": 1,
  "shuffled": true,
  "mode": "center",
  "last_updated": "{}"
}})",
                                             util::format_rfc3339(playlist.last_updated));
    EXPECT_EQ(testing::read_file(state_file().string()), expected);
    // The timestamp ends in Z, for UTC, and the file ends at the closing brace with no newline
    // after it.
    EXPECT_TRUE(expected.ends_with("Z\"\n}"));

    auto loaded = PlaylistState::load();
    ASSERT_TRUE(loaded) << loaded.error().report();
    // Two layers: the outer result says whether loading worked, the inner one whether there was a
    // playlist to load.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, playlist);
}

TEST_F(PlaylistTest, SaveStampsTheTimeAndCreatesTheDirectory) {
    PlaylistState playlist = PlaylistState::create("gh", SourceType::Github, five_images(), false, ScaleMode::Tile);
    // Set back to the default value, so a time at or after "before" can only come from save().
    playlist.last_updated = util::Timestamp{};
    const util::Timestamp before = util::now();
    ASSERT_TRUE(playlist.save());
    EXPECT_GE(playlist.last_updated, before);
    EXPECT_LE(playlist.last_updated, util::now());
    EXPECT_TRUE(fs::is_regular_file(state_file()));
}

TEST_F(PlaylistTest, CreateStartsAtTheFirstImageInTheGivenOrder) {
    const util::Timestamp before = util::now();
    PlaylistState playlist = PlaylistState::create("/w", SourceType::Http, five_images(), true, ScaleMode::Fit);
    // The shuffled flag does not make create() shuffle. The caller's order is kept, and a redraw
    // comes only when next() wraps.
    EXPECT_EQ(playlist.images, five_images());
    EXPECT_EQ(playlist.current_index, 0u);
    EXPECT_TRUE(playlist.shuffled);
    EXPECT_GE(playlist.last_updated, before);
}

TEST_F(PlaylistTest, NoFileMeansNoPlaylistAndReloadKeepsTheOneInMemory) {
    auto loaded = PlaylistState::load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);

    PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, five_images(), false, ScaleMode::Fill);
    const PlaylistState before = playlist;
    // With no file to read, reload succeeds and must not replace the playlist in memory with an
    // empty one.
    ASSERT_TRUE(playlist.reload());
    EXPECT_EQ(playlist, before);
}

TEST_F(PlaylistTest, ReloadTakesWhatTheOtherProcessSaved) {
    PlaylistState ours = PlaylistState::create("/w", SourceType::Local, five_images(), false, ScaleMode::Fill);
    PlaylistState theirs =
        PlaylistState::create("https://h/", SourceType::Http, {"https://h/x.png"}, true, ScaleMode::Stretch);
    ASSERT_TRUE(theirs.save());

    ASSERT_TRUE(ours.reload());
    // Compares whole values, so the source, type, images, flag and mode all have to be taken over,
    // not just the index.
    EXPECT_EQ(ours, theirs);
}

TEST_F(PlaylistTest, ReloadOfABrokenFileFailsAndKeepsTheOneInMemory) {
    PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, five_images(), false, ScaleMode::Fill);
    const PlaylistState before = playlist;
    // The first 50 characters end right after the colon of "images", so the text breaks off before
    // a value.
    write_state(valid_state().substr(0, 50));
    auto reloaded = playlist.reload();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message(), "Failed to parse state file");
    EXPECT_EQ(playlist, before);
}

TEST_F(PlaylistTest, StateFilesThatDoNotParseAreRefused) {
    // Each entry breaks the text or one member's rule. 18446744073709551616 is 2^64, one more than
    // a 64-bit unsigned index can hold, and "1.0" is refused although its value is whole. Names
    // must match in case, so "Fill" fails. The time needs an offset. The last entry inserts a
    // second "mode" just after the brace, so duplicate keys are refused too.
    const std::string broken[] = {
        "",
        valid_state().substr(0, valid_state().size() / 2),
        "[]",
        valid_state("mode"),
        valid_state("last_updated"),
        valid_state("images"),
        valid_state("mode", R"("huge")"),
        valid_state("mode", R"("Fill")"),
        valid_state("source_type", R"("ftp")"),
        valid_state("source_type", R"("GitHub")"),
        valid_state("current_index", "-1"),
        valid_state("current_index", "1.0"),
        valid_state("current_index", "18446744073709551616"),
        valid_state("current_index", R"("3")"),
        valid_state("shuffled", "0"),
        valid_state("images", R"(["/w/a.png", 3])"),
        valid_state("images", R"("/w/a.png")"),
        valid_state("source", "null"),
        valid_state("last_updated", R"("yesterday")"),
        valid_state("last_updated", R"("2024-05-01T12:30:00")"),
        valid_state("last_updated", "1714566600"),
        valid_state().insert(1, R"("mode": "fill", )"),
    };
    for (const std::string& text : broken) {
        write_state(text);
        auto loaded = PlaylistState::load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().message(), "Failed to parse state file") << text;
        // The headline is the same for each broken text, so what exactly went wrong has to be
        // found among the causes.
        EXPECT_FALSE(loaded.error().causes().empty()) << text;
    }
}

TEST_F(PlaylistTest, UnknownKeysAreIgnoredAndOffsetsConvertedToUtc) {
    // The replacement carries an extra member after the timestamp, which puts an unknown key
    // "volume" into the file. 14:30 at +02:00 is 12:30 in UTC.
    write_state(valid_state("last_updated", R"("2024-05-01T14:30:00.120+02:00", "volume": 11)"));
    auto loaded = PlaylistState::load();
    ASSERT_TRUE(loaded) << loaded.error().report();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->mode, ScaleMode::Fit);
    EXPECT_EQ(util::format_rfc3339((*loaded)->last_updated), "2024-05-01T12:30:00.120Z");
}

TEST_F(PlaylistTest, AnUnreadableFileNamesThePath) {
    // A directory at the file's path makes reading fail even for root, whom permission bits would
    // not stop.
    fs::create_directories(state_file());
    auto loaded = PlaylistState::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), fmt::format("Failed to read state file: {}", state_file().string()));
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});

    // A named pipe in its place is refused, not waited on.
    fs::remove(state_file());
    testing::UnwrittenFifo pipe(state_file().string());
    auto piped = PlaylistState::load();
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().message(), fmt::format("Not a regular file: {} (a named pipe)", state_file().string()));
    EXPECT_FALSE(pipe.held_a_reader());
}

TEST_F(PlaylistTest, SaveFailuresSayWhatFailedAndLoseNothing) {
    PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, five_images(), false, ScaleMode::Fill);

    {  // The cache directory lies under a regular file.
        testing::write_file(scratch.file("plain"), "");
        // Hides the fixture's variable within this block only. The directory "plain/orvel" cannot
        // be made because "plain" is a file.
        ScopedEnv xdg("XDG_CACHE_HOME", scratch.file("plain"));
        auto saved = playlist.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(),
                  fmt::format("Failed to create cache directory: {}/orvel", scratch.file("plain")));
    }
    {  // A directory stands where the file should be.
        fs::create_directories(state_file());
        auto saved = playlist.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(),
                  fmt::format("Failed to write state file: {}: Is a directory (os error 21)", state_file().string()));
        // The directory has to go again, or the first save in the next block would fail as well.
        fs::remove(state_file());
    }
    {  // A file name that is not UTF-8 cannot go into JSON; the old file stays.
        ASSERT_TRUE(playlist.save());
        const std::string saved_text = testing::read_file(state_file().string());
        // A copy takes the bad name, so the playlist that was saved stays as it was. The bytes
        // 0xff and 0xfe never occur in UTF-8.
        PlaylistState odd = playlist;
        odd.images.push_back("/w/\xff\xfe.png");
        auto saved = odd.save();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "Failed to serialize state");
        // Serialising fails without harm to the file: the text from the earlier save must still be
        // there, byte for byte.
        EXPECT_EQ(testing::read_file(state_file().string()), saved_text);
    }
}

TEST(PlaylistStep, NextAndPrevWrapAndStayInBounds) {
    struct Case {
        std::size_t image_count;
        std::uint64_t index;
        bool forward;
        std::uint64_t expected_index;
    };
    // An index past the end acts like the end itself: next goes to 0 and prev to the last image.
    // Plain modulo arithmetic would differ, as 7 with three images would give 8 % 3 = 2 for next
    // and 6 % 3 = 0 for prev, where 0 and 2 are expected. UINT64_MAX covers the index whose
    // increment overflows.
    const Case cases[] = {
        {5, 1, true, 2},           {5, 4, true, 0},  {3, 7, true, 0},  {3, UINT64_MAX, true, 0},
        {5, 3, false, 2},          {5, 0, false, 4}, {3, 3, false, 2}, {3, 7, false, 2},
        {3, UINT64_MAX, false, 2}, {1, 0, true, 0},  {1, 0, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> images = five_images();
        // Cuts the five names down to the wanted count. A count above five would add empty names
        // instead.
        images.resize(c.image_count);
        PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, images, false, ScaleMode::Fill);
        playlist.current_index = c.index;
        std::string image = c.forward ? playlist.next() : playlist.prev();
        EXPECT_EQ(playlist.current_index, c.expected_index)
            << c.image_count << " images at " << c.index << (c.forward ? " next" : " prev");
        EXPECT_EQ(image, images[c.expected_index]);
        EXPECT_EQ(playlist.images, images);
    }
}

TEST(PlaylistStep, AnEmptyListGivesNothingAndChangesNothing) {
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{5}}) {
        PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, {}, true, ScaleMode::Fill);
        playlist.current_index = index;
        // The empty string stands for "no image". The index stays as well, even 5, which is out of
        // range for an empty list.
        EXPECT_EQ(playlist.next(), "");
        EXPECT_EQ(playlist.prev(), "");
        EXPECT_EQ(playlist.current_index, index);
    }
}

// With five images a redraw that keeps the old order has chance 1/120, so
// twenty wraps in a row without any change would mean no reshuffle at all.
TEST(PlaylistStep, ShuffledPlaylistRedrawsTheOrderOnlyWhenNextWraps) {
    PlaylistState playlist = PlaylistState::create("/w", SourceType::Local, five_images(), true, ScaleMode::Fill);
    std::vector<std::string> sorted = five_images();
    int changed_orders = 0;
    for (int wrap = 0; wrap < 20; ++wrap) {
        // Steps 1 to 2, back to 1 and to 0, then wraps backward from 0. None of these moves may
        // redraw the order.
        playlist.current_index = 1;
        const std::vector<std::string> order = playlist.images;
        playlist.next();
        playlist.prev();
        playlist.prev();
        playlist.current_index = 0;
        playlist.prev();
        EXPECT_EQ(playlist.images, order) << "stepping without a forward wrap reshuffled";

        // Index 4 is the last of five, so this next() wraps forward. It must redraw first and then
        // return the first image of the new order, not of the old one.
        playlist.current_index = 4;
        std::string first = playlist.next();
        EXPECT_EQ(playlist.current_index, 0u);
        EXPECT_EQ(first, playlist.images[0]);
        std::vector<std::string> now = playlist.images;
        // Sorts a copy, since the playlist's own order is still needed for the comparison below.
        std::ranges::sort(now);
        EXPECT_EQ(now, sorted) << "the reshuffle must be a permutation";
        // Counted rather than demanded at each wrap, because a fair redraw may happen to give the
        // old order.
        if (playlist.images != order) ++changed_orders;
    }
    EXPECT_GT(changed_orders, 0);

    // Once the flag is off, the same forward wrap must leave the order as it is.
    playlist.shuffled = false;
    const std::vector<std::string> fixed = playlist.images;
    playlist.current_index = 4;
    playlist.next();
    EXPECT_EQ(playlist.images, fixed);
}

}  // namespace
}  // namespace orvel::state
