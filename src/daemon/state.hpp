#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/display.hpp"
#include "cache/disk.hpp"
#include "config/duration.hpp"
#include "config/types.hpp"
#include "daemon/animation_load.hpp"
#include "daemon/composite_load.hpp"
#include "daemon/event_feed.hpp"
#include "daemon/in_flight.hpp"
#include "daemon/screen_plan.hpp"
#include "daemon/still_load.hpp"
#include "daemon/worker_pool.hpp"
#include "display/output.hpp"
#include "display/unseen.hpp"
#include "display/workspace.hpp"
#include "ipc/protocol.hpp"
#include "ipc/server.hpp"
#include "media/frame_store.hpp"
#include "media/image.hpp"
#include "media/playback.hpp"
#include "sources/listing.hpp"
#include "state/playlist.hpp"
#include "state/screen_record.hpp"
#include "util/error.hpp"
#include "workspaces/desktop_source.hpp"
#include "workspaces/source.hpp"

namespace orvel::daemon {

struct LoopState;

// The bytes [animation] frame_memory_mb allows.
std::size_t frame_memory_limit(const config::AnimationConfig& config);

// The animation the daemon plays: every frame scaled once to the screen and
// held in the server's layout, either whole (in the display's player) or
// compact (here). The player belongs to the display it came from and must
// go first.
struct ActiveAnimation {
    // The whole frames' delays, in the order the player holds them.
    std::vector<std::chrono::nanoseconds> whole_delays;
    // Set when the frames are kept compact; the player then holds none.
    std::optional<media::CompactFrames> compact;
    std::string source;
    // Whose choice it plays, and the outputs it plays on (none: the whole
    // screen, spanned or without monitors).
    AnimationTarget target;
    std::vector<std::string> outputs;
    std::size_t current_frame = 0;
    std::unique_ptr<backend::AnimationPlayer> player;
    std::uint32_t max_fps = 60;
    config::ScaleMode mode = config::ScaleMode::Fill;
    // Every frame has arrived; until then playback waits at the end of the
    // frames there are rather than going round.
    bool complete = true;
    // A video instead of frames: its streams, decoding a few frames ahead,
    // and where their frames go. The frames' own times are shown against
    // the clock from `origin` (set by the first frame shown); while
    // playback holds the streams are paused and the clock stands at
    // `held_at`.
    std::vector<VideoPlay> videos;
    std::optional<std::chrono::steady_clock::time_point> origin;
    std::optional<std::chrono::nanoseconds> held_at;
    // The display server asks for no frames (see
    // backend::AnimationPlayer::wants_frames): held until it does.
    bool waits_for_server = false;
    // The last frame shown, and when its pass through the file began, for
    // the position `query current` tells.
    std::chrono::nanoseconds shown_time{0};
    std::uint64_t shown_pass = 0;
    std::chrono::nanoseconds pass_start{0};

    bool is_video() const { return !videos.empty(); }
    // Seconds into the file of the frame on screen.
    double video_position() const;
    // When the next queued frame is due by the clock; nothing when none is
    // queued yet (its stream's ready_fd tells) or no frame was shown yet.
    std::optional<std::chrono::steady_clock::time_point> next_video_due() const;
    // Holds the streams and stops the clock, or lets both go on from there;
    // with `keep_clock` the clock goes on as if never held (a wait of a
    // frame or so for the server).
    void hold_video(std::chrono::steady_clock::time_point now);
    void resume_video(std::chrono::steady_clock::time_point now, bool keep_clock = false);
    // Draws each stream's frame that is due by the clock (the first frame
    // at once) into the player; false when none is.
    Result<bool> draw_due_video_frames();

