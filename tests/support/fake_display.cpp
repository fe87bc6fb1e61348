/*
 * Plays the display server in memory: the daemon's pictures land on an RGBA canvas, at once or
 * blended over counted steps, and the test's events wait as merged news behind an eventfd.
 * Displays and players are thin handles on one shared FakeScreen, which holds the canvas, the
 * running transition, the kept pictures and the news. A player draws into its own hidden picture
 * first; present copies that to the canvas, while enter fades to it and leaves the closing present
 * to the player. A transition advances only when take_step is called.
 */
#include "support/fake_display.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "media/bgra.hpp"
#include "media/compose.hpp"

namespace orvel::testing {

namespace {

backend::Size screen_holding(std::span<const display::Output> outputs) {
    const auto composer = media::Composer::for_outputs(outputs);
    return {composer.width(), composer.height()};
}

// `area` cut to what lies on a width x height image, as [x0, x1) x [y0, y1).
struct Span2d {
    std::uint32_t x0, y0, x1, y1;
};
// The sums are made in 64 bits so that a large area cannot wrap before it is clamped. On an image
// 100 wide, x -10 with width 30 gives [0, 20), and x 150 with width 10 gives the empty [100, 100),
// over which a loop draws nothing.
Span2d clip(const display::Rect& area, std::uint32_t width, std::uint32_t height) {
    const auto cut = [](std::int64_t value, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, limit));
    };
    return {cut(area.x, width), cut(area.y, height), cut(std::int64_t{area.x} + area.width, width),
            cut(std::int64_t{area.y} + area.height, height)};
}

bool same_size(const media::RgbaImage& a, const media::RgbaImage& b) {
    return a.width == b.width && a.height == b.height;
}

constexpr const char* kLost = "Fake display server lost";

}  // namespace

// --- FakeScreen ------------------------------------------------------------------

FakeScreen::FakeScreen(std::vector<display::Output> outputs)
    : news_signal_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      outputs_(std::move(outputs)),
      size_(screen_holding(outputs_)) {}

// size_ is worked out from the new outputs_, so it must follow the assignment. canvas_ keeps its
// old size until the next picture, and an open FakeDisplay reports its old size until
// refresh_size.
void FakeScreen::set_outputs(std::vector<display::Output> outputs) {
    outputs_ = std::move(outputs);
    size_ = screen_holding(outputs_);
    queue({.outputs_changed = true});
}

void FakeScreen::plug(display::Output output) {
    auto outputs = outputs_;
    outputs.push_back(std::move(output));
    set_outputs(std::move(outputs));
}

void FakeScreen::unplug(std::string_view name) {
    auto outputs = outputs_;
    std::erase_if(outputs, [&](const display::Output& output) { return output.name == name; });
    set_outputs(std::move(outputs));
}

void FakeScreen::switch_workspace(display::Workspace workspace) {
    workspace_ = std::move(workspace);
    queue({.desktop_changed = true});
}

void FakeScreen::replace_background(Rgba colour) {
    // What this program had running goes on drawing unless it stops: the
    // other program's picture is only pixels on the server.
    canvas_ = solid_image(size_.width, size_.height, colour);
    queue({.background_replaced = true});
}

// The news is queued even while visibility is not watched; FakeDisplay::unseen then answers that
// somebody can see the wallpaper.
void FakeScreen::set_unseen(std::optional<display::Unseen> reason) {
    unseen_ = reason;
    queue({.visibility_changed = true});
}

void FakeScreen::queue(const backend::News& news) {
    news_.outputs_changed |= news.outputs_changed;
    news_.desktop_changed |= news.desktop_changed;
    news_.background_replaced |= news.background_replaced;
    news_.visibility_changed |= news.visibility_changed;
    // The descriptor is readable while news waits, as a server's is while
    // its messages do.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(news_signal_.get(), &one, sizeof one);
}

