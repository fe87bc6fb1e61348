// Telling subscribers and the change hook what the screen shows now: the
// pictures, the outputs, the workspaces and the animation's course, each
// once the display server has drawn it.

#include <algorithm>

#include "daemon/state.hpp"
#include "sources/colour.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {

// Builds the state of the screen that subscribers are told about from the plan, the known layout
// and the running animation. It changes nothing, so two such states can be compared to find what
// is news.
ToldScreen Daemon::screen_as_told() const {
    ToldScreen told;
    if (auto whole = whole_screen_choice(); whole.source)
        told.whole = ToldScreen::Picture{std::move(*whole.source), whole.mode};
    if (known_layout_) told.outputs = known_layout_->monitors;
    // Only outputs in the known layout are looked up, so an own picture kept for an output that is
    // switched off stays out of the events.
    for (const auto& output : told.outputs)
        if (auto own = plan_.own_picture(output.name))
            told.own[output.name] = ToldScreen::Picture{own->source, own->mode};
    told.workspace = plan_.workspace;
    for (const auto& [name, shown] : plan_.output_workspaces) told.output_workspaces[name] = shown.workspace;
    if (active_animation_) {
        told.animation = active_animation_->source;
        told.animation_outputs = active_animation_->outputs;
        // The user's pause comes before any other reason for holding playback: with both set, only
        // "paused" is told.
        if (plan_.paused)
            told.held = "paused";
        else if (playback_held_)
            told.held = std::string(display::describe(*playback_held_));
    }
    return told;
}

// Queues the present state behind a fence, then tells the queued states the server has reached,
// oldest first. A state not yet reached stays in untold_ for a later call.
void Daemon::tell_changes() {
    ToldScreen now = screen_as_told();
    // Compared with the newest queued state, not with told_: when A was told, B is waiting and the
    // screen goes back to A, the second A must be queued too, or B would remain the last thing
    // told.
    if (now != (untold_.empty() ? told_ : untold_.back().second))
        untold_.emplace_back(display_ ? display_->mark() : backend::Fence{}, std::move(now));
    // A picture coming in through a transition is on screen after its last
    // step; what was drawn by then is what the server must have reached.
    if (transition_due()) {
        wait_for_transition_ = !untold_.empty();
        return;
    }
    // Every waiting state gets a fence taken after the last step, since its old one could be
    // reached while the transition was still running.
    if (std::exchange(wait_for_transition_, false) && display_) {
        const backend::Fence drawn = display_->mark();
        for (auto& [fence, told] : untold_) fence = drawn;
    }
    // Stops at the first fence not reached, which keeps the states in order. Without a display
    // there is nothing to wait for and the queue empties at once.
    while (!untold_.empty() && (!display_ || display_->reached(untold_.front().first))) {
        ToldScreen drawn = std::move(untold_.front().second);
        untold_.pop_front();
        tell_difference(told_, drawn);
        told_ = std::move(drawn);
    }
}

void Daemon::tell_difference(const ToldScreen& before, const ToldScreen& after) {
    if (after.outputs != before.outputs) events_.outputs_changed(after.outputs);
    if (after.workspace != before.workspace) events_.workspace_shown(std::nullopt, after.workspace);
    for (const auto& [name, workspace] : after.output_workspaces) {
        const auto was = before.output_workspaces.find(name);
        if (was == before.output_workspaces.end() || was->second != workspace) events_.workspace_shown(name, workspace);
    }

    // Animations count as the same when their sources match, so a change of outputs alone sends no
    // phase.
    const bool same_animation = before.animation == after.animation;
    if (before.animation && !same_animation)
        events_.animation(AnimationPhase::Ended, *before.animation, before.animation_outputs);
    if (after.animation && !same_animation)
        events_.animation(AnimationPhase::Started, *after.animation, after.animation_outputs);
    // A new animation is compared with not being held, so one that starts paused is told as
    // Started and then as Held.
    if (after.animation && after.held != (same_animation ? before.held : std::nullopt))
        events_.animation(after.held ? AnimationPhase::Held : AnimationPhase::Resumed, *after.animation,
                          after.animation_outputs, after.held);

    const auto tell = [this](const ToldScreen::Picture& picture, const std::optional<std::string>& output) {
        events_.wallpaper_shown(WallpaperShown{picture.source, output, picture.mode, local_file(picture.source)});
    };
    if (after.whole && after.whole != before.whole) tell(*after.whole, std::nullopt);
    for (const auto& [name, picture] : after.own) {
        const auto was = before.own.find(name);
        if (was == before.own.end() || was->second != picture) tell(picture, name);
    }
    // An output whose own picture went shows the whole screen's again.
    for (const auto& [name, picture] : before.own)
        if (!after.own.contains(name) && after.whole && after.whole == before.whole &&
            std::ranges::find(after.outputs, name, &display::Output::name) != after.outputs.end())
            tell(*after.whole, name);
}

// The file a source is drawn from, as given in the events. A URL yields its cached file, or
// nothing when there is no cache or no entry for it.
std::optional<std::string> Daemon::local_file(const std::string& source) {
    // A colour is drawn from no file at all.
    if (sources::names_colour(source)) return std::nullopt;
    if (source.starts_with("http://") || source.starts_with("https://")) {
        if (!cache_) return std::nullopt;
        auto cached = cache_->get(source);
        if (!cached) return std::nullopt;
        return cached->string();
    }
    return util::expand_tilde(source).string();
}

void Daemon::tell_slideshow_step(const SlideshowStep& step) {
    events_.slideshow_stepped(SlideshowStepped{std::nullopt, plan_.playlist ? plan_.playlist->source : std::string(),
                                               step.image, step.position, step.count});
}

}  // namespace orvel::daemon
