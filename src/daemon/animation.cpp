// The daemon's animation player. A worker decodes the animation and scales
// its frames; the loop shows the first ones as soon as they are ready and
// takes the rest as they come, frame by frame from its frame timer.

#include <algorithm>
#include <limits>

#include "daemon/state.hpp"
#include "media/animation_stream.hpp"
#include "media/video_format.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

std::string describe_frame_rate(std::uint32_t max_fps) {
    return max_fps == 0 ? std::string("no frame-rate cap") : fmt::format("at most {} FPS", max_fps);
}

constexpr log::Target kLog{"orvel::daemon::animation"};

constexpr std::string_view kSuperseded = "Superseded by a newer request";

void reply_to(std::optional<ipc::IpcClient>& client, const ipc::Response& response) {
    if (!client) return;
    if (auto sent = client->send_response(response); !sent) kLog.debug("Client error: {}", sent.error().message());
    client.reset();
}

}  // namespace

std::size_t frame_memory_limit(const config::AnimationConfig& config) {
    return config::mebibytes_to_bytes(config.frame_memory_mb);
}

std::chrono::nanoseconds ActiveAnimation::current_delay() const {
    const auto delays = this->delays();
    if (delays.empty()) return media::frame_rate_cap(max_fps);
    const std::size_t shown = current_frame == 0 ? delays.size() - 1 : current_frame - 1;
    return media::frame_interval(delays[std::min(shown, delays.size() - 1)], media::frame_rate_cap(max_fps));
}

std::chrono::nanoseconds ActiveAnimation::time_into_clip(std::chrono::steady_clock::time_point now) const {
    const auto delays = this->delays();
    if (!shown_at || delays.empty()) return std::chrono::nanoseconds{0};
    const auto interval = [&](std::size_t frame) {
        return media::frame_interval(delays[frame], media::frame_rate_cap(max_fps));
    };
    const std::size_t shown = current_frame == 0 ? delays.size() - 1 : std::min(current_frame, delays.size()) - 1;
    std::chrono::nanoseconds into{0};
    for (std::size_t frame = 0; frame < shown; ++frame) into += interval(frame);
    return into + std::min<std::chrono::nanoseconds>(now - *shown_at, interval(shown));
}

double ActiveAnimation::video_position() const {
    return std::chrono::duration<double>(shown_time - pass_start).count();
}

std::optional<std::chrono::steady_clock::time_point> ActiveAnimation::next_video_due() const {
    if (!origin) return std::nullopt;
    std::optional<std::chrono::nanoseconds> due;
    for (const VideoPlay& play : videos)
        if (const auto next = play.stream->next_due()) due = due ? std::min(*due, *next) : *next;
    if (!due) return std::nullopt;
    return *origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due);
}

void ActiveAnimation::hold_video(std::chrono::steady_clock::time_point now) {
    if (held_at) return;
    held_at = origin ? now - *origin : std::chrono::nanoseconds{0};
    for (VideoPlay& play : videos) play.stream->pause();
}

void ActiveAnimation::resume_video(std::chrono::steady_clock::time_point now, bool keep_clock) {
    if (!held_at) return;
    // The clock goes on from the frame held, not from where it would be now.
    if (origin && !keep_clock) origin = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(*held_at);
    held_at.reset();
    for (VideoPlay& play : videos) play.stream->resume();
}

Result<bool> ActiveAnimation::draw_due_video_frames() {
    const auto now = std::chrono::steady_clock::now();
    // Before the first frame, the earliest one queued is due.
    std::optional<std::chrono::nanoseconds> position;
    if (origin) position = now - *origin;
    for (const VideoPlay& play : videos)
        if (const auto next = play.stream->next_due(); next && !origin)
            position = position ? std::min(*position, *next) : *next;
    if (!position) return false;
    bool drawn = false;
    for (VideoPlay& play : videos) {
        if (auto failure = play.stream->failure()) return std::unexpected(std::move(*failure));
        std::optional<media::VideoFrame> frame = play.stream->take_due(*position);
        if (!frame) continue;
        Status placed;
        for (const display::Rect& place : play.places)
            if (placed = player->draw_video(*frame, place); !placed) break;
        if (frame->pass != shown_pass) pass_start = frame->time;
        shown_pass = frame->pass;
        shown_time = frame->time;
        if (!origin) origin = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame->time);
        play.stream->give_back(std::move(*frame));
        if (!placed) return std::unexpected(std::move(placed.error()));
        drawn = true;
    }
    return drawn;
}

