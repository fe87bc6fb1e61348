#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/display.hpp"
#include "backend/transition_schedule.hpp"
#include "wayland/background_surface.hpp"
#include "wayland/blended_transition.hpp"
#include "wayland/canvas.hpp"
#include "wayland/connection.hpp"
#include "wayland/kept_screens.hpp"

namespace orvel::wayland {

class WaylandAnimationPlayer;

// The daemon's display on a Wayland compositor that offers the layer
// shell: every output has a wallpaper surface of its own (BackgroundSurface)
// and the daemon's one screen-sized canvas is cut into them.
//
// The canvas: each output's rectangle in it is the output's logical
// position with its pixel size (see lay_out_canvas for the rule and its
// fall-back when scaled outputs would overlap). show() converts the
// composed screen into a canvas once; each output's buffer takes only the
// rectangles that changed since that output last presented, and damages
// only those.
//
// What the compositor does not do for its clients is done here, in memory:
// transitions are blended by BlendedTransition, kept screens are canvases
// within a byte budget (KeptScreens), and animation frames are copied into
// the surfaces' own shm buffers (so whole frames are never shared memory
// the compositor reads: wants_shared_frames() is false).
//
// A still at rest costs one buffer per output and nothing more: once every
// output presents it, the canvas is let go and so is each output's second
// buffer, since the buffer on screen holds the picture. What needs the
// still's pixels again (a transition from it, an output moved, the still
// joining the kept screens when replaced) takes them back out of the
// buffers.
//
// Frames of an animation are presented to an output only once its surface's
// frame callback has come: while the compositor shows the output's frames
// it asks for each. When none comes (a fullscreen window covers the
// output, or the output is off), AnimationPlayer::present returns success
// without drawing, and once no output wants a frame, draw does no work
// either: playback holds with no CPU beyond the daemon's timer, and goes
// on from the frame then due when the compositor asks again. A video's
// player says so (wants_frames), and the first frame callback after that
// is News::frames_wanted, so a held video needs no timer at all. Stills and
// transition steps are presented whenever a buffer is free.
//
// News: outputs plugged, unplugged, resized or rescaled are told
// (outputs_changed). There is no desktop here that tells a workspace
// (compositors' own sockets are workspace sources of their own), no
// wallpaper of another program to notice (a layer surface cannot be taken
// over by another client), and no visibility watch: the frame callbacks
// already hold playback where nobody sees it, so unseen() says nothing.
//
// Owns the connection and everything made on it; the connection is
// declared first, so it goes last. Players it made must be destroyed
// before it (see backend/display.hpp).
class WaylandDisplay final : public backend::Display {
public:
    // Connects to the compositor at `display` (a socket name under
    // XDG_RUNTIME_DIR or an absolute path: the caller reads the
    // environment), makes a surface on every output and waits for their
    // first configure.
    static Result<std::unique_ptr<WaylandDisplay>> open(const std::string& display);

    ~WaylandDisplay() override;

    std::string_view name() const override { return "Wayland"; }

    int fd() const override { return connection_->fd(); }
    void flush() override;
    bool broken() const override { return broken_; }
    bool alive() override;

    backend::Size size() const override { return size_; }
    Status refresh_size() override;
    Result<std::vector<display::Output>> outputs() override;

    backend::News take_news() override;
    Result<std::optional<display::Workspace>> current_workspace() override {
        return std::optional<display::Workspace>{};
    }
    void watch_visibility(bool) override {}
    Result<std::optional<display::Unseen>> unseen(std::span<const display::Output>) override {
        return std::optional<display::Unseen>{};
    }
    std::optional<std::chrono::milliseconds> visibility_poll_period() const override { return std::nullopt; }
    bool background_belongs_to_another_program() override { return false; }

    Status show(const media::RgbaImage& screen, const config::Transition& transition, std::optional<display::Rect> area,
                std::optional<std::string> key) override;
    Result<bool> show_kept(const std::string& key, const config::Transition& transition) override;
    bool keeps(const std::string& key) const override;
    void reset_kept(std::uint64_t bytes) override;
    void stop_transition() override;
    std::optional<std::chrono::steady_clock::time_point> next_step_due() const override;
    backend::StepOutcome take_step() override;
    bool entering_animation() const override {
        return transition_ && transition_->end == TransitionEnd::PlayAnimation && entering_ != nullptr;
    }

    Result<std::unique_ptr<backend::AnimationPlayer>> start_animation() override;
    bool wants_shared_frames() const override { return false; }

    backend::Fence mark() override;
    bool reached(backend::Fence fence) const override;

private:
    friend class WaylandAnimationPlayer;

    using TransitionEnd = backend::TransitionEnd;
    using Transition = backend::RunningTransition<BlendedTransition>;
    // One output's wallpaper and what it still has to be shown.
    struct Screen {
        std::string name;
        // None while the compositor has closed it, or it could not be made.
        std::unique_ptr<BackgroundSurface> surface;
        // Its rectangle in the canvas; none until laid out.
        std::optional<display::Rect> place;
        // What changed in its rectangle since it last presented, in its own
        // pixels.
        std::vector<PixelRect> pending;
    };
    // A wl_display.sync on its way (see mark()).
    struct Sync {
        WaylandDisplay* display = nullptr;
        backend::Fence fence = 0;
        wl_callback* callback = nullptr;
    };
    static const wl_callback_listener sync_listener;

