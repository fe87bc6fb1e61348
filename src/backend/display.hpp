#pragma once

// The one interface between the daemon's policy and a display server. The
// policy decides what should be on screen; a Display puts it there, reports
// what the server tells as plain values, and runs the timed work that only
// it can do (a transition's steps). Each display server has one
// implementation; tests have a fake that keeps the screen in memory.
//
// Ownership at a glance:
// - The daemon owns the Display, and replaces it by destroying the old one
//   first when the server is lost and found again.
// - Every picture handed over is borrowed for the call: the Display copies
//   what it needs into the server's memory before it returns.
// - Frames handed over as media::FramePixels are taken: the Display keeps
//   them, or lets them go once the server has read them.
// - An AnimationPlayer belongs to the Display that made it and must be
//   destroyed before it; the Display knows which player is on screen but
//   never owns one.
// - Kept screens (see show) live in the Display and die with it.
// - A video's frames (media::VideoFrame, from media::VideoStream) are
//   borrowed for AnimationPlayer::draw_video: the player copies the pixels
//   into its hidden buffer (X11: PutImage into its back pixmap; Wayland:
//   its canvas) before the call returns, and the caller hands the frame
//   back to its stream right after. A video keeps no frame on the server
//   or in the player beyond the player's two buffers.
//
// All calls come from the daemon's loop thread; none blocks for longer than
// a few round trips to the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transition.hpp"
#include "display/output.hpp"
#include "display/rect.hpp"
#include "display/unseen.hpp"
#include "display/workspace.hpp"
#include "media/frame_pixels.hpp"
#include "media/frame_store.hpp"
#include "media/image.hpp"
#include "media/video_frame.hpp"
#include "util/error.hpp"

namespace orvel::backend {

// The screen's size in pixels: the rectangle that holds every output.
struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

// What the server reported since the last Display::take_news, already
// turned into what it means; acting on it is the policy's business.
struct News {
    // Outputs were plugged, unplugged, moved or resized. A plug usually
    // comes as a burst; read Display::outputs once it has settled.
    bool outputs_changed = false;
    // The current workspace may be another: read Display::current_workspace.
    bool desktop_changed = false;
    // Another program published a wallpaper of its own; what this program
    // publishes itself never counts.
    bool background_replaced = false;
    // Whether anybody can see the wallpaper may have changed: ask
    // Display::unseen again.
    bool visibility_changed = false;
    // The server asks for frames again after it asked for none (see
    // AnimationPlayer::wants_frames).
    bool frames_wanted = false;

    bool any() const {
        return outputs_changed || desktop_changed || background_replaced || visibility_changed || frames_wanted;
    }
};

// A point in the stream of requests sent to the server (see Display::mark).
using Fence = std::uint64_t;

// What a transition step left behind (see Display::take_step).
enum class StepOutcome {
    // More steps follow; the next is due at Display::next_step_due.
    Running,
    // The new picture is on screen for good.
    Finished,
    // The transition into an animation ended on its first frame, drawn and
    // waiting in the player: AnimationPlayer::present shows it.
    AnimationEntered,
};

// One animation's frames on their way to the screen, made by
// Display::start_animation. It has a hidden buffer: draw puts a frame
// there, present shows it. Whole frames handed to add_frame live in the
// player (on the server, or in shared memory it reads); compact frames stay
// the caller's and are read during draw only.
class AnimationPlayer {
public:
    virtual ~AnimationPlayer();

    // Takes one whole frame, screen-sized and in the server's layout, and
    // keeps it as the next index (counted from 0).
    virtual Status add_frame(media::FramePixels pixels) = 0;
    // Lets every whole frame go; what is on screen stays.
    virtual void forget_frames() = 0;

    // Draws whole frame `index`, or compact frame `index` of `frames`
    // (borrowed for the call), into the hidden buffer.
    virtual Status draw(std::size_t index) = 0;
    virtual Status draw(const media::CompactFrames& frames, std::size_t index) = 0;
    // Draws one streamed frame (borrowed for the call, already the size of
    // `place`, in the server's layout) at `place`, in screen pixels. What
    // lies outside the places drawn is what the screen showed when the
    // player drew its first frame; present sends and repaints only the
    // places drawn since the last present. This is how a video plays: one
    // upload of each frame's pixels, no copy kept.
    virtual Status draw_video(const media::VideoFrame& frame, display::Rect place) = 0;
    // Whether a frame drawn now would be seen: false while the server asks
    // for none (Wayland: no frame callback came on any output). The caller
    // then holds its decoding until News::frames_wanted.
    virtual bool wants_frames() const { return true; }
    // Shows the frame drawn last. The first present makes this player the
    // one on screen, and ends a transition still running.
    virtual Status present() = 0;
    // Shows the frame drawn last through `transition` from what is on
    // screen now; the Display's steps run it and end with
    // StepOutcome::AnimationEntered.
    virtual Status enter(const config::Transition& transition) = 0;
    // Playback holds: whoever paints the background from what the server
    // publishes gets the frame that stays.
    virtual void hold() = 0;
};

// A display server as the daemon sees it. See the top of this file for who
// owns what.
class Display {
public:
    virtual ~Display();

