// Outputs that rotate a folder of their own: which they are, when each steps,
// and the step itself, which composes that output afresh while the others
// stay as they are.

#include "daemon/output_slideshows.hpp"

#include <algorithm>

#include "daemon/state.hpp"
#include "sources/listing.hpp"
#include "util/log.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::slideshow"};

// One second is the shortest period honoured, as for the screen's slideshow.
std::chrono::steady_clock::duration period_of(const config::Duration& interval) {
    // 100 years is 3,153,600,000 seconds. A far larger count would overflow the clock's duration
    // in the cast below, or the sum with `now` in the callers, and give a due time in the past, so
    // longer intervals are cut to a century.
    constexpr std::uint64_t kCenturyInSeconds = 100ull * 365 * 24 * 3600;
    if (interval.secs > kCenturyInSeconds) return std::chrono::hours(24 * 365 * 100);
    // An interval of zero comes out as 1 s and one of 90 s stays 90 s. Without the floor a zero
    // interval would be due again as soon as it was stepped.
    return std::max<std::chrono::steady_clock::duration>(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval.to_chrono()), std::chrono::seconds(1));
}

// Guards OutputSlideshow::current(), which indexes without a check: with 5 images, index 4 passes
// and index 5 does not.
bool positioned(const state::PlaylistState& playlist) {
    return !playlist.images.empty() && playlist.current_index < playlist.images.size();
}

}  // namespace

// Builds the new set beside the old one, trying three origins for each entry in turn: the running
// slideshow, the saved playlist, a fresh listing of the folder. Only the last reads the folder.
void OutputSlideshows::configure(const config::Config& config, const state::OutputPlaylists& saved, const Lister& list,
                                 Clock::time_point now) {
    std::map<std::string, OutputSlideshow> configured;
    for (const config::MonitorConfig& entry : config.monitors) {
        // Of several entries for one output the first that yields a slideshow wins; one whose
        // folder failed to list leaves the name free for a later entry.
        if (!entry.slideshow || !entry.slideshow->enabled || configured.contains(entry.name)) continue;
        const config::SlideshowConfig& slideshow = *entry.slideshow;
        const config::ScaleMode mode = entry.mode.value_or(config.general.mode);
        // A slideshow running already goes on as it was, unless its table changed.
        if (const auto running = slideshows_.find(entry.name);
            running != slideshows_.end() && running->second.playlist.source == entry.source &&
            running->second.interval == slideshow.interval && running->second.playlist.shuffled == slideshow.shuffle) {
            // The mode is not part of the comparison above, so changing it alone neither restarts
            // the slideshow nor moves its due time.
            running->second.playlist.mode = mode;
            // This empties the old entry, which is not read again: the name is now in
            // `configured`, so a later duplicate is skipped before the lookup.
            configured.emplace(entry.name, std::move(running->second));
            continue;
        }
        // A running slideshow whose interval changed lands here too: it takes its place from
        // `saved` and counts the new period from `now`.
        if (const auto kept = saved.outputs.find(entry.name);
            kept != saved.outputs.end() && kept->second.source == entry.source && positioned(kept->second)) {
            state::PlaylistState playlist = kept->second;
            playlist.mode = mode;
            playlist.shuffled = slideshow.shuffle;
            configured.emplace(entry.name, OutputSlideshow{std::move(playlist), slideshow.interval,
                                                           now + period_of(slideshow.interval)});
            continue;
        }
        // The result is tested before its list is looked at, and the warning makes the same
        // distinction: an empty folder has no error to print.
        auto images = list(entry.source);
        if (!images || images->empty()) {
            kLog.warn("No slideshow on {}: {}", entry.name,
                      images ? fmt::format("no images in {}", entry.source) : images.error().message());
            continue;
        }
        // The list is put in its final order before the playlist takes it over, since positions
        // are indexes into that order.
        if (slideshow.shuffle) state::shuffle_images(*images);
        auto playlist = state::PlaylistState::create(entry.source, sources::detect_source_type(entry.source),
                                                     std::move(*images), slideshow.shuffle, mode);
        configured.emplace(
            entry.name, OutputSlideshow{std::move(playlist), slideshow.interval, now + period_of(slideshow.interval)});
    }
    // Replacing the whole map drops the slideshows that no entry asks for any more. Pointers
    // handed out by find() end here.
    slideshows_ = std::move(configured);
}

