#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "config/types.hpp"
#include "support/process.hpp"

namespace orvel::config {
namespace {

const std::filesystem::path kExample =
    std::filesystem::path(orvel::testing::source_root()) / "dist" / "orvel.toml.example";

// Every key the configuration understands, as dotted paths; entries of
// arrays of tables are named by the array ("workspaces.id").
const std::set<std::string> kSchemaKeys = {
    "general.mode",
    "general.restore",
    "general.span",
    "general.backend",
    "general.exif_orientation",
    "animation.enabled",
    "animation.max_fps",
    "animation.pause_on_idle",
    "animation.compact_frames",
    "animation.frame_memory_mb",
    "video.hwdec",
    "cache.directory",
    "cache.max_size_mb",
    "cache.max_age_days",
    "cache.screen_memory_mb",
    "default.source",
    "default.mode",
    "default.slideshow.enabled",
    "default.slideshow.interval",
    "default.slideshow.shuffle",
    "workspaces.id",
    "workspaces.name",
    "workspaces.source",
    "workspaces.mode",
    "monitors.name",
    "monitors.source",
    "monitors.mode",
    "monitors.slideshow.enabled",
    "monitors.slideshow.interval",
    "monitors.slideshow.shuffle",
    "transition.kind",
    "transition.duration",
    "transition.step_rate",
    "hooks.on_change",
    "hooks.timeout",
};

std::string read_example() {
    std::ifstream file(kExample);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// In the example, "#key = value" (no space after the "#") is a setting that
// is off by default and "# text" is commentary; this switches them all on.
std::string with_optional_settings_enabled(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        // The size check leaves a bare "#" alone, and the test for a second "#" leaves "##" lines
        // alone. "#max_fps = 60" loses one character and becomes "max_fps = 60".
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line[1] != '#') line.erase(0, 1);
        out += line + "\n";
    }
    return out;
}

// Recurses into tables, inline ones included, and adds a path only at a leaf. Entries of an array
// of tables share the array's path, so the set merges their keys: two monitors with a name give
// one "monitors.name". An empty table adds nothing.
void collect_keys(const toml::table& table, const std::string& prefix, std::set<std::string>& keys) {
    for (const auto& [key, node] : table) {
        const std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
        if (const toml::table* inner = node.as_table()) {
            collect_keys(*inner, path, keys);
        } else if (const toml::array* array = node.as_array(); array != nullptr && array->is_array_of_tables()) {
            for (const toml::node& element : *array) collect_keys(*element.as_table(), path, keys);
        } else {
            keys.insert(path);
        }
    }
}

TEST(ExampleConfig, LoadsToExactlyTheBuiltInDefaults) {
    auto loaded = Config::load(kExample);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, Config{});
    auto empty = Config::parse("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*loaded, *empty);
}

TEST(ExampleConfig, NamesEveryKeyOfTheSchemaWithItsDefault) {
    const std::string enabled = with_optional_settings_enabled(read_example());

    auto config = Config::parse(enabled);
    ASSERT_TRUE(config) << config.error().report();

    std::set<std::string> keys;
    collect_keys(toml::parse(enabled), "", keys);
    EXPECT_EQ(keys, kSchemaKeys);
    // Every documented key is one the reader knows.
    EXPECT_EQ(Config::parse_with_warnings(enabled)->warnings, std::vector<std::string>{});

    // Switched on, the optional tables still carry the defaults they would
    // have if written empty.
    EXPECT_EQ(config->general, GeneralConfig{});
    EXPECT_EQ(config->animation, AnimationConfig{});
    EXPECT_EQ(config->cache.max_size_mb, CacheConfig{}.max_size_mb);
    EXPECT_EQ(config->cache.max_age_days, CacheConfig{}.max_age_days);
    EXPECT_EQ(config->cache.screen_memory_mb, CacheConfig{}.screen_memory_mb);
    EXPECT_EQ(config->default_.slideshow, SlideshowConfig{});
    ASSERT_EQ(config->workspaces.size(), 1u);
    EXPECT_EQ(config->workspaces[0].mode, GeneralConfig{}.mode);
    ASSERT_EQ(config->monitors.size(), 1u);
    EXPECT_EQ(config->monitors[0].slideshow, SlideshowConfig{});
}

TEST(ExampleConfig, EverySettingHasAOneLineCommentAbove) {
    std::istringstream lines(with_optional_settings_enabled(read_example()));
    std::string previous;
    int settings = 0;
    // The update of previous runs after continue as well, so comment lines are remembered; a blank
    // line between a comment and its setting would fail the check.
    for (std::string line; std::getline(lines, line); previous = line) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        ++settings;
        EXPECT_TRUE(previous.starts_with("# ")) << "no comment above: " << line;
    }
    // One line per key, except the monitors' slideshow: an inline table
    // whose three keys share a line.
    EXPECT_EQ(settings, static_cast<int>(kSchemaKeys.size()) - 2);
}

}  // namespace
}  // namespace orvel::config