// One read takes the eventfd's whole count, however many writes came before, so the descriptor
// stops being readable. With no news waiting the non-blocking read fails at once and the result is
// empty news.
backend::News FakeScreen::take_news() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(news_signal_.get(), &count, sizeof count);
    return std::exchange(news_, {});
}

backend::Opener FakeScreen::opener(std::shared_ptr<FakeScreen> screen) {
    return [screen]() -> Result<std::unique_ptr<backend::Display>> { return std::make_unique<FakeDisplay>(screen); };
}

// An empty canvas has nothing to fade from, so the first picture goes up at once whatever the
// transition. On this path `area` is ignored and the whole canvas is replaced.
void FakeScreen::show(media::RgbaImage picture, const config::Transition& transition, std::optional<display::Rect> area,
                      std::optional<std::string> key) {
    if (config::is_instant(transition) || canvas_.pixels.empty()) {
        show_now(std::move(picture), key);
        return;
    }
    begin_transition(std::move(picture), area, std::move(key), nullptr);
}

void FakeScreen::show_now(media::RgbaImage picture, const std::optional<std::string>& key) {
    end_transition();
    on_screen_player_ = nullptr;
    canvas_ = std::move(picture);
    if (key) keep(*key);
}

// Copies the canvas as it stands, so a transition begun during another starts from the
// half-blended picture and replaces the other. `from` gets the size of `picture` in both cases,
// which lets draw_step walk the two with the same coordinates.
void FakeScreen::begin_transition(media::RgbaImage picture, std::optional<display::Rect> area,
                                  std::optional<std::string> key, const FakeAnimationPlayer* entering) {
    auto from = same_size(canvas_, picture) ? canvas_ : solid_image(picture.width, picture.height, {0, 0, 0, 255});
    const auto whole = display::Rect{0, 0, picture.width, picture.height};
    transition_.emplace(
        Transition{std::move(from), std::move(picture), area.value_or(whole), std::move(key), 0, entering, false});
}

// With transition_steps at 2, the first call draws the blend at 1/2 and the second ends the steps;
// with 0 or 1 the first call ends them. After an animation's last step the transition stays, and
// further calls draw nothing until the player presents or something else ends or replaces it.
backend::StepOutcome FakeScreen::take_step() {
    if (!transition_) return backend::StepOutcome::Finished;
    Transition& running = *transition_;
    if (running.awaiting_present) return backend::StepOutcome::AnimationEntered;
    ++running.steps_taken;
    if (running.steps_taken < transition_steps) {
        draw_step(running, static_cast<double>(running.steps_taken) / transition_steps);
        return backend::StepOutcome::Running;
    }
    if (running.entering) {
        // The first frame is on screen and the steps stop; the player's
        // present ends the transition.
        canvas_ = running.to;
        running.awaiting_present = true;
        return backend::StepOutcome::AnimationEntered;
    }
    show_now(std::move(running.to), running.key);
    return backend::StepOutcome::Finished;
}

// Each step starts again from `from`, so blends do not build on each other: a byte going from 100
// to 200 is 150 at fraction 0.5, whatever was drawn before. Outside `area` the old picture stays
// until the last step puts up the whole new one.
void FakeScreen::draw_step(const Transition& running, double fraction) {
    canvas_ = running.from;
    const auto [x0, y0, x1, y1] = clip(running.area, canvas_.width, canvas_.height);
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* to = running.to.row(y);
        std::uint8_t* out = canvas_.row(y);
        for (std::size_t i = std::size_t{x0} * 4; i < std::size_t{x1} * 4; ++i)
            out[i] = static_cast<std::uint8_t>(std::lround(out[i] + (to[i] - out[i]) * fraction));
    }
}

