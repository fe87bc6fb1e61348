/*
 * Checks the record of what is on screen: its exact JSON layout, its reading rules and its file.
 * Round trips compare whole records, so a field lost on either side shows up. Texts that must be
 * refused sit in a parameter table, which gives each one a test of its own. The last test goes
 * through the real path, with XDG_CACHE_HOME set to a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "state/screen_record.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using config::ScaleMode;
using config_tests::ScopedEnv;

// A record with each part filled: the screen's picture spans, two outputs have their own pictures,
// and the slideshow and workspace are set. The output pictures leave out the fifth value and so
// take the default for span.
ScreenRecord full_record() {
    ScreenRecord record;
    record.screen = ScreenRecord::Picture{"~/walls", ScaleMode::Fit, false, 60, true};
    record.monitors["DP-1"] = ScreenRecord::Picture{"https://example.invalid/a.jpg", ScaleMode::Stretch, false, 60};
    record.monitors["HDMI-1"] = ScreenRecord::Picture{"/w/loop.gif", ScaleMode::Fill, true, 30};
    record.slideshow = ScreenRecord::Slideshow{300, true};
    record.workspace = 4;
    return record;
}

TEST(ScreenRecord, WritesItsLayoutAndReadsItBack) {
    // Only the screen's picture is set, so the expected text also fixes how unset parts are
    // written: an empty object for monitors, null for the slideshow and 1 for the workspace.
    ScreenRecord record;
    record.screen = ScreenRecord::Picture{"/w/a.gif", ScaleMode::Center, true, 0};
    auto text = record.to_json();
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text, R"({
  "version": 1,
  "screen": {
    "source": "/w/a.gif",
    "mode": "center",
    "animate": true,
    "max_fps": 0,
    "span": false
  },
  "monitors": {},
  "slideshow": null,
  "workspace": 1
})");
    // Covers a partly filled, a full and an empty record; the empty one has no picture for the
    // screen at all.
    for (const ScreenRecord& original : {record, full_record(), ScreenRecord{}}) {
        auto written = original.to_json();
        ASSERT_TRUE(written);
        auto read = ScreenRecord::from_json(*written);
        ASSERT_TRUE(read) << read.error().report();
        EXPECT_EQ(*read, original);
    }
}

// Files written before pictures could span the screen have no "span": they
// read as copies on each output.
TEST(ScreenRecord, ReadsFilesWrittenBeforeSpanning) {
    auto read = ScreenRecord::from_json(R"({"version": 1,
        "screen": {"source": "/w/a.png", "mode": "fit", "animate": false, "max_fps": 60},
        "monitors": {"DP-1": {"source": "/w/b.png", "mode": "fill", "animate": false, "max_fps": 60}},
        "slideshow": null, "workspace": 2})");
    ASSERT_TRUE(read) << read.error().report();
    ASSERT_TRUE(read->screen);
    EXPECT_EQ(*read->screen, (ScreenRecord::Picture{"/w/a.png", ScaleMode::Fit, false, 60, false}));
    EXPECT_EQ(read->monitors.at("DP-1").source, "/w/b.png");
    // Leaving "span" out is allowed, but a value of the wrong type is not: the number 1 does not
    // pass for true.
    auto wrong = ScreenRecord::from_json(R"({"version": 1,
        "screen": {"source": "/w/a.png", "mode": "fit", "animate": false, "max_fps": 60, "span": 1},
        "monitors": {}, "slideshow": null, "workspace": 2})");
    EXPECT_FALSE(wrong);
}

// One text that must be refused. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores.
struct BadRecord {
    const char* name;
    const char* text;
    const char* error;
};

class UnreadableRecord : public ::testing::TestWithParam<BadRecord> {};

TEST_P(UnreadableRecord, IsRefusedWithItsReason) {
    auto read = ScreenRecord::from_json(GetParam().text);
    ASSERT_FALSE(read);
    // Looks for the reason anywhere in the full report, so it may stand in the headline or in a
    // cause below it.
    EXPECT_NE(read.error().report().find(GetParam().error), std::string::npos) << read.error().report();
}

// The future_version text has each field in place, so only its version number can be the reason.
// In monitor_without_source the picture lacks other fields too, yet "source" is the one that must
// be named.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecord,
    ::testing::Values(
        BadRecord{"garbage", "\x01\x02 not json", "parse error"},
        BadRecord{"truncated", R"({"version": 1, "screen": {"source": "/w/a.png", "mo)", "parse error"},
        BadRecord{"future_version",
                  R"({"version": 2, "screen": null, "monitors": {}, "slideshow": null, "workspace": 1})",
                  "version 2 is not known here"},
        BadRecord{"no_version", R"({"screen": null, "monitors": {}, "slideshow": null, "workspace": 1})",
                  "missing field \"version\""},
        BadRecord{"unknown_mode",
                  R"({"version": 1, "screen": {"source": "a", "mode": "huge", "animate": false, "max_fps": 1},
                      "monitors": {}, "slideshow": null, "workspace": 1})",
                  "unknown mode \"huge\""},
        BadRecord{"negative_workspace",
                  R"({"version": 1, "screen": null, "monitors": {}, "slideshow": null, "workspace": -1})",
                  "field \"workspace\" is not an unsigned integer"},
        BadRecord{"monitor_without_source",
                  R"({"version": 1, "screen": null, "monitors": {"DP-1": {"mode": "fill"}}, "slideshow": null,
                      "workspace": 1})",
                  "missing field \"source\""},
        BadRecord{"not_an_object", "[1, 2]", "not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenRecord, LivesBesideThePlaylistAndIsReplacedWhole) {
    // Declared before the variable that points at it, because the path is needed to set it.
    testing::TempDir scratch;
    ScopedEnv cache("XDG_CACHE_HOME", scratch.path());
    EXPECT_EQ(ScreenRecord::path(), fs::path(scratch.path()) / "orvel" / "current.json");

    auto missing = ScreenRecord::load();
    ASSERT_TRUE(missing) << missing.error().report();
    // Before the first save, load succeeds and holds no record.
    EXPECT_FALSE(missing->has_value());

    // Nothing has made the "orvel" directory yet, so save has to create it.
    ASSERT_TRUE(full_record().save());
    auto loaded = ScreenRecord::load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, full_record());
    // No temporary is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() + "/orvel"), fs::directory_iterator()), 1);

    // Cuts the saved record off after its first key. The error must name the file, and it must not
    // pass for a missing record.
    testing::write_file(ScreenRecord::path().string(), "{\"version\":");
    auto broken = ScreenRecord::load();
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("current.json"), std::string::npos) << broken.error().message();
}

}  // namespace
}  // namespace orvel::state
