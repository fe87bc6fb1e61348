/*
 * Checks how a configuration is read, from TOML text in memory up to the file at its default path.
 * The ConfigParse tests cover defaults, values, warnings about unknown keys and the exact form of
 * error reports. The ConfigLoad tests write files into a temporary directory and check how read
 * and parse failures are wrapped: the message names the path and a single cause carries the
 * detail. The ConfigLoadDefault tests redirect the environment first, because the default path is
 * derived from it. Tests that change the working directory or permissions put them back before
 * asserting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "config/types.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "util/log.hpp"

namespace orvel::config {
namespace {

using orvel::config_tests::ScopedEnv;
using orvel::testing::TempDir;

// Builds the path only and creates nothing, so it also serves for files that are meant to be
// missing.
std::filesystem::path path_in(const TempDir& dir, const std::filesystem::path& relative) {
    return std::filesystem::path(dir.path()) / relative;
}

// Writes `contents` to `relative` inside `dir`, creating the directories on
// the way, and returns the file's path.
std::filesystem::path write(const TempDir& dir, const std::filesystem::path& relative, const std::string& contents) {
    std::filesystem::path file = path_in(dir, relative);
    std::filesystem::create_directories(file.parent_path());
    orvel::testing::write_file(file.string(), contents);
    return file;
}

// For texts that must parse. A failure is recorded without ending the test, and the caller then
// goes on with the defaults, so further mismatches may follow from the first one. The message
// after << is evaluated only on failure, which is why error() is not called on a successful
// result.
Config parse_ok(std::string_view text) {
    auto config = Config::parse(text);
    EXPECT_TRUE(config) << text << "\n" << config.error().message();
    return config.value_or(Config{});
}

TEST(ConfigParse, EmptyTextGivesTheBuiltInDefaults) {
    Config config = parse_ok("");
    // This comparison alone would still pass if a default changed in the type. The literal values
    // below pin the defaults themselves.
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(config.general.mode, ScaleMode::Fill);
    EXPECT_TRUE(config.animation.enabled);
    EXPECT_EQ(config.animation.max_fps, 60u);
    EXPECT_TRUE(config.animation.pause_on_idle);
    EXPECT_TRUE(config.animation.compact_frames);
    EXPECT_EQ(config.animation.frame_memory_mb, 64u);
    EXPECT_EQ(config.video.hwdec, HardwareDecoding::Auto);
    EXPECT_EQ(config.cache.directory, std::nullopt);
    EXPECT_EQ(config.cache.max_size_mb, 1024u);
    EXPECT_EQ(config.cache.max_age_days, 30u);
    EXPECT_EQ(config.default_.source, "");
    EXPECT_EQ(config.default_.mode, ScaleMode::Fill);
    EXPECT_EQ(config.default_.slideshow, std::nullopt);
    EXPECT_TRUE(config.workspaces.empty());
    EXPECT_TRUE(config.monitors.empty());
}

TEST(ConfigParse, ReadsEveryKey) {
    // Some values sit at their limits: max_fps is the largest 32-bit unsigned number, and
    // max_size_mb the largest 64-bit signed one, the most a TOML integer holds here.
    Config config = parse_ok(R"(
[general]
mode = "center"

[animation]
enabled = false
max_fps = 4294967295
pause_on_idle = false
compact_frames = false
frame_memory_mb = 64

[video]
hwdec = "none"

[cache]
directory = "/var/cache/walls"
max_size_mb = 9223372036854775807
max_age_days = 7

[default]
source = "~/walls"
mode = "tile"

[default.slideshow]
enabled = true
interval = "1h 30m"
shuffle = false

[[workspaces]]
id = 3
source = "/walls/three.png"
mode = "fit"

[[workspaces]]
id = 3
source = "/walls/second-three.png"

[[workspaces]]
name = "4:mail"
source = "/walls/mail.png"

[[monitors]]
name = "HDMI-1"
source = "https://example.invalid/a.jpg"
mode = "stretch"
slideshow = { enabled = true, interval = "10s" }

[[monitors]]
name = "eDP-1"
source = "/walls"

[hooks]
on_change = ["wal", "-i", "{file}", "-n"]
timeout = "5s"
)");
    EXPECT_EQ(config.general.mode, ScaleMode::Center);
    EXPECT_EQ(config.animation, (AnimationConfig{false, 4294967295u, false, false, 64}));
    EXPECT_EQ(config.video.hwdec, HardwareDecoding::None);
    EXPECT_EQ(config.cache, (CacheConfig{"/var/cache/walls", 9223372036854775807u, 7}));
    // 1h 30m is 3600 + 1800 = 5400 seconds; the second number of a duration is nanoseconds.
    EXPECT_EQ(config.default_, (DefaultConfig{"~/walls", ScaleMode::Tile, SlideshowConfig{true, {5400, 0}, false}}));
    // Entries that share an id stay in file order; the first one wins later.
    EXPECT_EQ(config.workspaces,
              (std::vector<WorkspaceConfig>{{3, "/walls/three.png", ScaleMode::Fit},
                                            {3, "/walls/second-three.png", std::nullopt},
                                            {std::nullopt, "/walls/mail.png", std::nullopt, "4:mail"}}));
    // The inline table in the text leaves out shuffle, so the true here is the default and not
    // something read.
    const SlideshowConfig ten_seconds{true, {10, 0}, true};
    EXPECT_EQ(config.monitors,
              (std::vector<MonitorConfig>{{"HDMI-1", "https://example.invalid/a.jpg", ScaleMode::Stretch, ten_seconds},
                                          {"eDP-1", "/walls", std::nullopt, std::nullopt}}));
    EXPECT_EQ(config.hooks, (HooksConfig{{"wal", "-i", "{file}", "-n"}, {5, 0}}));
}

TEST(ConfigParse, SlideshowTableFillsOmittedKeysWithItsOwnDefaults) {
    struct Case {
        std::string_view body;
        SlideshowConfig expected;
    };
    // The empty body shows that the table header alone is enough for a slideshow with default
    // values; without the header the field stays empty. A plain 0 needs no unit, although other
    // numbers do, and 1.5s becomes 1 second and 500,000,000 nanoseconds.
    const Case cases[] = {
        {"", {false, {300, 0}, true}},
        {"enabled = true", {true, {300, 0}, true}},
        {"interval = \"90s\"", {false, {90, 0}, true}},
        {"interval = \"1m30s\"", {false, {90, 0}, true}},
        {"interval = \"1m 30s\"", {false, {90, 0}, true}},
        {"interval = \"0\"", {false, {0, 0}, true}},
        {"interval = \"1.5s\"", {false, {1, 500'000'000}, true}},
        {"shuffle = false", {false, {300, 0}, false}},
    };
    for (const Case& c : cases) {
        // The header is added here, so each body holds just the lines inside the table.
        Config config = parse_ok(fmt::format("[default.slideshow]\n{}\n", c.body));
        EXPECT_EQ(config.default_.slideshow, c.expected) << c.body;
    }
}

TEST(ConfigParse, IgnoresUnknownKeysAndSections) {
    Config config = parse_ok(R"(
colour = "blue"
[general]
mode = "fit"
future_option = [1, 2]
[plugins.clock]
enabled = true
[default.slideshow]
transition = "fade"
[[workspaces]]
id = 1
source = "/a"
output = "HDMI-1"
)");
    // Starts from the defaults and sets only what the known keys say, so an unknown key that
    // leaked into any compared field would break the equality.
    Config expected;
    expected.general.mode = ScaleMode::Fit;
    // The table holds nothing but an unknown key, yet its presence still switches the field from
    // empty to a slideshow with defaults.
    expected.default_.slideshow = SlideshowConfig{};
    expected.workspaces = {{1, "/a", std::nullopt}};
    EXPECT_EQ(config, expected);
}

TEST(ConfigParse, NamesEachUnknownKeyAndTableWithItsLineAndTheLikelyMeaning) {
    auto parsed = Config::parse_with_warnings(R"(colour = "blue"
[general]
mod = "fit"
future_option = [1, 2]
[transiton]
kind = "fade"
[plugins.clock]
enabled = true
[default.slideshow]
intervall = "5m"
[[workspaces]]
id = 1
source = "/a"
output = "HDMI-1"
[[monitor]]
name = "DP-1"
)");
    ASSERT_TRUE(parsed) << parsed.error().report();
    // Warnings come in file order. An unknown table is named once and its keys get no warnings of
    // their own: `kind` under [transiton] is not listed. [plugins.clock] is reported by its first
    // part, and a suggestion appears only where a known name is close.
    EXPECT_EQ(parsed->warnings, (std::vector<std::string>{
                                    "Unknown key `colour` in the top level at line 1; it is ignored",
                                    "Unknown key `mod` in [general] at line 3 (did you mean `mode`?); it is ignored",
                                    "Unknown key `future_option` in [general] at line 4; it is ignored",
                                    "Unknown table [transiton] at line 5 (did you mean [transition]?); it is ignored",
                                    "Unknown table [plugins] at line 7; it is ignored",
                                    "Unknown key `intervall` in [default.slideshow] at line 10 (did you mean "
                                    "`interval`?); it is ignored",
                                    "Unknown key `output` in [workspaces] at line 14; it is ignored",
                                    "Unknown table [monitor] at line 15 (did you mean [monitors]?); it is ignored",
                                }));
    // Known keys must leave the list empty, or correct files would produce noise.
    EXPECT_TRUE(
        Config::parse_with_warnings("[general]\nmode = \"fit\"\n[cache]\nmax_age_days = 3\n")->warnings.empty());
}

TEST(ConfigParse, ReportShowsTheLineWithACaretUnderTheValue) {
    auto config = Config::parse("[general]\nmode = \"Fill\"\n");
    ASSERT_FALSE(config);
    // The whole report is compared, spacing included. The value's opening quote is the eighth
    // character of its line, so seven spaces stand before the caret after the margin.
    EXPECT_EQ(config.error().message(),
              "TOML parse error at line 2, column 8\n"
              "  |\n"
              "2 | mode = \"Fill\"\n"
              "  |        ^\n"
              "unknown scale mode `Fill` for `mode`, expected one of: fill, fit, stretch, center, tile");
}

// Columns count characters, not bytes, and a tab stays a tab in the caret line
// so the caret lines up however wide the terminal draws tabs.
TEST(ConfigParse, CaretLinesUpPastTabsAndMultibyteCharacters) {
    auto config = Config::parse("workspaces = [{source = \"\xC3\xA9\",\tid = -1 }]\n");
    ASSERT_FALSE(config);
    // Twenty-eight characters come before the tab, with the two-byte character counted once. Then
    // come the tab and the five characters of `id = `, which puts the caret at column 35. Counting
    // bytes would give 36.
    std::string caret_line = "  | " + std::string(28, ' ') + "\t" + std::string(5, ' ') + "^\n";
    EXPECT_EQ(config.error().message(),
              "TOML parse error at line 1, column 35\n"
              "  |\n"
              "1 | workspaces = [{source = \"\xC3\xA9\",\tid = -1 }]\n" +
                  caret_line + "integer -1 out of range for `id`, expected 0 to 18446744073709551615");
}

TEST(ConfigParse, RejectsWholeFileWithPositionAndReason) {
    struct Case {
        std::string_view text;
        int line;
        // Zero means that only the line is checked. It is used for syntax errors, where the column
        // is left to the reader.
        int column;
        // A part of the report's last line; an empty text accepts whatever the reader says there.
        std::string_view reason;
    };
    // Each text has one mistake, and the position is that of the offending value, not of its key.
    // A missing key has no value to point at: in `workspaces = [{ id = 1 }]` the report points at
    // the brace in column 15.
    const Case cases[] = {
        // The file is case-sensitive, unlike the command line.
        {"[general]\nmode = \"Fill\"", 2, 8,
         "unknown scale mode `Fill` for `mode`, expected one of: fill, fit, stretch, center, tile"},
        {"[[workspaces]]\nid = 2\nsource = \"/w\"\nmode = \"zoom\"", 4, 8, "unknown scale mode `zoom`"},
        {"[default.slideshow]\ninterval = 90", 2, 12,
         "invalid type for `interval`: expected a string, found an integer"},
        {"[default.slideshow]\ninterval = \"90\"", 2, 12, "invalid duration for `interval`: number without unit"},
        {"[default.slideshow]\ninterval = \"\"", 2, 12, "invalid duration for `interval`: empty duration"},
        {"[default.slideshow]\ninterval = \"5 fortnights\"", 2, 12, "invalid duration for `interval`: unknown unit"},
        {"[default.slideshow]\ninterval = \"5s;\"", 2, 12, "invalid duration for `interval`: invalid character"},
        {"[default.slideshow]\ninterval = \"999999999999y\"", 2, 12,
         "invalid duration for `interval`: duration too large"},
        {"[default.slideshow]\nenabled = 1", 2, 11, "invalid type for `enabled`: expected a boolean, found an integer"},
        {"[transition]\nkind = \"dissolve\"", 2, 8, "invalid `kind`: unknown transition `dissolve`"},
        {"[transition]\nduration = \"-1s\"", 2, 12, "invalid duration for `duration`"},
        {"[transition]\nduration = \"11s\"", 2, 12, "invalid `duration`: transition duration 11s is longer than 10s"},
        {"[transition]\nstep_rate = 0", 2, 13, "invalid `step_rate`: transition step rate 0 is not between 1 and 240"},
        {"[animation]\nmax_fps = -1", 2, 11, "integer -1 out of range for `max_fps`, expected 0 to 4294967295"},
        {"[animation]\nmax_fps = 4294967296", 2, 11, "integer 4294967296 out of range for `max_fps`"},
        {"[animation]\nmax_fps = 1.5", 2, 11,
         "invalid type for `max_fps`: expected an unsigned integer, found a float"},
        {"[video]\nhwdec = \"vaapi\"", 2, 9, "invalid `hwdec`: \"vaapi\" (expected \"auto\" or \"none\")"},
        {"[animation]\nenabled = \"yes\"", 2, 11, "invalid type for `enabled`: expected a boolean, found a string"},
        {"[cache]\nmax_size_mb = -5", 2, 15, "integer -5 out of range for `max_size_mb`"},
        {"[cache]\nmax_age_days = 4294967296", 2, 16, "integer 4294967296 out of range for `max_age_days`"},
        {"[cache]\ndirectory = 5", 2, 13, "invalid type for `directory`: expected a string, found an integer"},
        {"[default]\nsource = [\"/a\"]", 2, 10, "invalid type for `source`: expected a string, found an array"},
        // A missing key is reported at the table that lacks it.
        {"[[workspaces]]\nsource = \"/a\"", 1, 1, "missing required key `id` or `name`"},
        {"[[workspaces]]\nname = 3\nsource = \"/a\"", 2, 8, "`name`"},
        {"\n\n[[workspaces]]\nid = 1", 3, 1, "missing required key `source`"},
        {"[[monitors]]\nsource = \"/a\"", 1, 1, "missing required key `name`"},
        {"[[monitors]]\nname = \"HDMI-1\"", 1, 1, "missing required key `source`"},
        {"workspaces = [{ id = 1 }]", 1, 15, "missing required key `source`"},
        {"[[workspaces]]\nid = 1\nsource = \"/a\"\n[[workspaces]]\nsource = \"/b\"", 4, 1, "missing required key `id`"},
        {"[[monitors]]\nname = \"a\"\nsource = \"b\"\n[monitors.slideshow]\ninterval = \"1x\"", 5, 12,
         "invalid duration for `interval`: unknown unit `x`"},
        {"general = 5", 1, 11, "invalid type for `general`: expected a table, found an integer"},
        {"workspaces = 5", 1, 14, "invalid type for `workspaces`: expected an array of tables, found an integer"},
        {"workspaces = [5]", 1, 15, "invalid type for `workspaces`: expected a table, found an integer"},
        {"[default]\nslideshow = true", 2, 13, "invalid type for `slideshow`: expected a table, found a boolean"},
        // A hook is an argument list, never a line for a shell to split.
        {"[hooks]\non_change = \"wal -i {file}\"", 2, 13,
         "invalid type for `on_change`: expected an array of strings, found a string"},
        {"[hooks]\non_change = [\"wal\", 1]", 2, 13,
         "invalid type for `on_change`: expected an array of strings, found an array"},
        {"[hooks]\ntimeout = \"0s\"", 2, 11, "invalid `timeout`: a hook needs some time to run"},
        // The reader's own complaints keep its wording.
        {"[general]\nmode = \"fit\"\nmode = \"fill\"", 3, 0, "redefine"},
        {"[default]\nsource = \"/a\"\n[default]", 3, 0, "redefine"},
        {"[default]\nsource = ", 2, 0, ""},
        {"[general\nmode = \"fit\"", 1, 0, ""},
    };
    for (const Case& c : cases) {
        // Adds the text to the failures below, since the loop runs many cases through the same
        // checks.
        SCOPED_TRACE(c.text);
        auto config = Config::parse(c.text);
        ASSERT_FALSE(config);
        const std::string& report = config.error().message();
        // With a known column the prefix includes the newline, so an expected column 1 cannot
        // match a reported 12. Without one it stops just before the number.
        std::string position = c.column > 0 ? fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column)
                                            : fmt::format("TOML parse error at line {}, column ", c.line);
        EXPECT_TRUE(report.starts_with(position)) << report;
        // Only the last line is searched, so words in the quoted source line cannot satisfy the
        // check. If the report had no newline, rfind would give npos, and npos + 1 wraps to 0,
        // which selects the whole report.
        std::string_view last_line = std::string_view(report).substr(report.rfind('\n') + 1);
        EXPECT_NE(last_line.find(c.reason), std::string_view::npos) << report;
        // Each report, including those in the reader's own words, must have a caret line.
        EXPECT_NE(report.find("^\n"), std::string::npos) << report;
    }
}

TEST(ConfigLoad, ReadsAFile) {
    TempDir dir;
    auto path = write(dir, "my.toml", "[general]\nmode = \"tile\"\n[cache]\nmax_size_mb = 5\n");
    auto config = Config::load(path);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->general.mode, ScaleMode::Tile);
    EXPECT_EQ(config->cache.max_size_mb, 5u);
}

// A file without content is valid input and not a read failure.
TEST(ConfigLoad, AnEmptyFileGivesTheDefaults) {
    TempDir dir;
    auto config = Config::load(write(dir, "empty.toml", ""));
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, Config{});
}

TEST(ConfigLoad, ReadFailuresNameThePathAsGivenAndTheSystemError) {
    TempDir dir;
    // Serves two cases: `sub` is a directory given as a file, and `config.toml` is a file used as
    // a directory in a longer path.
    write(dir, "sub/config.toml", "");
    // 0xE9 followed by a quote is valid Latin-1 but not UTF-8, where that byte would need two
    // continuation bytes.
    write(dir, "latin1.toml", "[default]\nsource = \"caf\xE9\"\n");
    write(dir, "huge.toml", "");
    struct Case {
        std::filesystem::path path;
        std::string_view cause;
    };
    const Case cases[] = {
        {path_in(dir, "missing.toml"), "No such file or directory (os error 2)"},
        {path_in(dir, "sub"), "Is a directory (os error 21)"},
        {path_in(dir, "sub") / "config.toml" / "x", "Not a directory (os error 20)"},
        {path_in(dir, "latin1.toml"), "stream did not contain valid UTF-8"},
        // A file that large must not be read until memory runs out.
        {path_in(dir, "huge.toml"), "file is larger than 16 MiB"},
    };
    // Grows the empty file to 17 MiB, one above the limit, without writing its content from here.
    // The cases hold only paths, so doing this after they are built makes no difference, but it
    // has to come before the loop.
    std::filesystem::resize_file(path_in(dir, "huge.toml"), 17 * 1024 * 1024);
    for (const Case& c : cases) {
        auto config = Config::load(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_EQ(config.error().message(), "Failed to read config file: " + c.path.string());
        // An assertion, not an expectation, because front() on an empty list would be undefined.
        ASSERT_EQ(config.error().causes().size(), 1u);
        EXPECT_EQ(config.error().causes().front(), c.cause);
    }
    // A device is refused before a byte is read: a pipe's reader would wait
    // for a writer, a device's would read forever.
    auto device = Config::load("/dev/zero");
    // The message differs from the one for read failures: it names the kind of file instead of
    // adding a system error.
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), "Not a regular file: /dev/zero (a character device)");
}

TEST(ConfigLoad, UsesARelativePathAsGiven) {
    TempDir dir;
    write(dir, "rel.toml", "[general]\nmode = \"fit\"\n");
    // Kept so that the process, whose working directory is shared by all tests in it, can be
    // returned to where it was.
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto found = Config::load("rel.toml");
    auto missing = Config::load("./nope.toml");
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would run in the wrong directory.
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(found->general.mode, ScaleMode::Fit);
    ASSERT_FALSE(missing);
    // The leading ./ must stay: the path is neither made absolute nor tidied up.
    EXPECT_EQ(missing.error().message(), "Failed to read config file: ./nope.toml");
}

TEST(ConfigLoad, UnreadableFileIsAReadError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of permissions";
    TempDir dir;
    auto path = write(dir, "secret.toml", "");
    // Mode 0 takes away read permission from the owner too. If the change failed, the load would
    // succeed and the test would report the wrong problem, so it is asserted.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto config = Config::load(path);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "Failed to read config file: " + path.string());
    EXPECT_EQ(config.error().causes().front(), "Permission denied (os error 13)");
}

TEST(ConfigLoad, ParseFailureWrapsTheReport) {
    TempDir dir;
    auto path = write(dir, "bad.toml", "[[workspaces]]\nsource = \"/a\"\n");
    auto config = Config::load(path);
    ASSERT_FALSE(config);
    // The message only says which file failed. The full report with its caret is the cause, in the
    // same form that Config::parse gives.
    EXPECT_EQ(config.error().message(), "Failed to parse config file: " + path.string());
    ASSERT_EQ(config.error().causes().size(), 1u);
    EXPECT_EQ(config.error().causes().front(),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | [[workspaces]]\n"
              "  | ^\n"
              "missing required key `id` or `name`");
}

// Points XDG_CONFIG_HOME and HOME into a temporary directory for one test.
class ConfigLoadDefault : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order of declaration, and the two
    // variables below take their paths from it. Destruction runs in reverse, so the directory goes
    // last.
    TempDir dir;
    ScopedEnv home{"HOME", path_in(dir, "home").string()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", path_in(dir, "xdg").string()};
};

TEST_F(ConfigLoadDefault, PathIsOrvelConfigTomlUnderTheConfigDirectory) {
    // XDG_CONFIG_HOME comes first when it is absolute. Neither file has been written here, so the
    // path is worked out without needing to exist.
    EXPECT_EQ(Config::default_path(), path_in(dir, "xdg") / "orvel" / "config.toml");
    // Overrides the fixture's value for the rest of the test. A relative value is passed over in
    // favour of .config under HOME.
    ScopedEnv relative("XDG_CONFIG_HOME", "xdg");
    EXPECT_EQ(Config::default_path(), path_in(dir, "home") / ".config" / "orvel" / "config.toml");
}

TEST_F(ConfigLoadDefault, MissingFileGivesDefaultsAndLogsNothing) {
    // Verbose output is switched on so that silence means something: a message hidden by its level
    // would otherwise go unnoticed.
    orvel::log::init(/*verbose=*/true, /*color=*/false);
    ::testing::internal::CaptureStdout();
    auto config = Config::load_default();
    // Ends the capture before the assertions, whose own failure text goes to stdout and would be
    // swallowed.
    std::string output = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, Config{});
    EXPECT_EQ(output, "");
}