    // How long the frame just shown stays up: its delay, or the frame-rate
    // cap when that is longer.
    std::chrono::nanoseconds current_delay() const;
    // The frames there are so far, and their delays.
    std::size_t frame_count() const { return compact ? compact->size() : whole_delays.size(); }
    std::span<const std::chrono::nanoseconds> delays() const {
        return compact ? compact->delays() : std::span<const std::chrono::nanoseconds>(whole_delays);
    }
    // How far into the clip playback is at `now`, at the frame-rate cap:
    // the start of the frame on show and how long it has shown.
    std::chrono::nanoseconds time_into_clip(std::chrono::steady_clock::time_point now) const;
    // When the frame on show was drawn; nothing before the first.
    std::optional<std::chrono::steady_clock::time_point> shown_at;
    // Lets every frame go, keeping what is on screen.
    void forget_frames();
};

// One step through the playlist, taken and saved, its picture not yet shown.
struct SlideshowStep {
    std::string image;
    config::ScaleMode mode = config::ScaleMode::Fill;
    std::size_t position = 0;  // counted from 1
    std::size_t count = 0;
    // A picture that does not load is passed over for the next one in the
    // step's direction, until every picture of the list has been tried.
    bool backward = false;
    std::size_t tried = 1;  // pictures tried for this step, this one included
};

// A whole-screen `set` whose picture a worker is loading. Its client waits
// for the reply until the picture is on screen (or the load failed, or a
// newer request took its place).
struct PendingSet {
    std::shared_ptr<StillLoad> load;
    ipc::commands::Set request;
    std::optional<ipc::IpcClient> client;
    // The picture as the log and the state name it: the request's source,
    // or the first image of the playlist a directory became.
    std::string shown;
    // For a directory: the size of the playlist it became, told in the log
    // once its first picture shows.
    std::optional<std::size_t> playlist_size;
    // For a step through the playlist (next, prev, random, the slideshow's
    // timer) rather than a set: which one, for the log; the slideshow goes on.
    std::optional<SlideshowStep> step;
    // A user's set starts or stops the slideshow; a workspace's picture or
    // the configured one at start leaves it alone.
    bool sets_slideshow = true;
    Cover cover;
};

// An animation a worker is decoding. Before its first frames are shown its
// client waits; afterwards it feeds the playing animation its remaining
// frames.
struct PendingAnimation {
    std::uint64_t ticket = 0;
    std::shared_ptr<AnimationLoad> load;
    // For the fall-back to a still picture when it is no animation.
    ipc::commands::Set request;
    std::optional<ipc::IpcClient> client;
    // Frames that arrived before playback began.
    std::vector<AnimationLoad::Frame> early;
    // For a restart at a new screen size: the frame playback goes on from.
    std::optional<std::size_t> resume_at;
    AnimationTarget target;
    // Its first frames are on screen.
    bool playing = false;
    // A video's streams, once opened.
    std::vector<VideoPlay> videos;
    // The streams play an animation whose frames passed the memory limit.
    bool streamed = false;
    // For streams that take over from the kept frames playing: how far into
    // the clip those were, where the streams go on.
    std::optional<std::chrono::nanoseconds> stream_from;
};

// A request for one monitor's picture.
struct MonitorRequest {
    std::string monitor;
    std::string source;
    config::ScaleMode mode = config::ScaleMode::Fill;
    // Outputs that show the same area, which share the choice.
    std::vector<std::string> clones;
    std::optional<ipc::IpcClient> client;
    // How the monitor changes; the others stay as they are meanwhile.
    config::Transition transition;
};

// The one output a composed screen changes, through its transition; the
// others stay as they are.
struct RedrawnOutput {
    std::string name;
    config::Transition transition;
};

// A screen of per-monitor pictures a worker is composing: for a set-monitor
// request, whose client waits, for a workspace shown on one output, or for
// a new monitor layout.
struct PendingComposite {
    std::shared_ptr<CompositeLoad> load;
    std::vector<display::Output> monitors;
    std::optional<MonitorRequest> request;
    // For a workspace shown on one output.
    std::optional<RedrawnOutput> redrawn;
};

// A client whose picture has been sent to the display server, waiting for
// the server to have drawn it.
struct DrawnReply {
    ipc::IpcClient client;
    backend::Fence fence = 0;
};

// What the subscribers and the change hook were last told the screen
// shows; the daemon compares it with what it shows now to tell what changed.
struct ToldScreen {
    struct Picture {
        std::string source;
        config::ScaleMode mode = config::ScaleMode::Fill;
        friend bool operator==(const Picture&, const Picture&) = default;
    };
    std::optional<Picture> whole;
    // The outputs showing a picture of their own.
    std::map<std::string, Picture> own;
    std::vector<display::Output> outputs;
    display::Workspace workspace;
    std::map<std::string, display::Workspace> output_workspaces;
    std::optional<std::string> animation;
    std::vector<std::string> animation_outputs;
    // Why the animation holds, when it does.
    std::optional<std::string> held;