void ActiveAnimation::forget_frames() {
    whole_delays.clear();
    if (player) player->forget_frames();
    if (compact) compact = media::CompactFrames(compact->grid());
    current_frame = 0;
    complete = false;
}

void Daemon::place_animation(AnimationLoad::Request& load, const AnimationTarget& target) {
    const auto monitors = current_monitors();
    if (monitors.empty()) return;
    std::vector<display::Output> rest;
    for (const auto& monitor : display::in_paint_order(monitors)) {
        bool plays = false;
        if (target.monitor) {
            const auto named = std::ranges::find(monitors, *target.monitor, &display::Output::name);
            plays = named != monitors.end() && display::shows_same_area(monitor, *named);
        } else {
            plays = target.cover.every_monitor || !plan_.own_picture(monitor.name).has_value();
        }
        (plays ? load.places : rest).push_back(monitor);
    }
    const display::Output& first = monitors.front();
    const bool whole_screen = monitors.size() == 1 && first.x == 0 && first.y == 0 && first.width == load.width &&
                              first.height == load.height;
    // Spanned over outputs without pictures of their own, or one output
    // covering the screen: the frames are scaled to the screen.
    if (rest.empty() && (whole_screen || (!target.monitor && target.cover.span))) {
        load.places.clear();
        return;
    }
    if (rest.empty()) return;
    load.background = composite_request(rest, nullptr, true);
}

bool Daemon::begin_animation(const ipc::commands::Set& request, std::optional<ipc::IpcClient> client,
                             std::optional<std::size_t> resume_at, AnimationTarget target) {
    if (!workers_ || !display_) return false;
    supersede_pending_animation(true);
    sync_screen_size();
    AnimationLoad::Request load;
    load.source = request.source;
    load.is_url = is_http_url(request.source);
    if (load.is_url) {
        if (cache_) load.cached_file = cache_->get(request.source);
        if (!load.cached_file) kLog.info("Fetching remote animation: {}", request.source);
    } else {
        load.file = util::expand_tilde(request.source);
    }
    std::tie(load.width, load.height) = screen_size();
    load.mode = request.mode.value_or(plan_.config.general.mode);
    load.compact = plan_.config.animation.compact_frames;
    load.shared_memory = !load.compact && display_->wants_shared_frames();
    load.memory_limit = frame_memory_limit(plan_.config.animation);
    load.video.max_fps = capped_frame_rate(request.max_fps, plan_.config.animation);
    // One frame ahead: the worker then has a whole frame's time to make the
    // next, more than a software decode of 2160p scaled to 1080p takes here
    // (under 20 ms), and every frame more waiting would be a screen's worth
    // of memory (8 MB at 1920x1080; measured in bench/video_bench.py). A
    // frame that comes late is shown late and the clock goes on, so a slow
    // key frame costs one late frame, never a slower video.
    load.video.queue_frames = 1;
    load.video.decoder.hardware = plan_.config.video.hwdec == config::HardwareDecoding::None
                                      ? media::HardwareDecoding::None
                                      : media::HardwareDecoding::Auto;
    if (!target.monitor && !request.monitor) target.cover.span = request.span.value_or(target.cover.span);
    place_animation(load, target);

    PendingAnimation pending;
    pending.load = std::make_shared<AnimationLoad>(std::move(load), [loader = workers_.get()] { loader->wake(); });
    pending.request = request;
    pending.client = std::move(client);
    pending.resume_at = resume_at;
    pending.target = std::move(target);
    pending.ticket =
        workers_->submit([load = pending.load](const WorkerPool::Cancelled& cancelled) { load->run(cancelled); });
    kLog.debug("Loading animation {} off the event loop", request.source);
    pending_animation_ = std::move(pending);
    return true;
}

void Daemon::supersede_pending_animation(bool even_playing) {
    if (!pending_animation_ || (pending_animation_->playing && !even_playing)) return;
    PendingAnimation& pending = *pending_animation_;
    workers_->cancel(pending.ticket);
    if (pending.playing) {
        // Playback goes on with the frames that arrived, until whatever
        // superseded it takes the screen.
        if (active_animation_) active_animation_->complete = true;
    } else {
        kLog.info("Request for {} superseded by a newer one", pending.request.source);
        reply_to(pending.client, ipc::Response::err(std::string(kSuperseded)));
    }
    pending_animation_.reset();
}

