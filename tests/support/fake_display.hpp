#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/display.hpp"
#include "support/image_fixtures.hpp"
#include "util/fd.hpp"

// A display server in memory, for tests that drive the daemon's policy
// without one: the screen is an RGBA canvas the test reads back, and what a
// server would report (outputs, workspaces, another setter, visibility) is
// what the test says.
namespace orvel::testing {

class FakeDisplay;
class FakeAnimationPlayer;

// The fake server's state. The daemon owns its FakeDisplay (the Opener hands
// it over), so the test and every display opened on it share one FakeScreen
// instead: the test changes the world through it and reads back what was
// drawn. Made with std::make_shared; used from the test's thread only.
class FakeScreen {
public:
    // A screen that shows `outputs` from the start, with no news of them.
    explicit FakeScreen(std::vector<display::Output> outputs = {});

    // --- What the test says about the world ---------------------------------

    // Replaces the outputs and grows or shrinks the screen to hold them all
    // (to the origin, as a root window does), with outputs-changed news.
    void set_outputs(std::vector<display::Output> outputs);
    void plug(display::Output output);
    void unplug(std::string_view name);
    // The desktop shows `workspace` now, with desktop-changed news.
    void switch_workspace(display::Workspace workspace);
    // Another program painted the whole screen `colour` and published it
    // as its wallpaper, with background-replaced news.
    void replace_background(Rgba colour);
    // Why nobody can see the wallpaper (nothing: somebody can), with
    // visibility news.
    void set_unseen(std::optional<display::Unseen> reason);
    // Adds `news` to what the next take_news reports.
    void queue(const backend::News& news);

    // The server stops answering (or answers again).
    bool lost = false;
    // The steps a transition takes; the last one finishes it.
    std::uint32_t transition_steps = 2;
    // The fences up to which the server has drawn; nothing: every one.
    std::optional<backend::Fence> drawn_up_to;
    // What the visibility poll period reports.
    std::optional<std::chrono::milliseconds> poll_period;
    // Whether the screen's wallpaper, at start, is another live program's.
    bool foreign_background_at_start = false;

    // --- What the test reads back --------------------------------------------

    // The screen as shown: empty until the first picture.
    const media::RgbaImage& canvas() const { return canvas_; }
    Rgba pixel(std::uint32_t x, std::uint32_t y) const { return pixel_at(canvas_, x, y); }
    backend::Size size() const { return size_; }
    const std::vector<display::Output>& outputs() const { return outputs_; }

    // One call that put a picture on screen, in order.
    struct Shown {
        config::Transition transition;
        std::optional<display::Rect> area;
        std::optional<std::string> key;
        // From show_kept rather than show.
        bool kept = false;
    };
    const std::vector<Shown>& shown() const { return shown_; }
    // Whether a transition is running (an animation's entering one too).
    bool transition_running() const { return transition_.has_value(); }
    // Animation frames shown by a player's present, and holds.
    std::size_t presents() const { return presents_; }
    std::size_t holds() const { return holds_; }

    // Opens a FakeDisplay on `screen` each time it is called, for
    // daemon::Daemon::create.
    static backend::Opener opener(std::shared_ptr<FakeScreen> screen);

private:
    friend class FakeDisplay;
    friend class FakeAnimationPlayer;

    struct Transition {
        media::RgbaImage from;
        media::RgbaImage to;
        display::Rect area;
        std::optional<std::string> key;
        std::uint32_t steps_taken = 0;
        // The player whose first frame the steps lead to; it presents it.
        const FakeAnimationPlayer* entering = nullptr;
        // The last step is drawn and waits for that present.
        bool awaiting_present = false;
    };

    // Puts `picture` on screen: at once when `transition` is instant or
    // nothing is on screen, else through its steps.
    void show(media::RgbaImage picture, const config::Transition& transition, std::optional<display::Rect> area,
              std::optional<std::string> key);
    void show_now(media::RgbaImage picture, const std::optional<std::string>& key);
    // Starts the steps from what is on screen (black where it has another
    // size) to `picture` over `area`, the whole picture without one.
    void begin_transition(media::RgbaImage picture, std::optional<display::Rect> area, std::optional<std::string> key,
                          const FakeAnimationPlayer* entering);
    backend::StepOutcome take_step();
    void end_transition() { transition_.reset(); }
    // Draws `to` over `from` `fraction` of the way inside `area`: a
    // cross-fade stands in for every style, as a test reads only where a
    // transition reaches and when it ends.
    void draw_step(const Transition& running, double fraction);
    // Keeps what is on screen under `key`, within the byte budget: the
    // screens used longest ago go first.
    void keep(const std::string& key);
    const media::RgbaImage* find_kept(const std::string& key) const;
    void reset_kept(std::uint64_t bytes);
    backend::News take_news();