    friend bool operator==(const ToldScreen&, const ToldScreen&) = default;
};

// The reply to a set_monitor request: the outputs that show the same area,
// and so the same picture, are named under "shared_with".
ipc::Response monitor_reply(const std::vector<std::string>& clones);

// Whether a set request goes to the animation player: a video name always,
// an animation format's name with --animate.
// With [animation] enabled = false every animation is shown as its first
// frame.
bool plays_as_animation(const ipc::commands::Set& request, const config::AnimationConfig& animation);
// The frame rate an animation plays at: the request's, at most the
// configured cap; 0 in either means no cap from it.
std::uint32_t capped_frame_rate(std::uint32_t requested, const config::AnimationConfig& animation);

// Whether a source stands for a playlist: a local directory, or an index
// page (an http(s) URL ending in "/") whose image links are the pictures.
bool names_playlist(const std::string& source);

// Where the disk cache lives: [cache] directory, else the user's cache
// directory's "orvel"; nothing when there is no cache directory at all.
std::optional<std::filesystem::path> cache_directory(const config::Config& config);
// The disk cache there, or nothing when it cannot be opened.
std::optional<cache::DiskCache> open_cache(const config::Config& config);

// The long-running process's central object. Owns the configuration, the
// display (absent while its server is lost), the disk cache (absent when it
// cannot be opened) and the state. Used from the event loop's thread only.
class Daemon {
public:
    // Daemon::new: opens the display through `open`, which also serves every
    // reconnect, and the cache.
    static Result<Daemon> create(config::Config config, backend::Opener open);
    // Starts the workers that load pictures off the loop; run() does it
    // itself. Without them every load happens at once, on the caller.
    orvel::Status start_workers(std::size_t count);

    // Start-up, the event loop and an orderly shutdown. Returns after SIGTERM
    // or SIGINT, or with the error that ended start-up.
    orvel::Status run();

    // One request, one reply; never fails.
    ipc::Response handle_command(const ipc::Command& command);
    // Answers one client's request, at once or, for a picture that must be
    // loaded first, once it is on screen (on_loads_finished).
    void serve_client(ipc::IpcClient client, const ipc::Command& command);
    // Presents what the workers finished and answers the waiting clients.
    void on_loads_finished();
    // Whether a picture asked for is being loaded, for the whole screen or
    // for one monitor; the slideshow waits for it.
    bool loading_screen() const {
        return loading_whole_screen() || (pending_composite_.active() && pending_composite_->request) ||
               !waiting_monitor_requests_.empty();
    }
    // Answers the clients whose picture the display server has drawn by now.
    void answer_drawn();
    // When an animation that began to play since the last call wants its
    // second frame.
    std::optional<std::chrono::steady_clock::time_point> take_next_frame_due() {
        return std::exchange(next_frame_due_, std::nullopt);
    }
    // Whether the slideshow's period starts afresh: since the last call
    // something changed the slideshow (a set, with an interval or without,
    // a step, pause or resume, a reload). Every other request leaves its
    // deadline alone, so a status bar asking every few seconds never holds
    // the slideshow back.
    bool take_slideshow_restart() { return std::exchange(slideshow_restart_, false); }
    // The workers' wake-up descriptor, or -1 before the loop runs.
    int workers_fd() const { return workers_ ? workers_->fd() : -1; }
    orvel::Status reload_config();
    // Reads the configuration again and draws its default wallpaper, on the
    // workers where it can; `client`, if any, is answered once it is on
    // screen, else a failure is logged.
    void begin_reload(std::optional<ipc::IpcClient>& client);