// The pointer stays good across step() and postpone(), which change entries in place, but not
// across configure().
const OutputSlideshow* OutputSlideshows::find(const std::string& output) const {
    const auto found = slideshows_.find(output);
    return found == slideshows_.end() ? nullptr : &found->second;
}

// Slideshows whose output shows another picture count here as well, so a due time left in the past
// would be returned again and again until step() or postpone() moves it.
std::optional<OutputSlideshows::Clock::time_point> OutputSlideshows::next_due() const {
    std::optional<Clock::time_point> soonest;
    for (const auto& [name, slideshow] : slideshows_)
        if (!soonest || slideshow.due < *soonest) soonest = slideshow.due;
    return soonest;
}

// Names are copied out so that the caller can step or postpone each one while going through the
// list. A due time equal to `now` counts as reached.
std::vector<std::string> OutputSlideshows::due(Clock::time_point now) const {
    std::vector<std::string> names;
    for (const auto& [name, slideshow] : slideshows_)
        if (slideshow.due <= now) names.push_back(name);
    return names;
}

std::optional<std::string> OutputSlideshows::step(const std::string& output, bool forward, Clock::time_point now) {
    const auto found = slideshows_.find(output);
    if (found == slideshows_.end()) return std::nullopt;
    OutputSlideshow& slideshow = found->second;
    std::string image = forward ? slideshow.playlist.next() : slideshow.playlist.prev();
    slideshow.playlist.last_updated = util::now();
    // Counted from `now` and not from the old due time, so a late turn is not made up by a burst
    // of steps: with a 60 s period, a step due at 100 s but taken at 103 s is next due at 163 s.
    slideshow.due = now + period_of(slideshow.interval);
    return image;
}

void OutputSlideshows::postpone(const std::string& output, Clock::time_point now) {
    if (const auto found = slideshows_.find(output); found != slideshows_.end())
        found->second.due = now + period_of(found->second.interval);
}

// Due times and intervals are left out: a slideshow taken up from these playlists waits a full
// period before its first step.
state::OutputPlaylists OutputSlideshows::positions() const {
    state::OutputPlaylists kept;
    for (const auto& [name, slideshow] : slideshows_) kept.outputs.emplace(name, slideshow.playlist);
    return kept;
}

// The daemon's side.

void Daemon::configure_output_slideshows() {
    auto saved = state::OutputPlaylists::load();
    // Failing to load is not fatal: configure() gets empty playlists instead, and slideshows
    // already running still go on, as it looks at those first.
    if (!saved) kLog.warn("The outputs' slideshows start afresh: {}", saved.error().report());
    plan_.output_slideshows.configure(
        plan_.config, saved ? *saved : state::OutputPlaylists{},
        [](const std::string& source) { return list_playlist(source, sources::Walk::TopLevel); },
        OutputSlideshows::Clock::now());
    for (const auto& [name, slideshow] : plan_.output_slideshows.all())
        kLog.info("Slideshow on {}: {} images every {}", name, slideshow.playlist.images.size(), slideshow.interval);
}

// Having a slideshow is not enough: the output's planned picture must also be marked as
// configured. Otherwise the slideshow is kept but held.
bool Daemon::shows_own_slideshow(const std::string& output) const {
    const auto chosen = plan_.monitor_wallpapers.find(output);
    return plan_.output_slideshows.find(output) != nullptr && chosen != plan_.monitor_wallpapers.end() &&
           chosen->second.configured;
}

