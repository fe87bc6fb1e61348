// Changes of picture through a transition: the steps come from the loop's
// timer, so that requests are answered meanwhile, and the last one leaves
// exactly the pixmap an instant change would have installed.

#include <algorithm>

#include "daemon/state.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

}  // namespace

Status Daemon::show_picture(const media::RgbaImage& image, const config::Transition& transition,
                            std::optional<std::string> screen_key, std::optional<x11::ScreenArea> area) {
    if (!x11_) return fail("X11 connection not available");
    // What is on screen now: a transition's step, or the wallpaper.
    const std::optional<xcb_pixmap_t> shown =
        transition_ ? std::optional(transition_->renderer.front()) : x11_->current_pixmap();
    const bool instant = transition.style.kind == config::TransitionKind::None ||
                         transition.duration == config::Duration{0, 0};
    if (instant || !shown) {
        if (auto installed = x11_->set_wallpaper(image); !installed) return installed;
        // Only now: the root never names a freed pixmap.
        transition_.reset();
        remember_screen(screen_key);
        return {};
    }
    auto to = x11_->upload_wallpaper(image);
    if (!to) return std::unexpected(std::move(to.error()));
    const auto [width, height] = x11_->screen_dimensions();
    auto renderer = x11::TransitionRenderer::create(*x11_, *shown, *to,
                                                    area.value_or(x11::ScreenArea{0, 0, width, height}),
                                                    transition.style);
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    // A transition still running gives way only now: the new one has copied
    // its step already (requests are done in order).
    const auto now = std::chrono::steady_clock::now();
    transition_.emplace(ActiveTransition{std::move(*renderer), std::move(screen_key), now,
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
    const double progress =
        running.duration.count() == 0
            ? 1.0
            : std::min(1.0, std::chrono::duration<double>(now - running.started) / running.duration);
    if (progress < 1.0) {
        if (auto shown = running.renderer.show_step(*x11_, progress); !shown) {
            kLog.warn("Transition step failed: {}", shown.error().message());
            transition_.reset();
            return;
        }
        // Late steps are not made up for: the next one is due a step from now.
        running.next_step = std::max(running.next_step + running.step, now);
        return;
    }
    // The last step is the new picture itself, installed as an instant
    // change installs it.
    const xcb_pixmap_t picture = running.renderer.take_new_picture();
    const std::optional<std::string> key = std::move(running.screen_key);
    if (auto installed = x11_->install_wallpaper(picture); !installed)
        kLog.warn("Failed to show the new picture: {}", installed.error().message());
    else
        remember_screen(key);
    transition_.reset();
}

}  // namespace orvel::daemon