    // Wallpaper application, at once unless a transition is given.
    // Without a `cover` the picture is laid over the outputs as the whole
    // screen's choice shown last was (see shown_cover).
    orvel::Status set_wallpaper_from_source(const std::string& source, config::ScaleMode mode, bool shuffle,
                                            const config::Transition& transition = {},
                                            sources::Walk walk = sources::Walk::TopLevel,
                                            std::optional<Cover> cover = std::nullopt);
    orvel::Status set_wallpaper(const std::string& path, config::ScaleMode mode,
                                const config::Transition& transition = {}, std::optional<Cover> cover = std::nullopt);
    // An output's own choice, shown at once; the outputs sharing it (see
    // clones_of).
    Result<std::vector<std::string>> set_monitor_wallpaper(const std::string& monitor, const std::string& source,
                                                           config::ScaleMode mode,
                                                           const config::Transition& transition = {});
    orvel::Status composite_all_wallpapers(const std::vector<display::Output>& monitors);
    orvel::Status apply_default_wallpaper();
    orvel::Status reapply_wallpaper();

    // Slideshow steps over the persisted playlist.
    orvel::Status advance_slideshow();
    orvel::Status prev_slideshow();

    // Remote files through the disk cache.
    Result<std::vector<std::uint8_t>> fetch_bytes(const std::string& url);
    // Keeps a download in the disk cache (when there is one); a failure is logged.
    void store_download(const std::string& url, const StillLoad::Download& download);
    // A file lists itself; a directory its image files in byte order.
    static Result<std::vector<std::string>> list_local_directory(const std::string& path,
                                                                 sources::Walk walk = sources::Walk::TopLevel);
    // The pictures of a source that is a playlist (see names_playlist): a
    // directory's image files, or an index page's image links, fetched on
    // the loop (one small page, within the HTTP time limit).
    static Result<std::vector<std::string>> list_playlist(const std::string& source, sources::Walk walk);

    // The window manager's own socket, the first found of nivo's, i3's or
    // sway's, and Hyprland's: connecting and subscribing, and what it told
    // at once; false when there is none to follow.
    bool connect_window_manager();
    // What the workspace sources told: workspaces shown, outputs changed.
    void apply_workspace_changes(const std::vector<workspaces::Change>& changes);
    orvel::Status on_workspace_change(const workspaces::WorkspaceShown& shown);
    // A workspace shown on one of the display's outputs changes that output
    // alone.
    orvel::Status on_output_workspace_change(const std::string& output, const display::Workspace& workspace);
    // Composes the screen afresh with `output` drawn through `transition`,
    // the others as they are.
    orvel::Status redraw_output(const std::string& output, const config::Transition& transition);
    orvel::Status on_output_change(const workspaces::OutputChanged& change);
    orvel::Status refresh_wallpapers();

    // What the display reported since the last call; nothing is acted on yet.
    backend::News take_display_news() { return display_ ? display_->take_news() : backend::News{}; }
    // Starts (or, with pause_on_idle off, stops) watching whether anybody
    // can see the wallpaper; on every new connection and after a reload.
    void watch_visibility();
    // Asks again whether anybody can see the wallpaper, and holds or
    // resumes playback accordingly.
    void check_visibility();
    // Why playback holds, if it does (see [animation] pause_on_idle).
    const std::optional<display::Unseen>& playback_held() const { return playback_held_; }
    // How often to ask whether anybody can see the wallpaper, when some
    // cause of it sends no news (DPMS).
    std::optional<std::chrono::milliseconds> visibility_poll_period() const {
        return display_ ? display_->visibility_poll_period() : std::nullopt;
    }

    // A burst of output changes has settled: re-discover the outputs and
    // compose again if the layout differs from the one on screen.
    orvel::Status on_monitors_changed();
    // The desktop the display keeps may show another workspace; applies it
    // when it does and no window manager's socket rules. Also used at start
    // and after a reconnect.
    void on_desktop_changed();
    // Another program published its own wallpaper: stop drawing.
    void on_background_replaced();

    // The monitors for replies, with a single screen-sized fallback entry.
    std::vector<display::Output> get_monitors();

    // The display server's name ("X11"), for the log.
    const std::string& display_name() const { return display_name_; }
    bool try_connect_display();
    // After a reconnect: the background is another program's (one that may
    // have killed our last connection to take it), and the daemon stands
    // aside; or it draws the screen as a start draws it: the configured
    // default, else what the user last chose (an animation plays again, a
    // URL comes from the download cache, a transition's target shows),
    // else the playlist's picture. Errors are logged.
    void restore_after_reconnect();
    bool display_is_alive();
    void drop_display();

