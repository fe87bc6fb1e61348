#include "x11/display.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "util/log.hpp"
#include "x11/monitors.hpp"

namespace orvel::x11 {
namespace {

constexpr log::Target kLog{"orvel::x11::display"};

// Without a compositor, only clients that paint the background behind
// themselves (pseudo-transparent terminals, bars, docks) read
// _XROOTPMAP_ID, and each repaints in full whenever it changes: at 30
// frames a second that costs the X server a core per such client. They get
// a frame this often; the root itself shows every frame.
constexpr auto kPublishPeriod = std::chrono::seconds(1);

struct FreeEvent {
    void operator()(xcb_generic_event_t* event) const { std::free(event); }
};

}  // namespace

Result<std::unique_ptr<X11Display>> X11Display::open() {
    auto connection = Connection::create();
    if (!connection) return forward_error(connection);
    const auto [width, height] = connection->screen_dimensions();
    kLog.info("X11 connection established (screen: {}x{})", width, height);
    return std::unique_ptr<X11Display>(new X11Display(std::move(*connection)));
}

X11Display::X11Display(Connection connection) : connection_(std::move(connection)) {
    // Selecting the events belongs to the connection, so every new one asks
    // again; without it the daemon would still draw, only blind to changes.
    auto watcher = DesktopWatcher::watch(connection_);
    if (watcher)
        desktop_watcher_ = std::move(*watcher);
    else
        kLog.warn("Monitor and desktop changes will not be noticed: {}", watcher.error().message());
    shared_memory_ = offers_shared_memory(connection_);
}

X11Display::~X11Display() = default;

int X11Display::fd() const { return xcb_get_file_descriptor(connection_.xcb()); }

void X11Display::flush() { xcb_flush(connection_.xcb()); }

bool X11Display::broken() const { return xcb_connection_has_error(connection_.xcb()) != 0; }

backend::Size X11Display::size() const {
    const auto [width, height] = connection_.screen_dimensions();
    return backend::Size{width, height};
}

Result<std::vector<display::Output>> X11Display::outputs() { return get_outputs(connection_); }

backend::News X11Display::take_news() {
    backend::News news;
    bool root_pixmap_changed = false;
    // Everything queued is read, errors of requests we never waited for
    // included, so that nothing piles up in the client library.
    while (std::unique_ptr<xcb_generic_event_t, FreeEvent> event{xcb_poll_for_event(connection_.xcb())}) {
        if (idle_watcher_ && idle_watcher_->affected_by(*event)) news.visibility_changed = true;
        if (!desktop_watcher_) continue;
        const auto meaning = desktop_watcher_->translate(*event);
        if (!meaning) continue;
        std::visit(
            [&](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, MonitorsChanged>) {
                    news.outputs_changed = true;
                } else if constexpr (std::is_same_v<Kind, DesktopChanged>) {
                    news.desktop_changed = true;
                } else if (!connection_.take_own_root_pixmap_change()) {
                    root_pixmap_changed = true;
                }
            },
            *meaning);
    }
    if (!root_pixmap_changed) return news;
    auto published = connection_.published_root_pixmap();
    if (!published) {
        kLog.debug("Failed to read _XROOTPMAP_ID: {}", published.error().message());
        return news;
    }
    // A property deleted is nobody's picture.
    if (!*published) return news;
    // One of our own ids, named again by somebody else: a setter that draws
    // its picture into the pixmap the root names and publishes it once
    // more. The kept screens are never that pixmap, so only what is on
    // show changed.
    if (connection_.owns_resource(**published)) kLog.info("Another program drew into the wallpaper's pixmap");
    news.background_replaced = true;
    return news;
}

Result<std::optional<display::Workspace>> X11Display::current_workspace() {
    if (!desktop_watcher_) return std::optional<display::Workspace>{};
    return desktop_watcher_->current_workspace(connection_);
}

void X11Display::watch_visibility(bool on) {
    idle_watcher_.reset();
    if (!on) return;
    // Selecting belongs to the connection, as for the desktop watcher.
    if (auto watcher = IdleWatcher::watch(connection_))
        idle_watcher_ = std::move(*watcher);
    else
        kLog.warn("Animations will play while nobody can see them: {}", watcher.error().message());
}

Result<std::optional<display::Unseen>> X11Display::unseen(std::span<const display::Output> outputs) {
    if (!idle_watcher_) return std::optional<display::Unseen>{};
    return idle_watcher_->check(connection_, outputs);
}