    WaylandDisplay(std::unique_ptr<Connection> connection, std::string display);

    // Takes the connection's output news: a surface for every new output,
    // none for one gone. True when there was any.
    bool follow_outputs();
    void make_surface(Screen& screen);
    // Takes each surface's news: true when an output's pixel size or
    // presence changed.
    bool follow_surfaces();
    // Lays the outputs out on the canvas again (see lay_out_canvas); a
    // screen that moved or changed size is shown whole again.
    void relayout();
    Screen* find_screen(const std::string& name);

    // What the screen shows: a transition's step, the playing animation's
    // frame, or the still.
    CanvasView on_screen() const;
    bool shows_anything() const;
    // Marks `changed` (canvas pixels) as owed by every output it touches
    // and presents what each owes, an animation's frame only to outputs
    // whose frame callback came when `frames` says so.
    void paint(std::span<const display::Rect> changed, bool frames);
    void paint_whole(bool frames = false);
    void present_owed(bool frames);
    void present(Screen& screen, bool frames);
    // Whether no output would take an animation's frame now.
    bool no_output_wants_a_frame() const;

    Status begin_transition(Canvas to, const config::Transition& transition, TransitionEnd end,
                            std::optional<std::string> key, std::optional<display::Rect> area,
                            WaylandAnimationPlayer* entering = nullptr);
    backend::StepOutcome finish_transition();
    void end_transition();
    void show_still(Canvas still, std::optional<std::string> key = std::nullopt);
    // The still leaves the screen: kept under its key when it has one and
    // the budget allows, else let go.
    void let_still_go();
    // Holds the kept screens' room for the still on show when it has a key.
    void reserve_for_still();
    // Once every output presents the still: lets the canvas and the spare
    // buffers go (see the class comment).
    void rest_still();
    // Makes the still's canvas again from the outputs' buffers if it rests.
    void wake_still();
    Canvas still_from_buffers() const;
    void player_presents(WaylandAnimationPlayer& player, std::span<const display::Rect> changed);
    void player_gone(WaylandAnimationPlayer& player);
    void mark_broken(const Error& error);

    std::unique_ptr<Connection> connection_;
    std::string display_;
    std::vector<Screen> screens_;
    std::vector<display::Output> layout_;
    backend::Size size_;
    // The still on show, or the one the screen goes back to; empty while it
    // rests in the outputs' buffers.
    Canvas still_;
    bool still_rests_ = false;
    // The key the still on show was given: it joins the kept screens under
    // it once replaced.
    std::optional<std::string> still_key_;
    std::optional<Transition> transition_;
    KeptScreens kept_;
    // The player whose frames the outputs show, and the one a transition
    // enters; neither owned.
    WaylandAnimationPlayer* on_screen_ = nullptr;
    WaylandAnimationPlayer* entering_ = nullptr;
    std::list<Sync> syncs_;
    backend::Fence last_fence_ = 0;
    backend::Fence reached_fence_ = 0;
    // The sync sent after the last commit made while a fence was awaited.
    backend::Fence covering_fence_ = 0;
    bool broken_ = false;
};

// An animation's frames on a Wayland compositor: the whole frames handed
// over (media::FramePixels, screen-sized BGRA) kept in memory, or one
// canvas that compact frames are drawn into tile by tile, only the tiles
// that differ from the frame it holds (media::plan_update), which are then
// all that is copied into the outputs' buffers and damaged.
class WaylandAnimationPlayer final : public backend::AnimationPlayer {
public:
    WaylandAnimationPlayer(WaylandDisplay& display, backend::Size size) : display_(display), size_(size) {}
    ~WaylandAnimationPlayer() override;

    Status add_frame(media::FramePixels pixels) override;
    void forget_frames() override;
    Status draw(std::size_t index) override;
    Status draw(const media::CompactFrames& frames, std::size_t index) override;
    // Copies the frame into the canvas (made from what the outputs show
    // before the first), which the outputs' buffers take as they present.
    Status draw_video(const media::VideoFrame& frame, display::Rect place) override;
    bool wants_frames() const override { return !holding(); }
    Status present() override;
    Status enter(const config::Transition& transition) override;
    // Nothing to do: no other program reads the frame on show.
    void hold() override {}

    // The frame drawn last (the one on show once presented), borrowed.
    CanvasView frame() const;

private:
    // Whether drawing now would be work nobody sees (see WaylandDisplay).
    bool holding() const;
    void ensure_canvas();

    WaylandDisplay& display_;
    backend::Size size_;
    std::vector<media::FramePixels> frames_;
    // The whole frame drawn last, when it was one.
    std::optional<std::size_t> whole_;
    // What compact frames are drawn into, and the frame it holds.
    Canvas canvas_;
    std::optional<std::size_t> held_;
    std::vector<std::uint8_t> scratch_;
    // What the last draw changed, for present.
    std::vector<display::Rect> changed_;
    bool presented_ = false;
    // The last draw was left out: present then shows nothing new.
    bool skipped_ = false;
};

}  // namespace orvel::wayland