Status Daemon::step_output_slideshow(const std::string& output, Step step, const config::Transition& transition) {
    if (plan_.output_slideshows.find(output) == nullptr)
        return fail("Monitor '{}' has no slideshow of its own", output);
    if (!shows_own_slideshow(output))
        return fail("Monitor '{}' shows another picture than its slideshow: it goes on after a reload", output);
    const auto now = OutputSlideshows::Clock::now();
    // Every step other than Back goes forward.
    auto image = plan_.output_slideshows.step(output, step != Step::Back, now);
    if (!image) return {};
    // shows_own_slideshow() has found this entry, so the lookup never inserts one. The plan
    // changes before any drawing, so later redraws from it use the new picture.
    plan_.monitor_wallpapers[output].source = *image;
    // A failed save is only logged; the step still counts for this run.
    if (auto saved = plan_.output_slideshows.positions().save(); !saved)
        kLog.warn("Failed to save the outputs' slideshows: {}", saved.error().message());
    const OutputSlideshow& slideshow = *plan_.output_slideshows.find(output);
    // Positions are told from 1 here and in the event: index 0 of 12 reads [1/12].
    kLog.info("Slideshow on {} [{}/{}]: {}", output, slideshow.playlist.current_index + 1,
              slideshow.playlist.images.size(), *image);
    events_.slideshow_stepped(SlideshowStepped{output, slideshow.playlist.source, *image,
                                               slideshow.playlist.current_index + 1, slideshow.playlist.images.size()});
    // Unplugged, it shows its picture once it is back.
    const bool on_screen =
        known_layout_ && std::ranges::any_of(known_layout_->monitors,
                                             [&](const display::Output& monitor) { return monitor.name == output; });
    // Not being able to draw now is no failure: the position, the plan and the event are already
    // up to date.
    if (!on_screen || !display_) return {};
    return redraw_output(output, transition);
}

void Daemon::take_due_output_steps() {
    // One reading of the clock serves the whole pass, for choosing the outputs and for postponing
    // them.
    const auto now = OutputSlideshows::Clock::now();
    for (const std::string& output : plan_.output_slideshows.due(now)) {
        if (!shows_own_slideshow(output)) {
            // Without a new due time this output would stay overdue, and the event loop would wake
            // for it at once on every turn.
            plan_.output_slideshows.postpone(output, now);
            continue;
        }
        // A failed redraw is not retried at once, because the step has already set the next due
        // time.
        if (auto stepped = step_output_slideshow(output, Step::Forward, plan_.config.transition); !stepped)
            kLog.warn("Slideshow step on {} failed: {}", output, stepped.error().message());
    }
}

nlohmann::json Daemon::output_slideshows_document() const {
    nlohmann::json outputs = nlohmann::json::object();
    const auto now = OutputSlideshows::Clock::now();
    for (const auto& [name, slideshow] : plan_.output_slideshows.all()) {
        // An overdue step counts as zero, and `now - now` is a zero of the very type std::max
        // needs. Rounding up turns 1.2 s into 2, so 0 is given only when nothing is left.
        const auto left = std::chrono::ceil<std::chrono::seconds>(std::max(slideshow.due - now, now - now));
        // While drawing is paused or yielded, or the output shows another picture, no step will
        // come, so the time to the next change is given as null.
        const bool running = drawing() && shows_own_slideshow(name);
        outputs[name] = nlohmann::json{{"current_image", slideshow.current()},
                                       {"current_index", slideshow.playlist.current_index},
                                       {"interval_secs", slideshow.interval.secs},
                                       {"next_change_secs", running ? nlohmann::json(left.count()) : nullptr},
                                       {"shuffled", slideshow.playlist.shuffled},
                                       {"source", slideshow.playlist.source},
                                       {"total", slideshow.playlist.images.size()}};
    }
    return outputs;
}

}  // namespace orvel::daemon