void Daemon::feed_animation() {
    if (!pending_animation_) return;
    PendingAnimation& pending = *pending_animation_;
    AnimationLoad::Progress progress = pending.load->take();
    for (auto& play : progress.videos) pending.videos.push_back(std::move(play));
    pending.streamed = pending.streamed || progress.streamed;
    if (!pending.videos.empty() && progress.outcome && *progress.outcome) {
        // Streams of an animation whose kept frames play already take over
        // from them; any other stream arriving while playing is the same play.
        const bool takes_over = pending.streamed && active_animation_ && !active_animation_->is_video();
        if (pending.playing && !takes_over) return end_animation_load(progress);
        if (screen_changed_under(pending)) return;
        // The frames kept before the limit give way to the streams, which go
        // on from where those were.
        if (pending.playing) {
            pending.stream_from = active_animation_->time_into_clip(std::chrono::steady_clock::now());
            kLog.debug("The kept frames give way to the stream {:.3f} s into the clip",
                       std::chrono::duration<double>(*pending.stream_from).count());
        }
        pending.early.clear();
        if (auto started = start_playing(); !started) return fail_animation(started.error());
        return end_animation_load(progress);
    }
    if (!pending.playing) {
        for (auto& frame : progress.frames) pending.early.push_back(std::move(frame));
        // A second frame shows that the file is an animation at all. A
        // restart at a new screen size keeps the frame on screen until every
        // frame is ready, and then goes on where it was without stumbling.
        // Damage after the second frame only shortens the animation, however
        // quickly the decoder reached it.
        const bool ready = progress.outcome || (!pending.resume_at && pending.early.size() >= 2);
        if (!ready) return;
        // A video that does not open fails as it is: it is no still either.
        if (progress.outcome && !*progress.outcome &&
            (progress.label == "video" || media::has_video_name(pending.request.source)))
            return fail_video(progress.outcome->error());
        if (progress.outcome && !*progress.outcome && pending.early.size() < 2)
            return fail_animation(progress.outcome->error());
        if (screen_changed_under(pending)) return;
        if (auto started = start_playing(); !started) return fail_animation(started.error());
    } else if (active_animation_) {
        if (auto added = add_frames(*active_animation_, std::move(progress.frames)); !added) {
            workers_->cancel(pending.ticket);
            progress.outcome = std::unexpected(std::move(added.error()));
        }
    }
    if (progress.outcome) end_animation_load(progress);
}

bool Daemon::screen_changed_under(PendingAnimation& pending) {
    if (!display_) return false;
    // The frames were scaled for the screen as it was when the load began;
    // for another size the load starts again.
    sync_screen_size();
    const auto& request = pending.load->request();
    if (screen_size() == std::pair{request.width, request.height}) return false;
    workers_->cancel(pending.ticket);
    PendingAnimation again = std::move(pending);
    pending_animation_.reset();
    begin_animation(again.request, std::move(again.client), again.resume_at);
    return true;
}

Status Daemon::add_frames(ActiveAnimation& animation, std::vector<AnimationLoad::Frame> frames) {
    if (!display_) return std::unexpected(no_display());
    for (auto& frame : frames) {
        if (auto* changes = std::get_if<media::FrameDelta>(&frame.pixels)) {
            if (!animation.compact) return fail("Compact frames for an animation kept whole");
            if (auto added = animation.compact->add(std::move(*changes), frame.delay); !added) return added;
            continue;
        }
        if (auto added = animation.player->add_frame(std::move(std::get<media::FramePixels>(frame.pixels))); !added)
            return added;
        animation.whole_delays.push_back(frame.delay);
    }
    return {};
}

