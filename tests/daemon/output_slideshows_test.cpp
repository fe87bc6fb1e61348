/*
 * Checks which monitor entries become slideshows, when each falls due, and which position survives
 * a restart or a reload. The clock and the folder listing are both passed in, so the tests need
 * neither waiting nor picture files. Each test hands a config, saved positions, the three_each
 * lister and a start time to configure, then moves time forward through the arguments of due and
 * step.
 */
#include "daemon/output_slideshows.hpp"

#include <gtest/gtest.h>

namespace orvel::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = OutputSlideshows::Clock;

config::MonitorConfig slideshow_entry(std::string name, std::string source, std::uint64_t secs, bool shuffle = false) {
    config::MonitorConfig entry{std::move(name), std::move(source), std::nullopt, config::SlideshowConfig{}};
    entry.slideshow->enabled = true;
    entry.slideshow->interval = config::Duration::from_secs(secs);
    entry.slideshow->shuffle = shuffle;
    return entry;
}

// Each folder "/F" holds F/a.png, F/b.png and F/c.png; "/missing" does not list.
Result<std::vector<std::string>> three_each(const std::string& folder) {
    if (folder == "/missing") return fail("Path does not exist: /missing");
    return std::vector<std::string>{folder + "/a.png", folder + "/b.png", folder + "/c.png"};
}

TEST(OutputSlideshows, OnlyEnabledFolderEntriesRotateEachOnItsOwnPeriod) {
    config::Config config;
    config.monitors = {slideshow_entry("DP-1", "/left", 10), slideshow_entry("HDMI-1", "/right", 60),
                       slideshow_entry("DP-2", "/missing", 10),
                       config::MonitorConfig{"DP-3", "/still.png", std::nullopt, std::nullopt}};
    // Five entries give two slideshows: DP-2's folder fails to list, DP-3 has no slideshow table,
    // and DP-4 has one that is switched off.
    config.monitors.push_back(slideshow_entry("DP-4", "/off", 10));
    config.monitors.back().slideshow->enabled = false;
    const Clock::time_point start{};
    OutputSlideshows slideshows;
    slideshows.configure(config, {}, three_each, start);

    ASSERT_EQ(slideshows.all().size(), 2u);
    EXPECT_EQ(slideshows.find("DP-1")->current(), "/left/a.png");
    EXPECT_EQ(slideshows.next_due(), start + 10s);
    EXPECT_EQ(slideshows.due(start + 9s), std::vector<std::string>{});
    EXPECT_EQ(slideshows.due(start + 10s), std::vector<std::string>{"DP-1"});

    // The next period counts from the time given to step: 10s plus DP-1's 10s makes 20s, still
    // ahead of HDMI-1's 60s.
    EXPECT_EQ(slideshows.step("DP-1", true, start + 10s), "/left/b.png");
    EXPECT_EQ(slideshows.next_due(), start + 20s);
    // DP-1 has been due since 20s and has missed several periods by now, yet it is listed once.
    EXPECT_EQ(slideshows.due(start + 60s), (std::vector<std::string>{"DP-1", "HDMI-1"}));
    EXPECT_EQ(slideshows.step("HDMI-1", false, start + 60s), "/right/c.png");  // back wraps to the last
    EXPECT_EQ(slideshows.step("DP-3", true, start), std::nullopt);
}

TEST(OutputSlideshows, SavedPositionsGoOnOnlyForTheSameFolder) {
    config::Config config;
    config.monitors = {slideshow_entry("DP-1", "/left", 10), slideshow_entry("HDMI-1", "/right", 10)};
    state::OutputPlaylists saved;
    for (const auto& [name, folder] : {std::pair{"DP-1", "/left"}, std::pair{"HDMI-1", "/elsewhere"}}) {
        auto kept = state::PlaylistState::create(folder, sources::SourceType::Local, *three_each(folder), false,
                                                 config::ScaleMode::Fill);
        // Index 2 is c.png in either folder. HDMI-1's record names a folder other than the
        // configured one, so its index is dropped and it starts at a.png.
        kept.current_index = 2;
        saved.outputs.emplace(name, kept);
    }
    OutputSlideshows slideshows;
    slideshows.configure(config, saved, three_each, Clock::time_point{});
    EXPECT_EQ(slideshows.find("DP-1")->current(), "/left/c.png");
    EXPECT_EQ(slideshows.find("HDMI-1")->current(), "/right/a.png");
    EXPECT_EQ(slideshows.positions().outputs.at("DP-1").current_index, 2u);
}

TEST(OutputSlideshows, AReloadKeepsARunningSlideshowWhoseTableIsUnchanged) {
    config::Config config;
    config.monitors = {slideshow_entry("DP-1", "/left", 10), slideshow_entry("HDMI-1", "/right", 10)};
    OutputSlideshows slideshows;
    slideshows.configure(config, {}, three_each, Clock::time_point{});
    ASSERT_TRUE(slideshows.step("DP-1", true, Clock::time_point{} + 10s));
    ASSERT_TRUE(slideshows.step("HDMI-1", true, Clock::time_point{} + 10s));

    config.monitors[1].slideshow->interval = config::Duration::from_secs(20);
    // The saved positions are empty here, so b.png on DP-1 can only come from the slideshow
    // already running. It also keeps its due time of 10s + 10s = 20s, where a restart would give
    // 25s. HDMI-1's changed interval restarts it at a.png, due at 15s + 20s = 35s.
    slideshows.configure(config, {}, three_each, Clock::time_point{} + 15s);
    EXPECT_EQ(slideshows.find("DP-1")->current(), "/left/b.png");
    EXPECT_EQ(slideshows.find("DP-1")->due, Clock::time_point{} + 20s);
    EXPECT_EQ(slideshows.find("HDMI-1")->current(), "/right/a.png");
    EXPECT_EQ(slideshows.find("HDMI-1")->due, Clock::time_point{} + 35s);
}

}  // namespace
}  // namespace orvel::daemon