// The old entry under `key` goes even when the canvas is then too big to keep, so the key does not
// go on finding the older picture. New entries join at the back: with a budget of 40 bytes, two
// 2x2 pictures take 32, a third makes 48, and dropping the front one brings it back to 32. The new
// entry fits alone, so the loop stops before reaching it.
void FakeScreen::keep(const std::string& key) {
    std::erase_if(kept_, [&](const auto& entry) { return entry.first == key; });
    if (canvas_.pixels.size() > kept_budget_) return;
    kept_.emplace_back(key, canvas_);
    std::uint64_t bytes = 0;
    for (const auto& entry : kept_) bytes += entry.second.pixels.size();
    while (bytes > kept_budget_) {
        bytes -= kept_.front().second.pixels.size();
        kept_.erase(kept_.begin());
    }
}

const media::RgbaImage* FakeScreen::find_kept(const std::string& key) const {
    const auto found = std::ranges::find(kept_, key, &std::pair<std::string, media::RgbaImage>::first);
    return found == kept_.end() ? nullptr : &found->second;
}

void FakeScreen::reset_kept(std::uint64_t bytes) {
    kept_.clear();
    kept_budget_ = bytes;
}

// --- FakeDisplay -------------------------------------------------------------------

FakeDisplay::FakeDisplay(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)), size_(screen_->size_) {}

Status FakeDisplay::check_link() const {
    if (screen_->lost) return fail(kLost);
    return {};
}

Status FakeDisplay::refresh_size() {
    if (auto linked = check_link(); !linked) return linked;
    size_ = screen_->size_;
    return {};
}

Result<std::vector<display::Output>> FakeDisplay::outputs() {
    if (auto linked = check_link(); !linked) return forward_error(linked);
    return screen_->outputs_;
}

Result<std::optional<display::Unseen>> FakeDisplay::unseen(std::span<const display::Output>) {
    if (auto linked = check_link(); !linked) return forward_error(linked);
    return screen_->watching_visibility_ ? screen_->unseen_ : std::nullopt;
}

Status FakeDisplay::show(const media::RgbaImage& screen, const config::Transition& transition,
                         std::optional<display::Rect> area, std::optional<std::string> key) {
    if (auto linked = check_link(); !linked) return linked;
    screen_->shown_.push_back({transition, area, key, false});
    screen_->show(screen, transition, area, std::move(key));
    return {};
}

// An unknown key gives false, not an error, and leaves no record in shown_. FakeScreen::show takes
// the picture by value, so it is copied before keep can erase the entry that `kept` points to.
Result<bool> FakeDisplay::show_kept(const std::string& key, const config::Transition& transition) {
    if (auto linked = check_link(); !linked) return forward_error(linked);
    const media::RgbaImage* kept = screen_->find_kept(key);
    if (!kept) return false;
    screen_->shown_.push_back({transition, std::nullopt, key, true});
    screen_->show(*kept, transition, std::nullopt, key);
    return true;
}

std::optional<std::chrono::steady_clock::time_point> FakeDisplay::next_step_due() const {
    // A step is always due at once: the test takes steps when it likes.
    if (!screen_->transition_) return std::nullopt;
    return std::chrono::steady_clock::now();
}

bool FakeDisplay::entering_animation() const {
    return screen_->transition_ && screen_->transition_->entering != nullptr;
}

Result<std::unique_ptr<backend::AnimationPlayer>> FakeDisplay::start_animation() {
    if (auto linked = check_link(); !linked) return forward_error(linked);
    return std::make_unique<FakeAnimationPlayer>(screen_);
}

bool FakeDisplay::reached(backend::Fence fence) const {
    return !screen_->drawn_up_to || fence <= *screen_->drawn_up_to;
}

// --- FakeAnimationPlayer -----------------------------------------------------------

FakeAnimationPlayer::~FakeAnimationPlayer() {
    // The screen can outlive this player and holds raw pointers to it, so both are cleared here.
    // The canvas keeps what was last drawn.
    if (screen_->on_screen_player_ == this) screen_->on_screen_player_ = nullptr;
    if (screen_->transition_ && screen_->transition_->entering == this) screen_->end_transition();
}

