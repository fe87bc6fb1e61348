#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/display.hpp"
#include "backend/transition_schedule.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"
#include "x11/desktop_watcher.hpp"
#include "x11/double_buffer.hpp"
#include "x11/idle_watcher.hpp"
#include "x11/screen_cache.hpp"
#include "x11/screen_frame.hpp"
#include "x11/staging_segment.hpp"
#include "x11/transition.hpp"

namespace orvel::x11 {

class X11AnimationPlayer;

// The daemon's display on an X server: every output is one part of the
// root window's background, a single screen-sized pixmap named in
// _XROOTPMAP_ID and ESETROOT_PMAP_ID for compositors and pseudo-transparent
// clients. Transitions are blended by the server (RENDER), frames travel
// through MIT-SHM where the server offers it, composed screens are kept on
// the server for a quick way back, RandR and EWMH tell of outputs and
// desktops, and another program that publishes its own background is
// noticed so the daemon can stand aside.
//
// Owns the connection and everything made on it; members are declared so
// that the server resources go before the link. Players it made must be
// destroyed before it (see backend/display.hpp).
class X11Display final : public backend::Display {
public:
    // Connects to the server DISPLAY names and selects the events the
    // daemon follows; the log names the screen's size.
    static Result<std::unique_ptr<X11Display>> open();

    ~X11Display() override;

    std::string_view name() const override { return "X11"; }

    int fd() const override;
    void flush() override;
    bool broken() const override;
    bool alive() override { return connection_.is_alive(); }

    backend::Size size() const override;
    Status refresh_size() override { return connection_.refresh_screen_size(); }
    Result<std::vector<display::Output>> outputs() override;

    backend::News take_news() override;
    Result<std::optional<display::Workspace>> current_workspace() override;
    void watch_visibility(bool on) override;
    Result<std::optional<display::Unseen>> unseen(std::span<const display::Output> outputs) override;
    std::optional<std::chrono::milliseconds> visibility_poll_period() const override;
    bool background_belongs_to_another_program() override;

    Status show(const media::RgbaImage& screen, const config::Transition& transition, std::optional<display::Rect> area,
                std::optional<std::string> key) override;
    Result<bool> show_kept(const std::string& key, const config::Transition& transition) override;
    bool keeps(const std::string& key) const override { return screen_cache_ && screen_cache_->contains(key); }
    void reset_kept(std::uint64_t bytes) override;
    void stop_transition() override { end_transition(); }
    std::optional<std::chrono::steady_clock::time_point> next_step_due() const override;
    backend::StepOutcome take_step() override;
    bool entering_animation() const override {
        return transition_ && transition_->end == TransitionEnd::PlayAnimation && entering_ != nullptr;
    }

    Result<std::unique_ptr<backend::AnimationPlayer>> start_animation() override;
    bool wants_shared_frames() const override { return shared_memory_; }

    backend::Fence mark() override { return connection_.mark(); }
    bool reached(backend::Fence fence) const override { return connection_.reached(static_cast<unsigned int>(fence)); }

    Connection& connection() { return connection_; }

private:
    friend class X11AnimationPlayer;

    using TransitionEnd = backend::TransitionEnd;
    using Transition = backend::RunningTransition<TransitionRenderer>;

    explicit X11Display(Connection connection);

    // What the screen shows now, to start a transition from: a running
    // transition's step, the animation's frame, this program's wallpaper or
    // another program's; nothing when none is known.
    std::optional<xcb_pixmap_t> pixmap_on_screen() const;
    // Starts a transition from what is on screen to the screen-sized pixmap
    // `to` (taken over) and draws its first step; `entering` is the player
    // whose first frame it ends on, for TransitionEnd::PlayAnimation.
    Status begin_transition(xcb_pixmap_t to, const config::Transition& transition, TransitionEnd end,
                            std::optional<std::string> key, std::optional<display::Rect> area,
                            X11AnimationPlayer* entering = nullptr);
    // Shows what the last step leaves; an error is logged, never fatal.
    backend::StepOutcome finish_transition();
    // Lets the running transition go, keeping its pixmaps for the next one.
    void end_transition();
    void remember(const std::optional<std::string>& key);
    // Players tell when they show their first frame or go.
    void player_presented(X11AnimationPlayer& player);
    void player_gone(X11AnimationPlayer& player);

    Connection connection_;
    std::optional<DesktopWatcher> desktop_watcher_;
    std::optional<IdleWatcher> idle_watcher_;
    bool shared_memory_ = false;
    std::optional<ScreenCache> screen_cache_;
    std::optional<Transition> transition_;
    // The last transition's pixmaps, for the next one: new pixmaps cost the
    // server fresh pages, more than a whole transition's steps.
    std::optional<DoubleBuffer> spare_transition_buffer_;
    // The player whose frames the root shows, and the one a transition
    // enters; neither owned.
    X11AnimationPlayer* on_screen_ = nullptr;
    X11AnimationPlayer* entering_ = nullptr;
};

// An animation's frames on an X server: its own two pixmaps, the whole
// frames on the server or in shared segments it reads, and the naming of the
// shown frame in _XROOTPMAP_ID: every frame while a compositor runs, else a
// copy at most once a second, since each change makes every
// pseudo-transparent client repaint in full.
class X11AnimationPlayer final : public backend::AnimationPlayer {
public:
    X11AnimationPlayer(X11Display& display, AnimationRenderer renderer)
        : display_(display), renderer_(std::move(renderer)) {}
    ~X11AnimationPlayer() override;

    Status add_frame(media::FramePixels pixels) override;
    void forget_frames() override { frames_.clear(); }
    Status draw(std::size_t index) override;
    Status draw(const media::CompactFrames& frames, std::size_t index) override;
    Status draw_video(const media::VideoFrame& frame, display::Rect place) override;
    Status present() override;
    Status enter(const config::Transition& transition) override;
    void hold() override { keep_published(true); }

    xcb_pixmap_t front() const { return renderer_.buffer().front(); }

private:
    // Names the frame on show for whoever paints from _XROOTPMAP_ID, as
    // often as described above; at once with `now`.
    void keep_published(bool now);

    X11Display& display_;
    AnimationRenderer renderer_;
    std::vector<ScreenFrame> frames_;
    bool presented_ = false;
    // A video's frames go into one pixmap, which held what the root showed
    // before the first (see AnimationRenderer::seed).
    bool seeded_ = false;
    // When to look again whether a compositor runs and, without one, name
    // the frame on screen.
    std::chrono::steady_clock::time_point next_publish_{};
};

}  // namespace orvel::x11