    // Animation playback. Shows the next frame; false when decoding fell
    // behind and the frame is not there yet.
    Result<bool> render_animation_frame();
    // Ends playback and any load still feeding it.
    void drop_animation();
    // A video's streams' ready descriptors while its frames are drawn.
    std::vector<int> video_ready_fds() const;
    // Keeps a video's streams and clock held exactly while frames are not
    // drawn (paused, nobody sees it, another program's background, a
    // transition into it still running), so that a held video costs no CPU.
    void keep_video_held();
    const std::optional<ActiveAnimation>& active_animation() const { return active_animation_; }

    // Puts back what `record` says (its files that are gone are skipped);
    // true when something is being shown.
    bool restore_screen(state::ScreenRecord record);
    // What the screen record says as the daemon holds it now.
    state::ScreenRecord current_record() const;
    const ScreenPlan& plan() const { return plan_; }
    // Where every part tells subscribers and the change hook what changed
    // (see event_feed.hpp). The pictures, outputs, workspaces and the
    // animation's course are told by tell_changes.
    EventFeed& events() { return events_; }
    // Tells what the screen shows now that it did not when last told, once
    // the display server has drawn it; every turn of the loop, before it
    // sleeps.
    void tell_changes();
    bool animation_active() const { return active_animation_.has_value(); }

private:
    // The loop's parts (run.cpp): what every turn does before it sleeps,
    // the display's news, the control socket's connections, the frame
    // timer, the window manager's events and the display's reconnects.
    void keep_up(LoopState& loop);
    void take_news(LoopState& loop);
    void serve_connections(ipc::IpcServer& server, LoopState& loop);
    void show_next_frame(LoopState& loop);
    void show_next_video_frame(LoopState& loop);
    void read_window_manager(LoopState& loop);
    void reconnect_display(LoopState& loop);
    // Frames and slideshow steps are drawn: not paused, and no other program
    // took the background.
    bool drawing() const;
    bool frame_enabled() const;
    bool slideshow_enabled() const;

