// Changes of picture through a transition: the display draws the steps, the
// loop's timer asks for each, so that requests are answered meanwhile, and
// the last one leaves exactly what an instant change would have shown.

#include "daemon/state.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::transition"};

}  // namespace

std::pair<std::uint16_t, std::uint16_t> Daemon::screen_size() const {
    if (!display_) return {0, 0};
    const backend::Size size = display_->size();
    return {static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height)};
}

Status Daemon::show_picture(const media::RgbaImage& image, const config::Transition& transition,
                            std::optional<std::string> screen_key, std::optional<display::Rect> area) {
    if (!display_) return std::unexpected(no_display());
    return display_->show(image, transition, area, std::move(screen_key));
}

void Daemon::step_transition() {
    if (!display_) return;
    if (display_->take_step() != backend::StepOutcome::AnimationEntered) return;
    // The transition into the animation ended on its first frame: it shows
    // now, and the second is due a frame from now.
    if (!active_animation_) return;
    if (auto presented = present_animation_frame(*active_animation_); !presented) {
        kLog.warn("Animation frame render failed: {}", presented.error().message());
        drop_animation();
        return;
    }
    next_frame_due_ = std::chrono::steady_clock::now() + active_animation_->current_delay();
}

}  // namespace orvel::daemon