    // "X11" or "Wayland", for the log and for replies.
    virtual std::string_view name() const = 0;

    // --- The link and the loop ---------------------------------------------

    // The descriptor the loop waits on for the server's messages.
    virtual int fd() const = 0;
    // Sends what is queued; the loop calls it before it sleeps.
    virtual void flush() = 0;
    // Whether the link is known to be broken, without asking the server.
    virtual bool broken() const = 0;
    // Whether the server still answers (one round trip).
    virtual bool alive() = 0;

    // --- Geometry ------------------------------------------------------------

    // The screen's size as last read; no request.
    virtual Size size() const = 0;
    // Reads the size again: outputs that come and go grow and shrink the
    // screen under a running daemon.
    virtual Status refresh_size() = 0;
    // The outputs as the server reports them now; none when it has no
    // notion of outputs.
    virtual Result<std::vector<display::Output>> outputs() = 0;

    // --- News ------------------------------------------------------------------

    // What came in since the last call; reads what is waiting and never
    // blocks. Call it until it reports nothing, as acting on news may bring
    // more.
    virtual News take_news() = 0;
    // The workspace the desktop shows, when the server's desktop tells one.
    virtual Result<std::optional<display::Workspace>> current_workspace() = 0;
    // Starts or stops telling whether anybody can see the wallpaper; news
    // says when to ask again.
    virtual void watch_visibility(bool on) = 0;
    // Why nobody can see the wallpaper over `outputs`, if so; nothing while
    // not watching.
    virtual Result<std::optional<display::Unseen>> unseen(std::span<const display::Output> outputs) = 0;
    // Some causes send no news and must be asked for now and then: how
    // often, when that is the case.
    virtual std::optional<std::chrono::milliseconds> visibility_poll_period() const = 0;
    // Whether the wallpaper on screen is another program's, one still alive
    // (asked at start and after a reconnect).
    virtual bool background_belongs_to_another_program() = 0;

    // --- Pictures --------------------------------------------------------------

    // Shows `screen` (screen-sized, borrowed for the call): at once when
    // `transition` is instant or nothing is on screen to start from, else
    // through its steps over `area` (the whole screen without one). Once
    // on screen it is kept under `key`, when one is given, for show_kept.
    virtual Status show(const media::RgbaImage& screen, const config::Transition& transition,
                        std::optional<display::Rect> area, std::optional<std::string> key) = 0;
    // Shows the screen kept under `key` through `transition`; false when
    // none is kept (nothing changed then).
    virtual Result<bool> show_kept(const std::string& key, const config::Transition& transition) = 0;
    // Whether a screen is kept under `key`: showing it then needs no load.
    virtual bool keeps(const std::string& key) const = 0;
    // Lets every kept screen go, and keeps at most `bytes` from now on.
    virtual void reset_kept(std::uint64_t bytes) = 0;
    // Stops a transition where it is, leaving its step on screen; for when
    // another program took the background.
    virtual void stop_transition() = 0;

    // When the running transition's next step is due; nothing when none runs.
    virtual std::optional<std::chrono::steady_clock::time_point> next_step_due() const = 0;
    // Draws the step due now.
    virtual StepOutcome take_step() = 0;
    // Whether a transition into an animation runs, which the animation's
    // frames wait for.
    virtual bool entering_animation() const = 0;

    // --- Animation -----------------------------------------------------------

    // A new player for screen-sized frames. What is on screen stays until
    // its first present or enter.
    virtual Result<std::unique_ptr<AnimationPlayer>> start_animation() = 0;
    // Whether whole frames are best made in shared memory the server reads
    // (media::FramePixels::make's `shared`).
    virtual bool wants_shared_frames() const = 0;

    // --- Fences ----------------------------------------------------------------

    // Marks the point the server has reached in what was sent so far, and
    // sends it; waits for nothing.
    virtual Fence mark() = 0;
    // Whether the server has done everything sent before `fence`: a picture
    // shown then has been drawn. Never blocks.
    virtual bool reached(Fence fence) const = 0;
};

// Connects to a display server, for the start and every reconnect.
using Opener = std::function<Result<std::unique_ptr<Display>>()>;

}  // namespace orvel::backend