    util::UniqueFd news_signal_;
    backend::News news_;
    std::vector<display::Output> outputs_;
    backend::Size size_;
    std::optional<display::Workspace> workspace_;
    std::optional<display::Unseen> unseen_;
    bool watching_visibility_ = false;

    media::RgbaImage canvas_;
    std::vector<Shown> shown_;
    std::optional<Transition> transition_;
    std::vector<std::pair<std::string, media::RgbaImage>> kept_;
    std::uint64_t kept_budget_ = 0;
    backend::Fence last_mark_ = 0;
    const FakeAnimationPlayer* on_screen_player_ = nullptr;
    std::size_t presents_ = 0;
    std::size_t holds_ = 0;
};

// The backend::Display the daemon gets: every call goes to the shared
// FakeScreen. The size it reports is the one last read (refresh_size), as a
// server's is.
class FakeDisplay final : public backend::Display {
public:
    explicit FakeDisplay(std::shared_ptr<FakeScreen> screen);

    std::string_view name() const override { return "Fake"; }
    int fd() const override { return screen_->news_signal_.get(); }
    void flush() override {}
    bool broken() const override { return screen_->lost; }
    bool alive() override { return !screen_->lost; }

    backend::Size size() const override { return size_; }
    Status refresh_size() override;
    Result<std::vector<display::Output>> outputs() override;

    backend::News take_news() override { return screen_->take_news(); }
    Result<std::optional<display::Workspace>> current_workspace() override { return screen_->workspace_; }
    void watch_visibility(bool on) override { screen_->watching_visibility_ = on; }
    Result<std::optional<display::Unseen>> unseen(std::span<const display::Output> outputs) override;
    std::optional<std::chrono::milliseconds> visibility_poll_period() const override { return screen_->poll_period; }
    bool background_belongs_to_another_program() override { return screen_->foreign_background_at_start; }

    Status show(const media::RgbaImage& screen, const config::Transition& transition, std::optional<display::Rect> area,
                std::optional<std::string> key) override;
    Result<bool> show_kept(const std::string& key, const config::Transition& transition) override;
    bool keeps(const std::string& key) const override { return screen_->find_kept(key) != nullptr; }
    void reset_kept(std::uint64_t bytes) override { screen_->reset_kept(bytes); }
    void stop_transition() override { screen_->end_transition(); }

    std::optional<std::chrono::steady_clock::time_point> next_step_due() const override;
    backend::StepOutcome take_step() override { return screen_->take_step(); }
    bool entering_animation() const override;

    Result<std::unique_ptr<backend::AnimationPlayer>> start_animation() override;
    bool wants_shared_frames() const override { return false; }

    backend::Fence mark() override { return ++screen_->last_mark_; }
    bool reached(backend::Fence fence) const override;

private:
    Status check_link() const;

    std::shared_ptr<FakeScreen> screen_;
    backend::Size size_;
};

// A player whose frames are drawn into the canvas: whole frames arrive in
// the server's layout (B, G, R, A) and go back to RGBA when drawn.
class FakeAnimationPlayer final : public backend::AnimationPlayer {
public:
    explicit FakeAnimationPlayer(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {}
    ~FakeAnimationPlayer() override;

    Status add_frame(media::FramePixels pixels) override;
    void forget_frames() override { frames_.clear(); }
    Status draw(std::size_t index) override;
    Status draw(const media::CompactFrames& frames, std::size_t index) override;
    // A video's frame over a copy of the canvas as it was before the first.
    Status draw_video(const media::VideoFrame& frame, display::Rect place) override;
    Status present() override;
    Status enter(const config::Transition& transition) override;
    void hold() override { ++screen_->holds_; }

private:
    // Takes a frame in the server's layout as the hidden buffer.
    void draw_server_layout(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes);

    std::shared_ptr<FakeScreen> screen_;
    std::vector<media::FramePixels> frames_;
    // Drawn, not yet shown; RGBA like the canvas.
    std::optional<media::RgbaImage> hidden_;
};

}  // namespace orvel::testing
