// Changes of picture through a transition: the steps come from the loop's
// timer, so that requests are answered meanwhile, and the last one leaves
// exactly what an instant change would have shown.

#include <algorithm>

#include "daemon/state.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

}  // namespace

std::optional<xcb_pixmap_t> Daemon::pixmap_on_screen() const {
    if (!x11_) return std::nullopt;
    if (transition_) return transition_->renderer.front();
    if (active_animation_) return active_animation_->renderer.buffer().front();
    if (auto own = x11_->current_pixmap()) return own;
    // Another program's picture (the one before the daemon started, or one
    // it stood aside for); a pixmap gone meanwhile leaves black.
    auto published = x11_->published_root_pixmap();
    return published ? *published : std::nullopt;
}

Status Daemon::show_picture(const media::RgbaImage& image, const config::Transition& transition,
                            std::optional<std::string> screen_key, std::optional<display::Rect> area) {
    if (!x11_) return fail("X11 connection not available");
    if (config::is_instant(transition)) {
        if (auto installed = x11_->set_wallpaper(image); !installed) return installed;
        // Only now: the root never names a freed pixmap.
        end_transition();
        remember_screen(screen_key);
        return {};
    }
    auto to = x11_->upload_wallpaper(image);
    if (!to) return std::unexpected(std::move(to.error()));
    return begin_transition(*to, transition, TransitionEnd::Install, std::move(screen_key), area);
}

Status Daemon::begin_transition(xcb_pixmap_t to, const config::Transition& transition, TransitionEnd end,
                                std::optional<std::string> screen_key, std::optional<display::Rect> area) {
    const auto [width, height] = x11_->screen_dimensions();
    auto renderer = x11::TransitionRenderer::create(*x11_, pixmap_on_screen(), to,
                                                    area.value_or(display::Rect{0, 0, width, height}), transition.style,
                                                    std::exchange(spare_transition_buffer_, {}));
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    // A transition still running gives way only now: the new one has copied
    // its step already (requests are done in order), and shows its own
    // before anything is drawn into the old one's pixmaps again.
    end_transition();
    const auto now = std::chrono::steady_clock::now();
    transition_.emplace(ActiveTransition{std::move(*renderer), end, std::move(screen_key), now,
                                         transition.duration.to_chrono(),
                                         std::chrono::nanoseconds(1'000'000'000 / transition.step_rate), now});
    kLog.debug("Transition {} over {}", config::to_string(transition.style), transition.duration);
    step_transition();
    return {};
}

void Daemon::step_transition() {
    if (!transition_ || !x11_) return;
    ActiveTransition& running = *transition_;
    const auto now = std::chrono::steady_clock::now();
    // Instant changes never start one, so the duration is never zero.
    const double progress = std::min(1.0, std::chrono::duration<double>(now - running.started) / running.duration);
    if (progress >= 1.0) return finish_transition();
    if (auto shown = running.renderer.show_step(*x11_, progress); !shown) {
        kLog.warn("Transition step failed: {}", shown.error().message());
        // What the change was for is shown at once instead.
        return finish_transition();
    }
    // Late steps are not made up for: the next one is due a step from now.
    running.next_step = std::max(running.next_step + running.step, now);
}

void Daemon::finish_transition() {
    ActiveTransition& running = *transition_;
    const auto install_new_picture = [&] {
        if (auto installed = x11_->install_wallpaper(running.renderer.take_new_picture()); !installed)
            kLog.warn("Failed to show the new picture: {}", installed.error().message());
        else
            remember_screen(running.screen_key);
    };
    switch (running.end) {
        case TransitionEnd::Install: install_new_picture(); break;
        case TransitionEnd::ShowKept:
            // The steps drew from a copy of the kept screen, which is shown
            // as it is: the kept one is never on show for others to draw on.
            if (auto installed = x11_->install_wallpaper(running.renderer.take_new_picture()); !installed)
                kLog.warn("Failed to show the new picture: {}", installed.error().message());
            break;
        case TransitionEnd::PlayAnimation:
            if (active_animation_) {
                if (auto presented = present_animation_frame(*active_animation_); !presented)
                    kLog.warn("Animation frame render failed: {}", presented.error().message());
                next_frame_due_ = std::chrono::steady_clock::now() + active_animation_->current_delay();
            } else {
                install_new_picture();
            }
            break;
    }
    end_transition();
}

void Daemon::end_transition() {
    if (!transition_) return;
    spare_transition_buffer_ = transition_->renderer.take_buffer();
    transition_.reset();
}

}  // namespace orvel::daemon
