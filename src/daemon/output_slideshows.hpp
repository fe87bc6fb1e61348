#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/duration.hpp"
#include "config/types.hpp"
#include "state/output_playlists.hpp"
#include "state/playlist.hpp"
#include "util/error.hpp"

namespace orvel::daemon {

// One output rotating a folder of its own ([[monitors]] with a directory
// source and an enabled slideshow table), on its own period and order.
struct OutputSlideshow {
    state::PlaylistState playlist;
    config::Duration interval;
    std::chrono::steady_clock::time_point due;

    // The picture the output shows now.
    const std::string& current() const { return playlist.images[playlist.current_index]; }
};

// Every output's own slideshow, by output name, as plain data: what to step
// and when. Outputs not on screen keep theirs, and their positions, for
// when they are back.
class OutputSlideshows {
public:
    using Clock = std::chrono::steady_clock;
    // The pictures of a folder source, in playlist order.
    using Lister = std::function<Result<std::vector<std::string>>(const std::string& source)>;

    // The slideshows the [[monitors]] entries ask for, each going on from
    // `saved` where that output's saved playlist is of the same folder and
    // its position still inside it, else from the start (shuffled first
    // when asked). A folder that does not list, or lists nothing, is
    // logged and left out. Each is first due a period from `now`.
    void configure(const config::Config& config, const state::OutputPlaylists& saved, const Lister& list,
                   Clock::time_point now);

    const OutputSlideshow* find(const std::string& output) const;
    bool empty() const { return slideshows_.empty(); }
    const std::map<std::string, OutputSlideshow>& all() const { return slideshows_; }

    // The earliest step due, if any.
    std::optional<Clock::time_point> next_due() const;
    // The outputs whose step is due at `now`.
    std::vector<std::string> due(Clock::time_point now) const;

    // Steps `output` forward or back and counts its period afresh from
    // `now`; the new picture, or nothing when the output has no slideshow.
    std::optional<std::string> step(const std::string& output, bool forward, Clock::time_point now);
    // Counts the period of `output` afresh without stepping.
    void postpone(const std::string& output, Clock::time_point now);

    // The positions as kept between runs.
    state::OutputPlaylists positions() const;

private:
    std::map<std::string, OutputSlideshow> slideshows_;
};

}  // namespace orvel::daemon
