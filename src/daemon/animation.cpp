// The daemon's animation player: started by a `set`, drawn frame by frame
// from the event loop's frame timer.

#include <fstream>
#include <iterator>

#include "daemon/state.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::state"};

Result<std::vector<std::uint8_t>> read_local(const std::string& source) {
    std::ifstream file(util::expand_tilde(source), std::ios::binary);
    if (!file) return fail_with_cause(fmt::format("Failed to read: {}", source), errno_text(errno));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return fail_with_cause(fmt::format("Failed to read: {}", source), errno_text(errno));
    return bytes;
}

}  // namespace

std::chrono::nanoseconds ActiveAnimation::current_delay() const {
    const auto& delays = frames.delays;
    if (delays.empty()) return frame_rate_cap(max_fps);
    const std::size_t shown = current_frame == 0 ? delays.size() - 1 : current_frame - 1;
    return frame_interval(delays[shown], frame_rate_cap(max_fps));
}

Status Daemon::start_animation(const std::string& source, config::ScaleMode mode, std::uint32_t max_fps) {
    Result<std::vector<std::uint8_t>> bytes = [&]() -> Result<std::vector<std::uint8_t>> {
        if (is_http_url(source)) {
            kLog.info("Fetching remote animation: {}", source);
            return fetch_bytes(source);
        }
        return read_local(source);
    }();
    if (!bytes) return forward_error(bytes);

    auto decoded = decode_animation(*bytes, source);
    if (!decoded) return forward_error(decoded);
    bytes->clear();
    bytes->shrink_to_fit();
    const double fps = frames_per_second(decoded->animation.frames.size(), decoded->animation.total_duration);

    if (!x11_) return fail("X11 connection not available");
    // The previous animation's frames and pixmaps go before the new ones are
    // made, so that two full sets never exist at once.
    drop_animation();
    auto renderer = x11::AnimationRenderer::create(*x11_);
    if (!renderer) return forward_error(renderer);
    kLog.info("Animation loaded: {} frames, {:.1f} FPS ({})", decoded->animation.frames.size(), fps, decoded->label);

    auto frames = prepare_screen_animation(std::move(decoded->animation), *renderer, *x11_, mode);
    if (!frames) return forward_error(frames);
    active_animation_.emplace(ActiveAnimation{std::move(*frames), source, 0, std::move(*renderer), max_fps, mode});
    return {};
}

Status Daemon::render_animation_frame() {
    if (!x11_) return fail("X11 connection not available");
    if (!active_animation_) return fail("No active animation");
    ActiveAnimation& animation = *active_animation_;
    const auto& frames = animation.frames.frames;
    if (frames.empty()) return fail("No active animation");
    if (auto drawn = animation.renderer.render_frame(*x11_, frames[animation.current_frame]); !drawn) return drawn;
    if (auto shown = animation.renderer.present(*x11_); !shown) return shown;
    animation.current_frame = (animation.current_frame + 1) % frames.size();
    return {};
}

}  // namespace orvel::daemon
