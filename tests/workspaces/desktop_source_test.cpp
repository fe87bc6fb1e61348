/*
 * Drives DesktopSource with a display whose answers are written in advance, so that no server is
 * needed. Each read of the source uses up one scripted answer, and the tests compare the changes
 * it returns, the workspace it remembers and the lines it logs. A workspace is told only when it
 * differs from the last one told, and that memory can be handed to a source for a new display.
 */
#include "workspaces/desktop_source.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace orvel::workspaces {
namespace {

using Answer = Result<std::optional<display::Workspace>>;

// A display whose desktop answers what the test scripted, one answer per
// question; everything else is a server with nothing on it.
class ScriptedDesktop final : public backend::Display {
public:
    std::deque<Answer> answers;

    Result<std::optional<display::Workspace>> current_workspace() override {
        // An empty queue has no front to take, so a question too many gets an error. The source
        // treats that like any failed read and returns no change, so the test notices it where a
        // change was expected.
        if (answers.empty()) return fail("test: asked more often than scripted");
        Answer answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }

    std::string_view name() const override { return "scripted"; }
    int fd() const override { return -1; }
    void flush() override {}
    bool broken() const override { return false; }
    bool alive() override { return true; }
    backend::Size size() const override { return {}; }
    Status refresh_size() override { return {}; }
    Result<std::vector<display::Output>> outputs() override { return std::vector<display::Output>{}; }
    backend::News take_news() override { return {}; }
    void watch_visibility(bool) override {}
    Result<std::optional<display::Unseen>> unseen(std::span<const display::Output>) override {
        return std::optional<display::Unseen>{};
    }
    std::optional<std::chrono::milliseconds> visibility_poll_period() const override { return std::nullopt; }
    bool background_belongs_to_another_program() override { return false; }
    Status show(const media::RgbaImage&, const config::Transition&, std::optional<display::Rect>,
                std::optional<std::string>) override {
        return {};
    }
    Result<bool> show_kept(const std::string&, const config::Transition&) override { return false; }
    bool keeps(const std::string&) const override { return false; }
    void reset_kept(std::uint64_t) override {}
    void stop_transition() override {}
    std::optional<std::chrono::steady_clock::time_point> next_step_due() const override { return std::nullopt; }
    backend::StepOutcome take_step() override { return backend::StepOutcome::Finished; }
    bool entering_animation() const override { return false; }
    // An error, since a success would have to carry a player.
    Result<std::unique_ptr<backend::AnimationPlayer>> start_animation() override { return fail("test: no animations"); }
    bool wants_shared_frames() const override { return false; }
    backend::Fence mark() override { return 0; }
    bool reached(backend::Fence) const override { return true; }
};

// Either part may be missing: a desktop can have a number without a name or a name without a
// number.
display::Workspace workspace(std::optional<std::uint64_t> number, std::optional<std::string> name) {
    return display::Workspace{number, std::move(name)};
}

// Fails the test only if read() itself returns an error. A desktop that could not be read does not
// count as one: the source then succeeds with an empty list, as the turn with "property gone"
// expects.
std::vector<Change> read_once(DesktopSource& source) {
    auto changes = source.read();
    if (!changes) {
        ADD_FAILURE() << changes.error().report();
        return {};
    }
    return *changes;
}

TEST(DesktopSource, TellsOnlyAWorkspaceOtherThanTheOneToldLast) {
    const auto one = workspace(1, "1");
    const auto web = workspace(2, "2:web");
    // Shares its name with web and differs in number alone, which is enough to count as another
    // workspace.
    const auto web_renumbered = workspace(3, "2:web");
    // What the desktop answers at one read, and the workspace the source must then tell, or
    // nothing if it must stay silent.
    struct Turn {
        Answer answer;
        std::optional<display::Workspace> told;
    };
    const std::vector<Turn> turns = {
        {std::optional<display::Workspace>{}, std::nullopt},  // no desktop to tell
        {one, one},
        {one, std::nullopt},  // the properties written again
        {web, web},
        {fail("property gone"), std::nullopt},
        {web, std::nullopt},  // a failed read is no switch away
        {web_renumbered, web_renumbered},
        {one, one},
    };
    ScriptedDesktop desktop;
    // The answers are copied, since the turns are read again below for what they should tell. All
    // are queued up front, so a read that asked twice would put every later turn out of step.
    for (const auto& turn : turns) desktop.answers.push_back(turn.answer);
    DesktopSource source(desktop);
    EXPECT_EQ(source.name(), "desktop");
    EXPECT_EQ(source.fd(), -1);

    for (std::size_t index = 0; index < turns.size(); ++index) {
        std::vector<Change> expected;
        // A silent turn leaves the list empty, so the comparison also fails on a change nobody
        // expected.
        if (turns[index].told) expected.emplace_back(WorkspaceShown{*turns[index].told, std::nullopt});
        EXPECT_EQ(read_once(source), expected) << "turn " << index;
    }
    // The last turn told workspace 1 again after others had been told in between: only the latest
    // counts, not every workspace ever seen.
    EXPECT_EQ(source.last_reported(), one);
}

// After a reconnect the daemon makes a source for the new display; the
// workspace it had told is no switch then.
TEST(DesktopSource, ASourceForANewDisplayCarriesOnFromTheLastTold) {
    ScriptedDesktop before;
    before.answers = {workspace(4, "4")};
    DesktopSource first(before);
    ASSERT_EQ(read_once(first).size(), 1u);

    ScriptedDesktop after;
    after.answers = {workspace(4, "4"), workspace(5, std::nullopt)};
    // Starts with workspace 4 as already told, so the first answer, 4 again, brings no change and
    // the second, 5, brings one. Without this argument the first read would tell 4, as it did for
    // the first source.
    DesktopSource second(after, first.last_reported());
    EXPECT_TRUE(read_once(second).empty());
    const std::vector<Change> switched = {WorkspaceShown{workspace(5, std::nullopt), std::nullopt}};
    EXPECT_EQ(read_once(second), switched);
}

TEST(DesktopSource, LogsEachSwitchAndEachFailedRead) {
    ScriptedDesktop desktop;
    // One answer for each form of line: a number with a name, a name alone, and a failure.
    desktop.answers = {workspace(2, "2:web"), workspace(std::nullopt, "mail"), fail("no such property")};
    DesktopSource source(desktop);
    // The log is verbose for the length of the capture and without colour, because the lines are
    // compared as plain text.
    log::init(/*verbose=*/true, /*color=*/false);
    ::testing::internal::CaptureStdout();
    // The returned changes are ignored here; the three reads match the three answers.
    for (int read = 0; read < 3; ++read) read_once(source);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    // Logging is set for the whole process, so the verbose setting is taken back for the tests
    // that run after this one.
    log::init(/*verbose=*/false, /*color=*/false);

    // Each line is searched for within the output, so text in front of it and the order of the
    // lines do not matter. The newline at the end makes sure that nothing follows the message.
    for (const std::string line : {"Desktop changed: workspace 2 (named \"2:web\")\n",
                                   "Desktop changed: workspace without a number (named \"mail\")\n",
                                   "Failed to read the current desktop: no such property\n"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\nin:\n" << logged;
}

}  // namespace
}  // namespace orvel::workspaces