Status FakeAnimationPlayer::add_frame(media::FramePixels pixels) {
    frames_.push_back(std::move(pixels));
    return {};
}

// `bytes` must hold width x height pixels, since the image's buffer takes its size from it. The
// canvas stays unchanged until present or enter.
void FakeAnimationPlayer::draw_server_layout(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> bytes) {
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(bytes.size())};
    // Swapping the first and third byte of each pixel is its own inverse, so
    // the conversion to the server's layout also brings a frame back.
    media::rgba_to_bgra(bytes.data(), image.pixels.data(), bytes.size() / media::RgbaImage::kBytesPerPixel);
    hidden_ = std::move(image);
}

Status FakeAnimationPlayer::draw(std::size_t index) {
    if (index >= frames_.size()) return fail("No frame {} among {}", index, frames_.size());
    const auto& frame = frames_[index];
    draw_server_layout(frame.width(), frame.height(), frame.bytes());
    return {};
}

Status FakeAnimationPlayer::draw(const media::CompactFrames& frames, std::size_t index) {
    if (index >= frames.size()) return fail("No frame {} among {}", index, frames.size());
    const auto& grid = frames.grid();
    // Every frame is the first one whole and the changes of each after it.
    std::vector<std::uint8_t> frame(grid.frame_bytes());
    // Rebuilding from frame 0 lets frames be drawn in any order: index 2 applies frame 0 whole,
    // then the changes of 1 and 2. If one fails, hidden_ is left as it was.
    for (std::size_t i = 0; i <= index; ++i)
        if (auto applied = frames.changes(i, i == 0).apply(grid, frame); !applied) return applied;
    draw_server_layout(grid.width(), grid.height(), frame);
    return {};
}

Status FakeAnimationPlayer::draw_video(const media::VideoFrame& frame, display::Rect place) {
    // The base is taken once, and later frames go over the same hidden picture, even after a
    // present. While the canvas is empty, the base is zero bytes at the screen's size.
    if (!hidden_) {
        hidden_ = screen_->canvas_;
        if (hidden_->width == 0)
            hidden_ = media::RgbaImage{
                screen_->size().width, screen_->size().height,
                std::vector<std::uint8_t>(std::size_t{screen_->size().width} * screen_->size().height * 4)};
    }
    media::RgbaImage& hidden = *hidden_;
    // Nothing is scaled or cropped: the frame must match `place` exactly and lie wholly inside the
    // picture.
    if (frame.width != place.width || frame.height != place.height || place.x < 0 || place.y < 0 ||
        place.x + place.width > hidden.width || place.y + place.height > hidden.height)
        return fail("The frame {}x{} does not fit {}x{}+{}+{}", frame.width, frame.height, place.width, place.height,
                    place.x, place.y);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::uint8_t* out = hidden.pixels.data() +
                            ((place.y + y) * std::size_t{hidden.width} + place.x) * media::RgbaImage::kBytesPerPixel;
        media::rgba_to_bgra(frame.row(y), out, frame.width);
    }
    return {};
}

// Ends whichever transition is running, this player's own or another picture's. hidden_ is copied,
// not moved, because draw_video goes on drawing over it.
Status FakeAnimationPlayer::present() {
    if (!hidden_) return fail("Nothing drawn to present");
    if (screen_->lost) return fail(kLost);
    screen_->end_transition();
    screen_->canvas_ = *hidden_;
    screen_->on_screen_player_ = this;
    ++screen_->presents_;
    return {};
}

// Goes straight to begin_transition, so even an instant transition runs through its steps, and
// nothing is added to shown_. hidden_ is copied, as the closing present still needs it.
Status FakeAnimationPlayer::enter(const config::Transition&) {
    if (!hidden_) return fail("Nothing drawn to enter");
    if (screen_->lost) return fail(kLost);
    screen_->begin_transition(*hidden_, std::nullopt, std::nullopt, this);
    return {};
}

}  // namespace orvel::testing
