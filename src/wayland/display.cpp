/*
 * Draws stills, transitions and animation frames onto the background surfaces of a Wayland
 * compositor's outputs. on_screen() picks the picture from the transition, the animation or the
 * still; paint() notes changed rectangles per output in `pending`, and present() copies them into
 * a free buffer and commits it. What cannot go out stays pending until take_news() has dispatched
 * events and tries again. Once a still is visible everywhere its canvas is dropped, so code that
 * needs its pixels calls wake_still() first to read them back from the buffers. Fences tell
 * callers when commits have been handled.
 */
#include "wayland/display.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/log.hpp"
#include "wayland/layout.hpp"

namespace orvel::wayland {
namespace {

constexpr log::Target kLog{"orvel::wayland::display"};

// Past this many rectangles owed by one output they are merged into one:
// copying a little more beats damaging a long list, and an output that
// shows no frames (covered, off) must not collect them without bound.
constexpr std::size_t kMaxOwedRects = 16;

// Rectangles without area are dropped, as they would cause a commit for nothing. Sixteen
// rectangles stay separate; the seventeenth folds the list into the one rectangle around them, and
// collecting goes on from there.
void add_owed(std::vector<PixelRect>& owed, PixelRect rect) {
    if (rect.width == 0 || rect.height == 0) return;
    owed.push_back(rect);
    if (owed.size() <= kMaxOwedRects) return;
    PixelRect merged;
    for (const PixelRect& each : owed) merged = bounding(merged, each);
    owed.assign(1, merged);
}

// `changed` (canvas pixels) as far as it lies in `place`, in the place's
// own pixels.
PixelRect local_part(display::Rect changed, display::Rect place) {
    // For a place at x 1920 that is 1280 wide, a change at x 1900 that is 100 wide moves to x -20
    // and is clipped to x 0, width 80. Clipping also leaves no negative corner for the unsigned
    // casts below.
    const display::Rect inside =
        clip_to(display::Rect{changed.x - place.x, changed.y - place.y, changed.width, changed.height},
                backend::Size{place.width, place.height});
    return {static_cast<std::uint32_t>(inside.x), static_cast<std::uint32_t>(inside.y), inside.width, inside.height};
}

// Copies `area` of an output at `place` out of `source` into `buffer`;
// whatever the canvas does not cover there is black.
void copy_out(ShmBuffer& buffer, PixelRect area, display::Rect place, CanvasView source) {
    // The area may have been noted for another size than this buffer has, so it is cut to the
    // buffer first.
    area = clip(area, buffer.size());
    if (area.width == 0 || area.height == 0) return;
    const display::Rect wanted{place.x + static_cast<std::int32_t>(area.x), place.y + static_cast<std::int32_t>(area.y),
                               area.width, area.height};
    // Within the output's own rectangle and the canvas both.
    const display::Rect available =
        clip_to(clip_to(wanted, source.size), backend::Size{static_cast<std::uint32_t>(place.x) + place.width,
                                                            static_cast<std::uint32_t>(place.y) + place.height});
    // Part of the area lies off the canvas, so all of it is blackened and the covered part is then
    // written over. The bytes are B, G, R, A, which puts the opaque 255 last.
    if (available != wanted) buffer.fill(area, {0, 0, 0, 255});
    if (is_empty(available)) return;
    // The same rectangle is measured from two corners: from the output's for the buffer, from the
    // canvas's for the source. At canvas position 1920,10 on a canvas 3200 wide, the source starts
    // at byte 10 x 12800 + 1920 x 4 = 135680.
    const PixelRect target{static_cast<std::uint32_t>(available.x - place.x),
                           static_cast<std::uint32_t>(available.y - place.y), available.width, available.height};
    const std::size_t offset = std::size_t{static_cast<std::uint32_t>(available.y)} * source.stride() +
                               std::size_t{static_cast<std::uint32_t>(available.x)} * 4;
    // The view holds the whole rectangle: the write cannot fail.
    (void)buffer.write(target, source.pixels.subspan(offset), source.stride());
}

display::Rect whole(backend::Size size) { return {0, 0, size.width, size.height}; }

}  // namespace

// The entries sit in a list, whose nodes keep their address while others come and go, so an entry
// can serve as its own callback's data. It is found by address and removed last; `sync` must not
// be touched after that.
const wl_callback_listener WaylandDisplay::sync_listener = {
    .done =
        [](void* data, wl_callback*, std::uint32_t) {
            auto* sync = static_cast<Sync*>(data);
            WaylandDisplay& display = *sync->display;
            // The compositor answers syncs in the order they were sent.
            display.reached_fence_ = std::max(display.reached_fence_, sync->fence);
            wl_callback_destroy(sync->callback);
            display.syncs_.remove_if([&](const Sync& each) { return &each == sync; });
        },
};

// The order matters: the first output news creates the surfaces, the round trip brings their
// configure events, and only then can the layout use real pixel sizes. A surface that cannot be
// made is logged and leaves its output bare, while a failed round trip fails the opening.
Result<std::unique_ptr<WaylandDisplay>> WaylandDisplay::open(const std::string& display) {
    auto connection = Connection::connect(display);
    if (!connection) return forward_error(connection);
    std::unique_ptr<WaylandDisplay> opened(new WaylandDisplay(std::move(*connection), display));
    opened->follow_outputs();
    // The surfaces' first configure: their pixel sizes are the layout.
    if (auto done = opened->connection_->roundtrip(); !done)
        return forward_error(done, "Failed to set up the wallpaper surfaces");
    opened->follow_surfaces();
    opened->relayout();
    std::string outputs;
    for (const auto& output : opened->layout_)
        outputs += fmt::format("{}{} {}x{}", outputs.empty() ? "" : ", ", output.name, output.width, output.height);
    kLog.info("Wayland connection established (outputs: {})", outputs.empty() ? "none" : outputs);
    return opened;
}

WaylandDisplay::WaylandDisplay(std::unique_ptr<Connection> connection, std::string display)
    : connection_(std::move(connection)), display_(std::move(display)) {}

// Callbacks still unanswered are destroyed before the list is cleared, because each carries a
// pointer to its entry there.
WaylandDisplay::~WaylandDisplay() {
    for (Sync& sync : syncs_) wl_callback_destroy(sync.callback);
    syncs_.clear();
    // The surfaces go before the connection they were made on.
    screens_.clear();
}

void WaylandDisplay::mark_broken(const Error& error) {
    if (!broken_) kLog.warn("Wayland connection failed: {}", error.message());
    broken_ = true;
}

void WaylandDisplay::flush() {
    if (broken_) return;
    // A full socket leaves the rest queued for the next turn's flush.
    if (auto flushed = connection_->flush(); !flushed) mark_broken(flushed.error());
}

// Blocks until the compositor has answered a full round trip. Handlers run meanwhile, and the
// output news they queue waits for take_news().
bool WaylandDisplay::alive() {
    if (broken_) return false;
    if (auto answered = connection_->roundtrip(); !answered) mark_broken(answered.error());
    return !broken_;
}

// --- Outputs ------------------------------------------------------------------

WaylandDisplay::Screen* WaylandDisplay::find_screen(const std::string& name) {
    auto found = std::ranges::find(screens_, name, &Screen::name);
    return found == screens_.end() ? nullptr : &*found;
}

// A failure leaves the screen without a surface: present() skips it, and follow_outputs() tries
// again at the output's next news.
void WaylandDisplay::make_surface(Screen& screen) {
    auto surface = BackgroundSurface::create(*connection_, screen.name);
    if (!surface) {
        kLog.warn("No wallpaper surface on output {}: {}", screen.name, surface.error().message());
        return;
    }
    screen.surface = std::move(*surface);
}

// Brings screens_ in line with the queued output news and returns whether there was any. Added and
// changed outputs take the same path, so a mere change can also give a bare screen its surface
// back.
bool WaylandDisplay::follow_outputs() {
    bool any = false;
    auto events = connection_->take_output_events();
    // An output gone takes its part of a resting still with it.
    if (!events.empty()) wake_still();
    for (auto& event : events) {
        any = true;
        std::visit(
            [&](auto& news) {
                using News = std::decay_t<decltype(news)>;
                if constexpr (std::is_same_v<News, OutputRemoved>) {
                    kLog.debug("Output {} is gone", news.name);
                    std::erase_if(screens_, [&](const Screen& screen) { return screen.name == news.name; });
                } else {
                    Screen* screen = find_screen(news.output.name);
                    if (!screen) screen = &screens_.emplace_back(Screen{news.output.name, nullptr, std::nullopt, {}});
                    // A surface the compositor closed comes back with its
                    // output.
                    if (!screen->surface) make_surface(*screen);
                }
            },
            event);
    }
    return any;
}

// Returns true when the canvas has to be laid out anew, because a surface got a size other than
// its place or was closed. A resize to the size already laid out only makes the output owe a full
// redraw.
bool WaylandDisplay::follow_surfaces() {
    bool changed = false;
    for (Screen& screen : screens_) {
        if (!screen.surface) continue;
        auto events = screen.surface->take_events();
        // A resize starts drawing the output over from the still.
        if (std::ranges::any_of(events, [](const auto& event) { return !std::holds_alternative<FrameDone>(event); }))
            wake_still();
        for (const auto& event : events) {
            if (const auto* resized = std::get_if<SurfaceResized>(&event)) {
                // Replaces what was owed, since the older rectangles were measured in the former
                // size.
                screen.pending.assign(1, PixelRect{0, 0, resized->size.width, resized->size.height});
                if (!screen.place || screen.place->width != resized->size.width ||
                    screen.place->height != resized->size.height)
                    changed = true;
            } else if (std::holds_alternative<SurfaceClosed>(event)) {
                changed = true;
            }
        }
        // Dropped only after its events are handled. The screen entry stays, so the output can get
        // a new surface later.
        if (screen.surface->closed()) screen.surface.reset();
    }
    return changed;
}

// Feeds each output's position, pixel size and scale to lay_out_canvas(), takes the canvas size
// from the result and gives the screens their places. A screen whose place is unchanged keeps what
// it owes, so calling this again without news causes no redraw.
void WaylandDisplay::relayout() {
    std::vector<OutputGeometry> geometry;
    for (const OutputInfo& info : connection_->outputs()) {
        const Screen* screen = find_screen(info.name);
        const BackgroundSurface* surface = screen ? screen->surface.get() : nullptr;
        OutputGeometry each{info.name, info.logical_x, info.logical_y, 0, 0, display::Output::kScalePerUnit};
        if (surface && surface->configured() && !surface->pixel_size().empty()) {
            each.pixel_width = surface->pixel_size().width;
            each.pixel_height = surface->pixel_size().height;
            each.scale = surface->scale_120();
        } else {
            // Until its surface is configured, what the output's own
            // figures promise.
            const auto scale = static_cast<std::uint32_t>(std::max(info.scale, 1));
            // A logical 1280x720 at scale 2 promises 2560x1440 pixels. Negative figures become 0
            // and a scale below 1 becomes 1, so the unsigned casts cannot wrap to huge sizes.
            each.pixel_width = static_cast<std::uint32_t>(std::max(info.logical_width, 0)) * scale;
            each.pixel_height = static_cast<std::uint32_t>(std::max(info.logical_height, 0)) * scale;
            each.scale = scale * display::Output::kScalePerUnit;
        }
        geometry.push_back(std::move(each));
    }
    layout_ = lay_out_canvas(std::move(geometry));
    // The canvas reaches to the farthest right and bottom edges: outputs 2560 wide at x 0 and 1920
    // wide at x 2560 make it 4480 wide. Without outputs it is 0x0.
    size_ = {};
    for (const auto& output : layout_) {
        size_.width = std::max(size_.width, static_cast<std::uint32_t>(output.x) + output.width);
        size_.height = std::max(size_.height, static_cast<std::uint32_t>(output.y) + output.height);
    }
    for (Screen& screen : screens_) {
        // An output missing from the layout leaves `place` empty, and a screen without a place is
        // neither painted nor presented.
        auto laid = std::ranges::find(layout_, screen.name, &display::Output::name);
        std::optional<display::Rect> place;
        if (laid != layout_.end()) place = laid->area();
        if (place == screen.place) continue;
        // The still comes out of the buffers at their old places.
        wake_still();
        screen.place = place;
        if (place) screen.pending.assign(1, PixelRect{0, 0, place->width, place->height});
    }
}

Status WaylandDisplay::refresh_size() {
    relayout();
    return {};
}

Result<std::vector<display::Output>> WaylandDisplay::outputs() {
    relayout();
    return layout_;
}

backend::News WaylandDisplay::take_news() {
    backend::News news;
    if (broken_) return news;
    // Taken before dispatching, because the handlers run there change the answer. frames_wanted is
    // set only when this turn moved it from no output to at least one.
    const bool none_wanted = no_output_wants_a_frame();
    if (auto read = connection_->dispatch(); !read) {
        mark_broken(read.error());
        return news;
    }
    news.frames_wanted = none_wanted && !no_output_wants_a_frame();
    news.outputs_changed = follow_outputs();
    // Called on its own rather than behind a `||`, so that surface events are handled even when
    // the outputs have changed already. Laying out is not done here but in refresh_size() or
    // outputs().
    if (follow_surfaces()) news.outputs_changed = true;
    // Buffers released and frame callbacks come in here: what was held back
    // for them goes out now.
    present_owed(on_screen_ && !transition_);
    // Comes after the owed areas went out, because a still can rest only when nothing is pending.
    rest_still();
    return news;
}

// --- Painting -------------------------------------------------------------------

CanvasView WaylandDisplay::on_screen() const {
    // A transition takes precedence over an animation, and an animation over the still. While the
    // still rests in the buffers, still_ is empty and so is the view returned for it.
    if (transition_) return transition_->steps.shown();
    if (on_screen_) return on_screen_->frame();
    return still_.view();
}

bool WaylandDisplay::shows_anything() const { return transition_ || on_screen_ || still_rests_ || !still_.empty(); }

// Notes the change for every placed screen, even one that cannot be drawn now, so that a later
// present() makes up for it. `frames` marks animation frames, which wait for the output's frame
// callback; transition steps pass false.
void WaylandDisplay::paint(std::span<const display::Rect> changed, bool frames) {
    for (Screen& screen : screens_) {
        if (!screen.place) continue;
        for (const display::Rect& rect : changed) add_owed(screen.pending, local_part(rect, *screen.place));
    }
    present_owed(frames);
}

void WaylandDisplay::paint_whole(bool frames) {
    const display::Rect everything = whole(size_);
    paint(std::span(&everything, 1), frames);
}

void WaylandDisplay::present_owed(bool frames) {
    for (Screen& screen : screens_) present(screen, frames);
}

// Draws what one output owes and commits it. The early returns keep `pending`, so take_news() can
// try again with whatever picture is current by then; several missed frames thus collapse into
// one.
void WaylandDisplay::present(Screen& screen, bool frames) {
    if (screen.pending.empty() || !screen.place || !screen.surface || !screen.surface->configured()) return;
    if (frames && screen.surface->frame_awaited_since()) return;
    auto buffer = screen.surface->next_buffer();
    if (!buffer) {
        kLog.debug("Output {} cannot be drawn: {}", screen.name, buffer.error().message());
        return;
    }
    // Both buffers are the compositor's still: the release brings us back.
    if (!*buffer) return;
    ShmBuffer& target = **buffer;
    // This buffer lacks the output's latest frame, so the pixels outside the owed areas would be
    // out of date. The whole buffer is redrawn and reported as damaged.
    if (!target.holds_last_frame())
        screen.pending.assign(1, PixelRect{0, 0, target.size().width, target.size().height});
    const CanvasView source = on_screen();
    for (const PixelRect& area : screen.pending) copy_out(target, area, *screen.place, source);
    if (auto shown = screen.surface->present(target, screen.pending); !shown) {
        kLog.debug("Output {} was not presented: {}", screen.name, shown.error().message());
        return;
    }
    // Cleared only once the commit went through, so that a failure above leaves the areas owed.
    screen.pending.clear();
    // Someone waits for a fence sent before this commit, which went out
    // held back: the fence is reached only once a sync after it is.
    if (last_fence_ > reached_fence_) covering_fence_ = mark();
}

// Also true when there are no screens, or none with a configured surface; an animation already on
// show then pauses through holding().
bool WaylandDisplay::no_output_wants_a_frame() const {
    return std::ranges::none_of(screens_, [](const Screen& screen) {
        return screen.place && screen.surface && screen.surface->configured() && !screen.surface->frame_awaited_since();
    });
}

// --- Pictures and transitions -----------------------------------------------------

void WaylandDisplay::show_still(Canvas still, std::optional<std::string> key) {
    // The old still is let go before the new one is stored, since let_still_go() needs the old
    // picture and its key together. With the transition and the player out of the way, on_screen()
    // yields the new still, which paint_whole() sends out.
    end_transition();
    on_screen_ = nullptr;
    let_still_go();
    still_ = std::move(still);
    still_key_ = std::move(key);
    reserve_for_still();
    paint_whole();
}

void WaylandDisplay::let_still_go() {
    // With the key taken out, reserve_for_still() asks for 0 bytes and so gives the held room up
    // to this very picture. The still has to be woken before it is moved, as a resting one has no
    // pixels here. A still without a key is just dropped.
    if (auto key = std::exchange(still_key_, std::nullopt)) {
        wake_still();
        // The room held for it is its own to take.
        reserve_for_still();
        kept_.remember(*key, std::exchange(still_, Canvas{}));
    }
    still_ = Canvas{};
    still_rests_ = false;
}

void WaylandDisplay::reserve_for_still() {
    // A 1920x1080 canvas reserves 8294400 bytes. The 64-bit factor stands first so that the
    // product is not computed in 32 bits.
    kept_.reserve(still_key_ ? std::uint64_t{size_.width} * size_.height * 4 : 0);
}

// Frees the still's canvas once the buffers hold the same pixels. Every placed screen must show a
// buffer of its place's size with nothing pending; a single one still waiting, or lacking a
// surface, keeps the canvas in memory.
void WaylandDisplay::rest_still() {
    if (transition_ || on_screen_) return;
    if (!still_rests_) {
        if (still_.empty()) return;
        const bool everywhere = std::ranges::all_of(screens_, [](const Screen& screen) {
            if (!screen.place) return true;
            const ShmBuffer* shown = screen.surface ? screen.surface->shown_buffer() : nullptr;
            return shown && screen.pending.empty() &&
                   shown->size() == PixelSize{screen.place->width, screen.place->height};
        });
        if (!everywhere) return;
        still_ = Canvas{};
        still_rests_ = true;
    }
    // Asked again while it rests: the compositor may release a spare only
    // after the still's first frame.
    for (Screen& screen : screens_)
        if (screen.surface) screen.surface->release_spare_buffers();
}

void WaylandDisplay::wake_still() {
    // Does nothing unless the still rests, so callers need not ask. It has to run before places or
    // surfaces change, because the picture is pieced together from them.
    if (!still_rests_) return;
    still_ = still_from_buffers();
    still_rests_ = false;
}

Canvas WaylandDisplay::still_from_buffers() const {
    // Fitting an empty view gives a black canvas, so the part of an output that has no shown
    // buffer stays black.
    Canvas still = Canvas::fitted(CanvasView{}, size_);
    for (const Screen& screen : screens_) {
        const ShmBuffer* shown = screen.surface ? screen.surface->shown_buffer() : nullptr;
        if (!screen.place || !shown) continue;
        const display::Rect area = clip_to(*screen.place, size_);
        // A buffer smaller than its place is passed over: reading rows of the place's width would
        // run past its pixels.
        if (is_empty(area) || shown->size().width < area.width || shown->size().height < area.height) continue;
        for (std::uint32_t row = 0; row < area.height; ++row) {
            // Copied row by row, as the buffer and the canvas each have a stride of their own.
            const auto from = shown->pixels().subspan(row * shown->stride(), std::size_t{area.width} * 4);
            const std::size_t to =
                (static_cast<std::size_t>(area.y) + row) * still.stride() + static_cast<std::size_t>(area.x) * 4;
            std::ranges::copy(from, still.pixels.begin() + static_cast<std::ptrdiff_t>(to));
        }
    }
    return still;
}

// The still on show counts as kept while room is reserved for it, because let_still_go() will move
// it into kept_ when it leaves the screen.
bool WaylandDisplay::keeps(const std::string& key) const {
    return kept_.contains(key) || (still_key_ == key && kept_.reserving());
}

void WaylandDisplay::reset_kept(std::uint64_t bytes) {
    kept_.reset(bytes);
    // Asked again after the reset, so that the still on show has its claim to room under the new
    // setting.
    reserve_for_still();
}

Status WaylandDisplay::show(const media::RgbaImage& screen, const config::Transition& transition,
                            std::optional<display::Rect> area, std::optional<std::string> key) {
    Canvas next = Canvas::from_rgba(screen, size_);
    // With nothing on screen there is no picture to start from, so the new one appears at once and
    // whole; `area` plays no part then.
    if (config::is_instant(transition) || !shows_anything()) {
        show_still(std::move(next), std::move(key));
        return {};
    }
    return begin_transition(std::move(next), transition, TransitionEnd::Install, std::move(key), area);
}

// Returns false when the picture is not in memory at this canvas size, and the caller then has to
// supply it through show(). Errors come only from starting the transition.
Result<bool> WaylandDisplay::show_kept(const std::string& key, const config::Transition& transition) {
    // It is on show already.
    if (still_key_ == key && kept_.reserving()) return true;
    auto kept = kept_.take(key, size_);
    if (!kept) return false;
    Canvas screen = std::move(*kept);
    kLog.debug("Screen shown from memory: {}", key);
    if (config::is_instant(transition) || !shows_anything()) {
        show_still(std::move(screen), key);
        return true;
    }
    if (auto begun = begin_transition(std::move(screen), transition, TransitionEnd::ShowKept, key, std::nullopt);
        !begun)
        return std::unexpected(std::move(begun.error()));
    return true;
}

// The order is what keeps the pictures alive: the still is woken and the current picture copied,
// then the running transition ends and the old still moves to memory, and only then is the new
// transition installed. entering_ is set after end_transition(), which clears it. The first step
// is drawn right away.
Status WaylandDisplay::begin_transition(Canvas to, const config::Transition& transition, TransitionEnd end,
                                        std::optional<std::string> key, std::optional<display::Rect> area,
                                        WaylandAnimationPlayer* entering) {
    // From what is on screen, copied before a transition still running
    // gives way.
    wake_still();
    // When this interrupts another transition, the copy is its half-blended picture, so the screen
    // does not jump.
    Canvas from = Canvas::fitted(on_screen(), to.size);
    const display::Rect over = area.value_or(whole(to.size));
    end_transition();
    let_still_go();
    const auto now = std::chrono::steady_clock::now();
    transition_.emplace(Transition{BlendedTransition(std::move(from), std::move(to), over, transition.style), end,
                                   std::move(key), backend::TransitionSchedule(transition, now)});
    entering_ = entering;
    kLog.debug("Transition {} over {}", config::to_string(transition.style), transition.duration);
    take_step();
    return {};
}

std::optional<std::chrono::steady_clock::time_point> WaylandDisplay::next_step_due() const {
    return transition_ ? std::optional(transition_->schedule.next_step()) : std::nullopt;
}

// Meant to be called when next_step_due() has come. One time stamp serves both the progress and
// the schedule, so the two agree. A progress of 1 or more goes to finish_transition() instead of
// blending once more.
backend::StepOutcome WaylandDisplay::take_step() {
    if (!transition_) return backend::StepOutcome::Finished;
    Transition& running = *transition_;
    const auto now = std::chrono::steady_clock::now();
    const double progress = running.schedule.progress(now);
    if (progress >= 1.0) return finish_transition();
    const display::Rect changed = running.steps.step(progress);
    // A step that changed nothing commits nothing. The false lets steps go out without waiting for
    // a frame callback.
    if (!is_empty(changed)) paint(std::span(&changed, 1), false);
    running.schedule.stepped(now);
    return backend::StepOutcome::Running;
}

// An entering animation takes over with its own present(). If its player has gone meanwhile,
// entering_ is null and the end picture becomes an ordinary still.
backend::StepOutcome WaylandDisplay::finish_transition() {
    Transition& running = *transition_;
    // The animation's present ends the transition once it shows the frame
    // the steps ended on.
    if (running.end == TransitionEnd::PlayAnimation && entering_) return backend::StepOutcome::AnimationEntered;
    // Moved out before show_still(), which ends the transition and so destroys `running`. The new
    // picture is passed by value and is therefore taken out before the call begins.
    std::optional<std::string> key = std::move(running.key);
    show_still(running.steps.take_new_picture(), std::move(key));
    return backend::StepOutcome::Finished;
}

void WaylandDisplay::end_transition() {
    transition_.reset();
    entering_ = nullptr;
}

void WaylandDisplay::stop_transition() {
    if (!transition_) return;
    // Its step stays on screen; the picture it went to is kept all the same.
    still_ = Canvas::fitted(transition_->steps.shown(), size_);
    // still_key_ was cleared when the transition began, so the half-blended still is not filed
    // under a key later. Only the finished picture is stored, under the transition's key.
    if (transition_->key) kept_.remember(*transition_->key, transition_->steps.take_new_picture());
    end_transition();
}

// --- Animation ----------------------------------------------------------------------

Result<std::unique_ptr<backend::AnimationPlayer>> WaylandDisplay::start_animation() {
    // The player is made for the canvas size of this moment and refuses frames of any other.
    if (size_.width == 0 || size_.height == 0) return fail("The compositor shows no output to play on");
    return std::unique_ptr<backend::AnimationPlayer>(new WaylandAnimationPlayer(*this, size_));
}

// A player's first present ignores its rectangles, because the whole screen still shows something
// else. Later ones send just the changed parts, at the pace of the frame callbacks.
void WaylandDisplay::player_presents(WaylandAnimationPlayer& player, std::span<const display::Rect> changed) {
    if (on_screen_ != &player) {
        // Its first frame ends what ran before, and is shown whole and at
        // once rather than when the still's frame callback comes.
        on_screen_ = &player;
        end_transition();
        let_still_go();
        paint_whole();
        return;
    }
    paint(changed, true);
}

// Runs inside the player's destructor, while its frames still exist, so the copy has to be made
// here. Clearing entering_ lets a running transition finish as a still instead of waiting for this
// player.
void WaylandDisplay::player_gone(WaylandAnimationPlayer& player) {
    if (entering_ == &player) entering_ = nullptr;
    if (on_screen_ != &player) return;
    // The frame on show stays, as the still the screen shows.
    still_ = Canvas::fitted(player.frame(), size_);
    on_screen_ = nullptr;
}

// --- Fences -------------------------------------------------------------------------

backend::Fence WaylandDisplay::mark() {
    // The compositor answers a sync after handling the requests sent before it, so the answer
    // shows that the earlier commits were processed. The request itself is only queued and needs a
    // flush to go out.
    Sync& sync = syncs_.emplace_back(Sync{this, ++last_fence_, wl_display_sync(connection_->display())});
    wl_callback_add_listener(sync.callback, &sync_listener, &sync);
    return sync.fence;
}

bool WaylandDisplay::reached(backend::Fence fence) const {
    // A lost connection will answer nothing more, so fences count as reached rather than leave a
    // caller waiting.
    if (broken_) return true;
    // If fence 5 was handed out and a delayed commit then made fence 6 the covering one, the
    // answer for 5 is not enough: the commit it waits for is vouched for by 6.
    if (reached_fence_ < std::max(fence, covering_fence_)) return false;
    // A still or a step held back for a buffer is not on screen yet.
    const bool frames = on_screen_ && !transition_;
    return std::ranges::none_of(screens_, [&](const Screen& screen) {
        return !screen.pending.empty() && screen.place && screen.surface && screen.surface->configured() &&
               !(frames && screen.surface->frame_awaited_since());
    });
}

// --- The player ---------------------------------------------------------------------

WaylandAnimationPlayer::~WaylandAnimationPlayer() { display_.player_gone(*this); }

// Frames added whole are shown straight from frames_ without a copy, with whole_ as the index; the
// other ways of drawing work in canvas_. The view is borrowed and goes stale when either of them
// is replaced.
CanvasView WaylandAnimationPlayer::frame() const {
    if (whole_ && *whole_ < frames_.size()) return {size_, frames_[*whole_].bytes()};
    return canvas_.view();
}

// True when a new frame would have nowhere to go: the player is on screen, no transition runs and
// no output would take a frame. presented_ is required so that the first frame is drawn in any
// case.
bool WaylandAnimationPlayer::holding() const {
    return presented_ && display_.on_screen_ == this && !display_.transition_ && display_.no_output_wants_a_frame();
}

void WaylandAnimationPlayer::ensure_canvas() {
    // A fresh canvas is black and holds no frame, so held_ has to go with the old one; the next
    // plan would otherwise leave out tiles that are not there.
    if (canvas_.size == size_) return;
    canvas_ = Canvas::fitted(CanvasView{}, size_);
    held_.reset();
}

Status WaylandAnimationPlayer::add_frame(media::FramePixels pixels) {
    if (pixels.width() != size_.width || pixels.height() != size_.height)
        return fail("The frame is {}x{} but the screen is {}x{}", pixels.width(), pixels.height(), size_.width,
                    size_.height);
    // The position here is the index that draw() takes.
    frames_.push_back(std::move(pixels));
    return {};
}

void WaylandAnimationPlayer::forget_frames() {
    // What is on screen stays: the frame shown is kept as the canvas.
    if (whole_ && *whole_ < frames_.size()) {
        // Copied before frames_ is cleared, because frame() points into those bytes. held_ goes
        // too, as the canvas no longer matches a frame of a compact store.
        canvas_ = Canvas::fitted(frame(), size_);
        held_.reset();
    }
    whole_.reset();
    frames_.clear();
}

Status WaylandAnimationPlayer::draw(std::size_t index) {
    if (index >= frames_.size()) return fail("No frame {} among {}", index, frames_.size());
    // A draw held back still succeeds; skipped_ makes the present() after it do nothing.
    skipped_ = holding();
    if (skipped_) return {};
    whole_ = index;
    // How this frame differs from the one before is not worked out, so the whole screen counts as
    // changed.
    changed_.assign(1, display::Rect{0, 0, size_.width, size_.height});
    return {};
}

Status WaylandAnimationPlayer::draw(const media::CompactFrames& frames, std::size_t index) {
    const media::TileGrid& grid = frames.grid();
    if (grid.width() != size_.width || grid.height() != size_.height)
        return fail("The frames are {}x{} but the screen is {}x{}", grid.width(), grid.height(), size_.width,
                    size_.height);
    if (index >= frames.size()) return fail("No frame {} among {}", index, frames.size());
    skipped_ = holding();
    if (skipped_) return {};
    // Has to come before the plan, because it may reset held_, the frame the plan starts from.
    ensure_canvas();
    whole_.reset();
    // One buffer in memory: every tile the held frame lacks comes from the
    // store, unpacked straight to its place.
    const media::UpdatePlan plan = media::plan_update(frames, held_, std::nullopt, index);
    // Stays empty until the last tile is in. If unpacking fails halfway the canvas mixes two
    // frames, and the next draw must then plan without a held one.
    held_.reset();
    changed_.clear();
    const std::size_t stride = canvas_.stride();
    for (const media::TileStep& step : plan.steps) {
        const media::TileGrid::Rect rect = grid.rect(step.tile);
        // The first byte of the tile's top-left pixel. unpack_rows() also gets the canvas stride,
        // so that it can step down through the larger picture.
        const std::size_t offset = std::size_t{rect.y} * stride + std::size_t{rect.x} * 4;
        const media::FrameDelta& changes = frames.changes(step.frame, step.whole);
        if (auto unpacked =
                changes.unpack_rows(grid, step.position, std::span(canvas_.pixels).subspan(offset), stride, scratch_);
            !unpacked)
            return unpacked;
        // Neighbours in one row of tiles are one rectangle.
        const display::Rect area{rect.x, rect.y, rect.width, rect.height};
        // Tiles at x 0 and x 64, both 64 wide with the same y and height, become one rectangle 128
        // wide. Only the last rectangle is compared, so neighbours merge when the plan lists them
        // left to right one after the other and stay separate otherwise.
        if (!changed_.empty() && changed_.back().y == area.y && changed_.back().height == area.height &&
            changed_.back().x + static_cast<std::int32_t>(changed_.back().width) == area.x)
            changed_.back().width += area.width;
        else
            changed_.push_back(area);
    }
    held_ = index;
    return {};
}

Status WaylandAnimationPlayer::draw_video(const media::VideoFrame& frame, display::Rect place) {
    // The frame must match its place and lie wholly on the screen, since the copy below does not
    // clip. The sums are 64-bit so that a large offset cannot wrap; x 1000 with width 1000 gives
    // 2000 and is refused on a screen 1920 wide.
    if (frame.width != place.width || frame.height != place.height || place.x < 0 || place.y < 0 ||
        place.x + std::int64_t{place.width} > size_.width || place.y + std::int64_t{place.height} > size_.height)
        return fail("The frame {}x{} does not fit {}x{}+{}+{} on the {}x{} screen", frame.width, frame.height,
                    place.width, place.height, place.x, place.y, size_.width, size_.height);
    skipped_ = holding();
    if (skipped_) return {};
    if (canvas_.size != size_) {
        // What the video leaves uncovered shows the still as it was; a
        // still at rest comes back out of the buffers for it.
        display_.wake_still();
        canvas_ = Canvas::fitted(display_.on_screen(), size_);
    }
    // From here frame() has to read the canvas, and the canvas stops matching a compact frame once
    // video is written into it.
    whole_.reset();
    held_.reset();
    const std::size_t stride = canvas_.stride();
    for (std::uint32_t y = 0; y < frame.height; ++y)
        std::memcpy(canvas_.pixels.data() + (place.y + y) * stride + std::size_t(place.x) * 4, frame.row(y),
                    frame.row_bytes());
    // Several places may be drawn before one present(); a place drawn twice is listed once.
    if (std::ranges::find(changed_, place) == changed_.end()) changed_.push_back(place);
    return {};
}

Status WaylandAnimationPlayer::present() {
    if (skipped_) return {};
    // From now on holding() may skip draws; before the first present it cannot.
    presented_ = true;
    display_.player_presents(*this, changed_);
    changed_.clear();
    return {};
}

// Needs a frame drawn beforehand, as that is the picture the steps lead to. Passing `this` makes
// finish_transition() answer AnimationEntered, after which the player's first present() ends the
// transition.
Status WaylandAnimationPlayer::enter(const config::Transition& transition) {
    // The steps end on a copy of the frame drawn, so that nothing the
    // animation does meanwhile can change their end.
    return display_.begin_transition(Canvas::fitted(frame(), size_), transition,
                                     WaylandDisplay::TransitionEnd::PlayAnimation, std::nullopt, std::nullopt, this);
}

}  // namespace orvel::wayland