std::optional<std::chrono::milliseconds> X11Display::visibility_poll_period() const {
    // DPMS has no events: the display power is asked now and then.
    if (!idle_watcher_ || !idle_watcher_->polls_display_power()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(IdleWatcher::kDisplayPowerPollInterval);
}

bool X11Display::background_belongs_to_another_program() {
    auto published = connection_.published_root_pixmap();
    if (!published || !*published) return false;
    // A pixmap that died with our old connection, or a server that started
    // afresh, leaves nothing to respect.
    return !connection_.owns_resource(**published) && connection_.pixmap_exists(**published);
}

// --- Pictures and transitions -------------------------------------------------

std::optional<xcb_pixmap_t> X11Display::pixmap_on_screen() const {
    if (transition_) return transition_->steps.front();
    if (on_screen_) return on_screen_->front();
    if (auto own = connection_.current_pixmap()) return own;
    // Another program's picture (the one before the daemon started, or one
    // it stood aside for); a pixmap gone meanwhile leaves black.
    auto published = connection_.published_root_pixmap();
    return published ? *published : std::nullopt;
}

Status X11Display::show(const media::RgbaImage& screen, const config::Transition& transition,
                        std::optional<display::Rect> area, std::optional<std::string> key) {
    if (config::is_instant(transition)) {
        if (auto installed = connection_.set_wallpaper(screen); !installed) return installed;
        // Only now: the root never names a freed pixmap.
        end_transition();
        on_screen_ = nullptr;
        remember(key);
        return {};
    }
    auto to = connection_.upload_wallpaper(screen);
    if (!to) return std::unexpected(std::move(to.error()));
    return begin_transition(*to, transition, TransitionEnd::Install, std::move(key), area);
}

Result<bool> X11Display::show_kept(const std::string& key, const config::Transition& transition) {
    if (!screen_cache_) return false;
    if (const auto kept = screen_cache_->find(key); kept && !config::is_instant(transition)) {
        // The steps draw from a copy, which stays on screen after the last.
        auto to = connection_.copy_screen(*kept);
        if (!to) return std::unexpected(std::move(to.error()));
        if (auto begun = begin_transition(*to, transition, TransitionEnd::ShowKept, key, std::nullopt); !begun)
            return std::unexpected(std::move(begun.error()));
        kLog.debug("Screen shown from memory: {}", key);
        return true;
    }
    auto shown = screen_cache_->show(connection_, key);
    // Whatever is shown directly ends a transition still running.
    if (shown && *shown) {
        end_transition();
        on_screen_ = nullptr;
        kLog.debug("Screen shown from memory: {}", key);
    }
    return shown;
}

void X11Display::reset_kept(std::uint64_t bytes) {
    if (screen_cache_) screen_cache_->clear();
    screen_cache_.emplace(bytes);
}

void X11Display::remember(const std::optional<std::string>& key) {
    if (key && screen_cache_) screen_cache_->remember(connection_, *key);
}

Status X11Display::begin_transition(xcb_pixmap_t to, const config::Transition& transition, TransitionEnd end,
                                    std::optional<std::string> key, std::optional<display::Rect> area,
                                    X11AnimationPlayer* entering) {
    const auto [width, height] = connection_.screen_dimensions();
    auto renderer = TransitionRenderer::create(connection_, pixmap_on_screen(), to,
                                               area.value_or(display::Rect{0, 0, width, height}), transition.style,
                                               std::exchange(spare_transition_buffer_, {}));
    if (!renderer) return std::unexpected(std::move(renderer.error()));
    // A transition still running gives way only now: the new one has copied
    // its step already (requests are done in order), and shows its own
    // before anything is drawn into the old one's pixmaps again.
    end_transition();
    const auto now = std::chrono::steady_clock::now();
    transition_.emplace(
        Transition{std::move(*renderer), end, std::move(key), backend::TransitionSchedule(transition, now)});
    entering_ = entering;
    kLog.debug("Transition {} over {}", config::to_string(transition.style), transition.duration);
    take_step();
    return {};
}

std::optional<std::chrono::steady_clock::time_point> X11Display::next_step_due() const {
    return transition_ ? std::optional(transition_->schedule.next_step()) : std::nullopt;
}

backend::StepOutcome X11Display::take_step() {
    if (!transition_) return backend::StepOutcome::Finished;
    Transition& running = *transition_;
    const auto now = std::chrono::steady_clock::now();
    const double progress = running.schedule.progress(now);
    if (progress >= 1.0) return finish_transition();
    if (auto shown = running.steps.show_step(connection_, progress); !shown) {
        kLog.warn("Transition step failed: {}", shown.error().message());
        // What the change was for is shown at once instead.
        return finish_transition();
    }
    running.schedule.stepped(now);
    return backend::StepOutcome::Running;
}

backend::StepOutcome X11Display::finish_transition() {
    Transition& running = *transition_;
    // The animation's present ends the transition once it shows the frame
    // the steps ended on.
    if (running.end == TransitionEnd::PlayAnimation && entering_) return backend::StepOutcome::AnimationEntered;
    // A kept screen's steps drew from a copy of it, which is shown as it is:
    // the kept one is never on show for others to draw on.
    if (auto installed = connection_.install_wallpaper(running.steps.take_new_picture()); !installed)
        kLog.warn("Failed to show the new picture: {}", installed.error().message());
    else if (running.end != TransitionEnd::ShowKept)
        remember(running.key);
    on_screen_ = nullptr;
    end_transition();
    return backend::StepOutcome::Finished;
}

void X11Display::end_transition() {
    if (!transition_) return;
    spare_transition_buffer_ = transition_->steps.take_buffer();
    transition_.reset();
    entering_ = nullptr;
}

// --- Animation ------------------------------------------------------------------

Result<std::unique_ptr<backend::AnimationPlayer>> X11Display::start_animation() {
    auto renderer = AnimationRenderer::create(connection_);
    if (!renderer) return forward_error(renderer);
    return std::unique_ptr<backend::AnimationPlayer>(new X11AnimationPlayer(*this, std::move(*renderer)));
}

void X11Display::player_presented(X11AnimationPlayer& player) {
    if (on_screen_ == &player) return;
    on_screen_ = &player;
    // Its first frame ends what ran before, now that the root names the
    // frame rather than a step.
    end_transition();
}

void X11Display::player_gone(X11AnimationPlayer& player) {
    if (on_screen_ == &player) on_screen_ = nullptr;
    if (entering_ == &player) entering_ = nullptr;
}

X11AnimationPlayer::~X11AnimationPlayer() { display_.player_gone(*this); }

Status X11AnimationPlayer::add_frame(media::FramePixels pixels) {
    auto ready = renderer_.adopt_frame(display_.connection_, std::move(pixels));
    if (!ready) return forward_error(ready);
    frames_.push_back(std::move(*ready));
    return {};
}

Status X11AnimationPlayer::draw(std::size_t index) {
    if (index >= frames_.size()) return fail("No frame {} among {}", index, frames_.size());
    return renderer_.render_frame(display_.connection_, frames_[index]);
}

Status X11AnimationPlayer::draw(const media::CompactFrames& frames, std::size_t index) {
    return renderer_.render_changes(display_.connection_, frames, index);
}

Status X11AnimationPlayer::draw_video(const media::VideoFrame& frame, display::Rect place) {
    if (!seeded_) {
        // The outputs a video does not cover keep what the root shows now.
        auto shown = display_.connection_.published_root_pixmap();
        if (!shown) return forward_error(shown);
        if (auto seeded = renderer_.seed(display_.connection_, *shown); !seeded) return seeded;
        seeded_ = true;
    }
    if (frame.width != place.width || frame.height != place.height)
        return fail("The frame is {}x{} but its place is {}x{}", frame.width, frame.height, place.width, place.height);
    return renderer_.render_region(display_.connection_, frame.pixels, frame.width, frame.height, place.x, place.y);
}

Status X11AnimationPlayer::present() {
    if (auto shown = renderer_.present(display_.connection_); !shown) return shown;
    display_.player_presented(*this);
    keep_published(false);
    return {};
}

Status X11AnimationPlayer::enter(const config::Transition& transition) {
    // The transition draws from a copy of the frame waiting in the hidden
    // pixmap, so that nothing the animation does can change its end.
    auto first = display_.connection_.copy_screen(renderer_.drawn());
    if (!first) return std::unexpected(std::move(first.error()));
    // From what is on screen: a transition's step, or the animation this
    // one replaces, which may go once the first step is drawn.
    return display_.begin_transition(*first, transition, X11Display::TransitionEnd::PlayAnimation, std::nullopt,
                                     std::nullopt, this);
}

void X11AnimationPlayer::keep_published(bool now) {
    const auto clock = std::chrono::steady_clock::now();
    if (!now && clock < next_publish_) return;
    next_publish_ = clock + kPublishPeriod;
    const bool composited = display_.connection_.compositing_manager_running();
    if (composited != renderer_.publishes_every_frame())
        kLog.debug("{}: the root pixmap is named {}", composited ? "A compositor runs" : "No compositor runs",
                   composited ? "every frame" : "once a second");
    renderer_.set_publish_every_frame(composited);
    if (composited) return;
    if (auto published = renderer_.publish_front(display_.connection_); !published)
        kLog.warn("Failed to publish the animation's frame: {}", published.error().message());
}

}  // namespace orvel::x11