Status Daemon::start_playing() {
    PendingAnimation& pending = *pending_animation_;
    if (!display_) return std::unexpected(no_display());
    const auto& request = pending.load->request();
    auto player = display_->start_animation();
    if (!player) return forward_error(player);
    ActiveAnimation animation{{},
                              std::nullopt,
                              request.source,
                              pending.target,
                              {},
                              0,
                              std::move(*player),
                              capped_frame_rate(pending.request.max_fps, plan_.config.animation),
                              request.mode,
                              false};
    for (const auto& place : request.places) animation.outputs.push_back(place.name);
    if (request.places.empty())
        for (const auto& monitor : current_monitors()) animation.outputs.push_back(monitor.name);
    if (request.compact) animation.compact.emplace(media::TileGrid(request.width, request.height));
    if (auto added = add_frames(animation, std::exchange(pending.early, {})); !added) return added;
    animation.videos = std::move(pending.videos);
    if (pending.stream_from)
        animation.origin = std::chrono::steady_clock::now() -
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*pending.stream_from);
    // A video starts again from its beginning; frames go on where they were.
    if (pending.resume_at && !animation.is_video())
        animation.current_frame = *pending.resume_at % animation.frame_count();
    // A restart at a new screen size goes on where it was; a new animation
    // comes in through the transition asked for, which ends on its first
    // frame.
    const config::Transition transition = transition_for(pending.request);
    if (!pending.resume_at && !pending.stream_from && !config::is_instant(transition)) {
        if (auto entered = enter_animation(animation, transition); !entered) return entered;
        active_animation_ = std::move(animation);
    } else {
        // The new first frame is on the root before the old animation's
        // player goes, so that the screen never shows freed frames.
        std::optional<ActiveAnimation> previous = std::exchange(active_animation_, std::move(animation));
        auto shown = render_animation_frame();
        previous.reset();
        if (!shown) {
            active_animation_.reset();
            return std::unexpected(std::move(shown.error()));
        }
    }
    next_frame_due_ = std::chrono::steady_clock::now() + active_animation_->current_delay();
    pending.playing = true;
    if (pending.streamed) kLog.info("{}", media::streamed_animation_note(request.source, request.memory_limit));
    if (pending.resume_at) {
        kLog.info("Animation restarted for the new screen size: {}", request.source);
    } else if (pending.stream_from) {
        // Chosen and answered when its kept frames began.
    } else {
        if (active_animation_->is_video() && !pending.streamed)
            kLog.info("Video started: {} ({}x{}, {})", request.source,
                      active_animation_->videos.front().stream->source_width(),
                      active_animation_->videos.front().stream->source_height(),
                      describe_frame_rate(active_animation_->max_fps));
        else
            kLog.info("Animation started: {} ({})", request.source, describe_frame_rate(active_animation_->max_fps));
        note_animation_chosen(pending);
    }
    // The reply says the frame is on screen, so it waits until the server
    // has drawn it, not merely received it; the first frame takes the
    // server a while (its buffers and frames are new to it), and the
    // loop goes on meanwhile.
    if (pending.client) drawn_replies_.push_back(DrawnReply{std::move(*pending.client), display_->mark()});
    pending.client.reset();
    return {};
}

void Daemon::note_animation_chosen(const PendingAnimation& pending) {
    const auto& request = pending.load->request();
    const AnimationTarget& target = pending.target;
    if (target.monitor) {
        // The output's own choice, and its clones'.
        MonitorRequest chosen{*target.monitor, request.source, request.mode, {}, std::nullopt, {}};
        for (const auto& place : request.places)
            if (place.name != *target.monitor) chosen.clones.push_back(place.name);
        record_monitor_request(chosen);
        for (const auto& name : active_animation_->outputs) {
            plan_.monitor_wallpapers[name].animate = true;
            plan_.monitor_wallpapers[name].max_fps = pending.request.max_fps;
        }
        plan_.animated_monitor = *target.monitor;
        save_record();
        return;
    }
    ipc::commands::Set chosen = pending.request;
    chosen.animate = true;
    note_chosen_screen(chosen);
    // What outputs show when the screen is composed as a still: the
    // animation's first frame.
    plan_.screen_wallpaper = ScreenWallpaper{request.source, request.mode, target.cover.span, true};
    if (target.cover.every_monitor) plan_.clear_own_choices();
    save_record();
}

Status Daemon::enter_animation(ActiveAnimation& animation, const config::Transition& transition) {
    // The first frame waits in the player's hidden buffer for the
    // transition's last step.
    auto drawn = draw_animation_frame(animation);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    if (!*drawn) return fail("The animation has no frame to show");
    return animation.player->enter(transition);
}

void Daemon::answer_drawn() {
    std::erase_if(drawn_replies_, [this](DrawnReply& waiting) {
        if (display_ && !display_->reached(waiting.fence)) return false;
        std::optional<ipc::IpcClient> client(std::move(waiting.client));
        reply_to(client, display_ ? ipc::Response::ok() : ipc::Response::err(no_display()));
        return true;
    });
}