    Daemon(ScreenPlan plan, backend::Opener open, std::unique_ptr<backend::Display> display,
           std::optional<cache::DiskCache> cache);

public:
    enum class Step { Forward, Back, Random };
    // A slideshow step as the timer takes it: loaded off the loop when the
    // loop runs, else at once. Errors are logged.
    void take_timed_step();
    // The outputs' own slideshows as the configuration asks, going on from
    // their saved positions; at start and on reload.
    void configure_output_slideshows();
    // One step of one output's own slideshow: saved, and that output
    // composed afresh through `transition` when it is on screen. Every per-output step, by timer or by request, goes
    // here.
    orvel::Status step_output_slideshow(const std::string& output, Step step, const config::Transition& transition);
    // The steps the outputs' timers have due now; errors are logged.
    void take_due_output_steps();
    std::optional<std::chrono::steady_clock::time_point> output_step_due() const {
        return slideshow_enabled() ? plan_.output_slideshows.next_due() : std::nullopt;
    }

private:
    orvel::Status step_slideshow(Step step, const config::Transition& transition);
    // `tried` counts the pictures this step has passed over already.
    Result<SlideshowStep> take_slideshow_step(Step step, std::size_t tried = 0);
    orvel::Status show_slideshow_step(const SlideshowStep& step, const config::Transition& transition);
    // A step's own transition, from next or prev; each part left out is
    // the configured one.
    struct StepTransition {
        std::optional<config::TransitionStyle> style;
        std::optional<config::Duration> duration;
        std::optional<config::StepRate> step_rate;
    };
    void begin_step(Step direction, std::optional<ipc::IpcClient> client, const StepTransition& transition = {},
                    std::size_t tried = 0);
    // A step whose picture did not load goes on to the next picture, or,
    // once every picture has been tried, fails.
    void step_failed(PendingSet pending, Error error);
    void sync_screen_size();
    void attach_display(std::unique_ptr<backend::Display> display);
    // The screen's size as the display last read it (none without one), in
    // the 16 bits the loads take.
    std::pair<std::uint16_t, std::uint16_t> screen_size() const;
    // "X11 connection not available", when the display is lost.
    Error no_display() const;
    Result<ScreenLayout> discover_layout();
    orvel::Status redraw_for_layout(const ScreenLayout& layout);
    // The same on the workers.
    orvel::Status begin_redraw(const ScreenLayout& layout);
    // The outputs as the server reports them now; none when it cannot say.
    std::vector<display::Output> current_monitors();
    CompositeLoad::Picture picture_of(const std::string& source);
    // The load of a whole-screen picture for the screen as it is now: a
    // copy per output beside the outputs' own pictures, or one picture over
    // the screen (see per_monitor_load).
    std::shared_ptr<StillLoad> still_load(const std::string& source, config::ScaleMode mode, Cover cover);
    // The composition that shows `source` on every output without its own
    // picture; none when scaling it to the screen gives the same pixels.
    std::shared_ptr<CompositeLoad> per_monitor_load(const std::string& source, config::ScaleMode mode, Cover cover,
                                                    std::uint16_t width, std::uint16_t height);
    // The name a whole-screen picture is kept under on the server; none for
    // one composed beside the outputs' own pictures.
    std::optional<std::string> screen_key(const std::string& source, const StillLoad& load);
    // Stores a finished load's downloads and logs its warnings.
    void take_load_results(StillLoad& load);
    // A whole-screen picture is on screen: the state says so, and a user's
    // set drops the outputs' own choices.
    void note_screen_shown(const std::string& source, config::ScaleMode mode, Cover cover);
    // Drops an output's own choice and shows the whole screen's there.
    orvel::Status clear_monitor(const std::string& name);
    // Starts that animation, afresh or, with `go_on`, from the frame it
    // showed; false when there is none.
    bool resume_planned_animation(bool go_on);
    orvel::Status restart_animation_for_new_screen();
    void stand_aside();
    orvel::Status show_workspace_picture(const config::WorkspaceConfig& entry);
    // set_workspace: kept for that workspace, and shown if it is on screen.
    orvel::Status set_workspace(const ipc::commands::SetWorkspace& request);
    // Puts the user's whole-screen choice back (its animation, its playlist
    // where it was, its picture, or the configured one); true when
    // something is being drawn.
    Result<bool> show_chosen_screen();
    std::optional<std::string> screen_cache_key(const std::string& source, config::ScaleMode mode);
    // The monitors, once `monitor` is known to be one of them (none at all
    // when the display reports none).
    Result<std::vector<display::Output>> monitor_target(const std::string& monitor);
    void record_monitor_request(const MonitorRequest& request);
    // What to compose for `monitors`, with `request` in its place, and the
    // outputs' own pictures unless `own_pictures` is false.
    std::shared_ptr<CompositeLoad> composite_request(const std::vector<display::Output>& monitors,
                                                     const MonitorRequest* request, bool own_pictures);
    // Shows a composed screen; with `redrawn` (a set-monitor request's
    // monitor, or the output that shows another workspace), through its
    // transition over that output alone.
    orvel::Status install_composite(CompositeLoad& load, const std::vector<display::Output>& monitors,
                                    const RedrawnOutput* redrawn = nullptr);
    bool begin_monitor_set(const ipc::commands::SetMonitor& request, std::optional<ipc::IpcClient>& client);
    void submit_composite(std::vector<display::Output> monitors, std::optional<MonitorRequest> request,
                          std::optional<RedrawnOutput> redrawn = std::nullopt);
    void finish_composite(PendingComposite pending);
    void start_waiting_monitor_request();
    // What a reload of the configuration changed: its [default] section,
    // which is then to be drawn, and its [[monitors]] entries.
    struct Reloaded {
        bool default_changed = false;
        bool monitors_changed = false;
    };
    orvel::Result<Reloaded> reload_settings();
    // Shows changed [[monitors]] entries where the default's drawing did not.
    orvel::Status show_configured_monitors(const Reloaded& reloaded);
    // Starts loading the configured default wallpaper; false when there is
    // none or it must be drawn the direct way.
    bool begin_default_wallpaper(std::optional<ipc::IpcClient>& client);
    // Shows the screen kept under `key`, through `transition`; false when
    // none is kept.
    Result<bool> show_cached_screen(const std::optional<std::string>& key, const config::Transition& transition);
    ipc::Response handle_set(const ipc::commands::Set& request);
    void note_command(const ipc::Command& command);
    // The slideshow changed: its period counts from now.
    void restart_slideshow_period() { slideshow_restart_ = true; }
    ipc::Response dispatch(const ipc::Command& command);
    bool begin_set(const ipc::commands::Set& request, ipc::IpcClient& client);
    // Starts loading what `command` asks for on the workers and takes its
    // client, which is answered once the picture is on screen; false when
    // the command is answered at once instead.
    bool begin_loading(const ipc::Command& command, std::optional<ipc::IpcClient>& client);
    bool begin_still_set(const ipc::commands::Set& request, std::optional<ipc::IpcClient>& client,
                         bool from_set_command = true);
    // A set of `source` for the whole screen, in `mode` or the configured one.
    ipc::commands::Set screen_request(const std::string& source, std::optional<config::ScaleMode> mode) const;
    ipc::Response set_still_now(const ipc::commands::Set& request);
    bool begin_animation(const ipc::commands::Set& request, std::optional<ipc::IpcClient> client,
                         std::optional<std::size_t> resume_at = std::nullopt, AnimationTarget target = {});
    void supersede_pending_animation(bool even_playing);
    // Where `target`'s frames go and what lies under them (see
    // AnimationLoad::Request::places).
    void place_animation(AnimationLoad::Request& load, const AnimationTarget& target);
    // The animation that began to play is the user's choice: kept in the
    // state and the record.
    void note_animation_chosen(const PendingAnimation& pending);
    void feed_animation();
    orvel::Status start_playing();
    // Starts the transition into `animation`, not yet the active one.
    orvel::Status enter_animation(ActiveAnimation& animation, const config::Transition& transition);
    bool screen_changed_under(PendingAnimation& pending);
    orvel::Status add_frames(ActiveAnimation& animation, std::vector<AnimationLoad::Frame> frames);
    // Playback holds: whatever paints the background from what the server
    // publishes gets the frame that stays.
    void hold_animation() {
        if (active_animation_) active_animation_->player->hold();
    }
    // The user chose what the whole screen shows: kept for the record.
    void note_chosen_screen(const ipc::commands::Set& request);
    // Writes the screen record when what it would say changed since the
    // last write; a failure is logged, never fatal.
    void save_record();
    // Puts back what the screen record says, when restoring is on and no
    // default wallpaper is configured; true when something is being shown.
    bool restore_recorded_wallpaper();
    // The transition a request asks for: its own parts over the configured
    // ones.
    template <class Request>
    config::Transition transition_for(const Request& request) const {
        config::Transition transition = plan_.config.transition;
        if (request.transition) transition.style = *request.transition;
        if (request.transition_duration) transition.duration = *request.transition_duration;
        if (request.transition_step_rate) transition.step_rate = request.transition_step_rate->per_second;
        return transition;
    }
    // Shows a new whole-screen picture, through `transition` when it is one
    // and something is on screen to start from; `screen_key` names it for
    // the kept screens.
    orvel::Status show_picture(const media::RgbaImage& image, const config::Transition& transition,
                               std::optional<std::string> screen_key, std::optional<display::Rect> area = std::nullopt);
    // Draws the animation's current frame into its player's hidden buffer; false
    // when the frame is still being decoded.
    Result<bool> draw_animation_frame(ActiveAnimation& animation);
    // Shows the frame drawn and moves on to the next.
    orvel::Status present_animation_frame(ActiveAnimation& animation);

public:
    // The animation waits for the transition into its first frame.
    bool animation_waits_for_transition() const { return display_ && display_->entering_animation(); }
    // When the next step of a transition is due, if one runs.
    std::optional<std::chrono::steady_clock::time_point> transition_due() const {
        return display_ ? display_->next_step_due() : std::nullopt;
    }
    // Draws the step due now; after the last one the new picture is the
    // wallpaper.
    void step_transition();

private:
    // Takes the animation load out of the daemon's hands, stopping it and
    // keeping its download in the cache.
    PendingAnimation end_pending_animation();
    void fail_animation(const Error& error);
    // A video did not open: the client is told why, and what is on screen
    // stays.
    void fail_video(const Error& error);
    void end_animation_load(const AnimationLoad::Progress& progress);
    // Loads `source` for `pending` on the workers: `load` when it is made
    // already, else one for the screen as it is now.
    void submit_still(PendingSet pending, std::string source, std::shared_ptr<StillLoad> load = nullptr);
    void supersede_pending_set();
    // A new picture for the whole screen was asked for: every load still
    // running for the screen or for one monitor gives way, as each would
    // otherwise show over it once done.
    void supersede_screen_loads();
    // A picture for the whole screen (a still or an animation's first
    // frames) is being loaded; a monitor's picture waits for it, to be shown
    // over it.
    bool loading_whole_screen() const {
        return pending_set_.active() || (pending_animation_ && !pending_animation_->playing);
    }
    void finish_set(PendingSet pending);
    void stop_loading();
    bool kept_on_server(const std::optional<std::string>& key) const;
    nlohmann::json status_document() const;
    // Whether `output` shows its own slideshow's picture, rather than a
    // command's choice or a workspace's.
    bool shows_own_slideshow(const std::string& output) const;
    nlohmann::json output_slideshows_document() const;
    // Why animation playback holds ("screen saver active", ...), or null.
    nlohmann::json held_reason() const;
    nlohmann::json current_document() const;
    struct ScreenChoice {
        std::optional<std::string> source;
        config::ScaleMode mode = config::ScaleMode::Fill;
    };
    // What the whole screen shows, as query current says it.
    ScreenChoice whole_screen_choice() const;
    ToldScreen screen_as_told() const;
    void tell_difference(const ToldScreen& before, const ToldScreen& after);
    // The local file a source's picture came from: the file itself, or a
    // URL's download in the cache.
    std::optional<std::string> local_file(const std::string& source);
    void tell_slideshow_step(const SlideshowStep& step);

