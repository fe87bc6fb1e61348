/*
 * Checks the set of playlists kept per output, both on disk and as JSON text. The fixture points
 * XDG_CACHE_HOME into a temporary directory, so the paths that save and load use resolve there.
 * One test sends two playlists through a save and a load, and the other covers the missing file
 * and texts that must be refused.
 */
#include "state/output_playlists.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using config_tests::ScopedEnv;

class OutputPlaylistsTest : public ::testing::Test {
protected:
    // Must stay above xdg: members are initialised in order of declaration, and xdg's value is
    // built from scratch.path().
    testing::TempDir scratch;
    ScopedEnv xdg{"XDG_CACHE_HOME", (fs::path(scratch.path()) / "cache").string()};
};

TEST_F(OutputPlaylistsTest, SavedBesideTheScreensPlaylistWhichItLeavesAlone) {
    PlaylistState screen =
        PlaylistState::create("/w", sources::SourceType::Local, {"/w/a.png"}, false, config::ScaleMode::Fill);
    ASSERT_TRUE(screen.save());
    // Taken before the outputs are saved, so the last check can show that their save left these
    // bytes alone.
    const std::string screen_text = testing::read_file(PlaylistState::state_path().string());

    OutputPlaylists playlists;
    PlaylistState left = PlaylistState::create("/left", sources::SourceType::Local, {"/left/a.png", "/left/b.png"},
                                               true, config::ScaleMode::Fit);
    left.current_index = 1;
    playlists.outputs.emplace("DP-1", left);
    playlists.outputs.emplace("HDMI-1", PlaylistState::create("/right", sources::SourceType::Local, {"/right/a.png"},
                                                              false, config::ScaleMode::Center));
    ASSERT_TRUE(playlists.save());
    EXPECT_EQ(OutputPlaylists::path(), PlaylistState::state_path().parent_path() / "outputs.json");

    auto loaded = OutputPlaylists::load();
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, playlists);
    EXPECT_EQ(testing::read_file(PlaylistState::state_path().string()), screen_text);
}

TEST_F(OutputPlaylistsTest, NoFileIsNoneAndABadFileIsAnError) {
    auto none = OutputPlaylists::load();
    // A missing file counts as success with an empty map, not as an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->outputs.empty());

    struct Case {
        std::string text;
        // A fragment looked for anywhere in the full report, not the whole message.
        std::string_view says;
    };
    for (const Case& c :
         {Case{R"({"version": 2, "outputs": {}})", "unknown version 2"}, Case{R"({"outputs": {}})", "version"},
          Case{R"({"version": 1, "outputs": {"DP-1": {"source": "/w"}}})", "The playlist of DP-1"},
          Case{"[]", "not a JSON object"}}) {
        auto read = OutputPlaylists::from_json(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().report().find(c.says), std::string::npos) << read.error().report();
    }
}

}  // namespace
}  // namespace orvel::state