PendingAnimation Daemon::end_pending_animation() {
    PendingAnimation pending = std::move(*pending_animation_);
    pending_animation_.reset();
    // Nothing to stop for a load that ended; one that failed on the loop's
    // side is still decoding.
    workers_->cancel(pending.ticket);
    if (pending.load->download()) store_download(pending.request.source, *pending.load->download());
    return pending;
}

void Daemon::fail_animation(const Error& error) {
    PendingAnimation pending = end_pending_animation();
    if (pending.resume_at) {
        kLog.warn("Failed to restart the animation for the new screen size: {}", error.message());
        return;
    }
    kLog.warn("Failed to start animation: {}, falling back to static", error.message());
    if (!pending.client) return;
    ipc::commands::Set still = pending.request;
    still.animate = false;
    if (!begin_still_set(still, pending.client)) reply_to(pending.client, set_still_now(still));
}

void Daemon::fail_video(const Error& error) {
    PendingAnimation pending = end_pending_animation();
    if (pending.resume_at) {
        kLog.warn("Failed to restart the video for the new screen size: {}", error.message());
        return;
    }
    kLog.warn("Failed to start video {}: {}", pending.request.source, error.message());
    reply_to(pending.client, ipc::Response::err(error));
}

void Daemon::end_animation_load(const AnimationLoad::Progress& progress) {
    PendingAnimation pending = end_pending_animation();
    if (!active_animation_) return;
    ActiveAnimation& animation = *active_animation_;
    animation.complete = true;
    if (animation.is_video()) return;
    if (progress.loop && animation.compact) animation.compact->close_loop(std::move(*progress.loop));
    if (!*progress.outcome) {
        // The frames so far are on screen already; they go on playing.
        kLog.warn("Animation stopped loading after {} frames: {}", animation.frame_count(),
                  progress.outcome->error().message());
        return;
    }
    const std::size_t store_bytes = animation.compact ? animation.compact->byte_size() : progress.store_bytes;
    kLog.info("{}", media::kept_animation_note(pending.request.source, progress.frame_count, store_bytes,
                                               pending.load->request().memory_limit));
    kLog.info("Animation loaded: {} frames, {:.1f} FPS ({}); frames kept {} in {:.1f} MiB", progress.frame_count,
              media::frames_per_second(progress.frame_count, progress.total_duration), progress.label,
              animation.compact ? "compact" : "whole", static_cast<double>(store_bytes) / (1 << 20));
}

void Daemon::drop_animation() {
    if (pending_animation_ && pending_animation_->playing) {
        workers_->cancel(pending_animation_->ticket);
        pending_animation_.reset();
    }
    active_animation_.reset();
}

Result<bool> Daemon::render_animation_frame() {
    if (!display_) return std::unexpected(no_display());
    if (!active_animation_) return fail("No active animation");
    auto drawn = draw_animation_frame(*active_animation_);
    if (!drawn || !*drawn) return drawn;
    active_animation_->shown_at = std::chrono::steady_clock::now();
    if (auto shown = present_animation_frame(*active_animation_); !shown)
        return std::unexpected(std::move(shown.error()));
    return true;
}

Result<bool> Daemon::draw_animation_frame(ActiveAnimation& animation) {
    if (animation.is_video()) return animation.draw_due_video_frames();
    const std::size_t count = animation.frame_count();
    if (animation.current_frame >= count) {
        // Decoding fell behind: the last frame stays until the next is ready.
        if (!animation.complete || count == 0) return false;
        animation.current_frame = 0;
    }
    auto drawn = animation.compact ? animation.player->draw(*animation.compact, animation.current_frame)
                                   : animation.player->draw(animation.current_frame);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    return true;
}

std::vector<int> Daemon::video_ready_fds() const {
    std::vector<int> fds;
    if (!frame_enabled() || !active_animation_) return fds;
    for (const VideoPlay& play : active_animation_->videos) fds.push_back(play.stream->ready_fd());
    return fds;
}

void Daemon::keep_video_held() {
    if (!active_animation_ || !active_animation_->is_video()) return;
    const auto now = std::chrono::steady_clock::now();
    if (frame_enabled() && !active_animation_->waits_for_server)
        active_animation_->resume_video(now);
    else
        active_animation_->hold_video(now);
}

Status Daemon::present_animation_frame(ActiveAnimation& animation) {
    if (auto shown = animation.player->present(); !shown) return shown;
    ++animation.current_frame;
    if (animation.complete && animation.current_frame >= animation.frame_count()) animation.current_frame = 0;
    return {};
}

}  // namespace orvel::daemon