    ScreenPlan plan_;
    backend::Opener open_display_;
    std::string display_name_;
    // Declared before everything made on it, which goes first.
    std::unique_ptr<backend::Display> display_;
    // The workspace sources: the window manager's socket when one runs, and
    // the desktop the display keeps, which borrows the display and so goes
    // before it.
    std::unique_ptr<workspaces::Source> window_manager_;
    // Whose socket was followed last, for the log; nivo's until another's.
    std::string window_manager_name_ = "nivo";
    std::optional<workspaces::DesktopSource> desktop_;
    // What the record file says, as last written or read.
    std::optional<state::ScreenRecord> saved_record_;
    // Why nobody can see the wallpaper now, if so: animations hold.
    std::optional<display::Unseen> playback_held_;
    std::optional<cache::DiskCache> cache_;
    // Started by run(); absent before, so that a Daemon can move.
    std::unique_ptr<WorkerPool> workers_;
    // The work in flight for the whole screen and for the composed outputs;
    // their completions point here, so a Daemon does not move once its
    // workers run.
    InFlight<PendingSet> pending_set_;
    InFlight<PendingComposite> pending_composite_;
    std::deque<MonitorRequest> waiting_monitor_requests_;
    std::optional<PendingAnimation> pending_animation_;
    std::optional<ActiveAnimation> active_animation_;
    std::optional<std::chrono::steady_clock::time_point> next_frame_due_;
    bool slideshow_restart_ = false;
    std::vector<DrawnReply> drawn_replies_;
    // The layout the screen was last composed for, so that a change reported
    // twice (by the window manager and by the display) is drawn once.
    std::optional<ScreenLayout> known_layout_;
    EventFeed events_;
    ToldScreen told_;
    // What changed since, waiting for the display server to have drawn it.
    std::deque<std::pair<backend::Fence, ToldScreen>> untold_;
    // A transition ran while changes waited: their fences are marked anew
    // after its last step.
    bool wait_for_transition_ = false;
};

}  // namespace orvel::daemon