TEST_F(ConfigLoadDefault, ReadsTheFileWhenPresent) {
    write(dir, "xdg/orvel/config.toml", "[default]\nsource = \"/walls\"\n");
    auto config = Config::load_default();
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->default_.source, "/walls");
}

TEST_F(ConfigLoadDefault, RelativeXdgConfigHomeFallsBackToHomeConfig) {
    // The two files differ in their mode, so the value that comes back tells which of them was
    // read.
    write(dir, "xdg/orvel/config.toml", "[general]\nmode = \"fit\"\n");
    write(dir, "home/.config/orvel/config.toml", "[general]\nmode = \"tile\"\n");
    // Relative to the working directory this would find the "fit" file.
    auto old_cwd = std::filesystem::current_path();
    // Without this step the relative path would lead nowhere, and the test could pass even if
    // relative values were accepted.
    std::filesystem::current_path(dir.path());
    ScopedEnv relative("XDG_CONFIG_HOME", "xdg");
    auto config = Config::load_default();
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->general.mode, ScaleMode::Tile);
}

TEST_F(ConfigLoadDefault, AFileThatExistsButFailsIsAnError) {
    // `Fill` is refused because of its capital letter. Only a missing file may fall back to
    // defaults here; a broken one must be reported so that the user learns of it.
    auto path = write(dir, "xdg/orvel/config.toml", "[general]\nmode = \"Fill\"\n");
    auto parse_failure = Config::load_default();
    ASSERT_FALSE(parse_failure);
    EXPECT_EQ(parse_failure.error().message(), "Failed to parse config file: " + path.string());

    // The file has to go first, since a directory cannot be created under a name already in use.
    // The same path then exists but cannot be read as a file, which gives a read failure instead
    // of a parse failure.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    auto read_failure = Config::load_default();
    ASSERT_FALSE(read_failure);
    EXPECT_EQ(read_failure.error().message(), "Failed to read config file: " + path.string());
}

TEST_F(ConfigLoadDefault, UnsearchableDirectoryOnTheWayGivesDefaults) {
    if (::geteuid() == 0) GTEST_SKIP() << "root searches directories regardless of permissions";
    // The content is invalid on purpose: if the file were reached, loading would fail, so getting
    // the defaults shows that it was not read.
    write(dir, "xdg/orvel/config.toml", "[general]\nmode = \"Fill\"\n");
    // Without search permission on `xdg` nothing below it can be looked up, so whether the file
    // exists cannot be told. That counts as absent, unlike a file that is found but fails.
    ASSERT_EQ(::chmod(path_in(dir, "xdg").c_str(), 0), 0);
    // The result is held while the permissions are put back, so that a failing assertion does not
    // leave the directory locked.
    auto config = Config::load_default();
    ::chmod(path_in(dir, "xdg").c_str(), 0700);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, Config{});
}

}  // namespace
}  // namespace orvel::config
