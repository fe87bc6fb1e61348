/*
 * Answers the list and status commands on standard output and saves nothing. Listing turns the
 * typed source into an absolute one before asking the sources code for its images, while status
 * prints the daemon's report if there is one and then the saved playlist. Failures go back to the
 * caller as a Status; finding no images or no playlist is a normal answer.
 */
#include "main/local_commands.hpp"

#include <fmt/format.h>

#include "main/daemon_commands.hpp"
#include "sources/listing.hpp"
#include "sources/local_source.hpp"
#include "state/playlist.hpp"

namespace orvel::cli {
namespace {

// "2024-05-01 12:30:00.250 UTC": the RFC 3339 form with a space for the "T"
// and the zone spelled out.
std::string status_time(util::Timestamp time) {
    std::string text = util::format_rfc3339(time);
    if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    // The "Z" goes because " UTC" is appended: "2024-05-01T12:30:00.250Z" would otherwise name its
    // zone twice.
    if (text.ends_with('Z')) text.pop_back();
    return text + " UTC";
}

}  // namespace

Status cmd_list(const std::string& source, bool recursive) {
    // Listed as `set` would take it, so that each line can be handed to
    // `set` from anywhere.
    auto absolute = sources::absolute_source(source);
    if (!absolute) return forward_error(absolute);
    auto images = sources::list_images_from_source(*absolute, sources::walk_for(recursive));
    if (!images) return forward_error(images);
    if (images->empty()) {
        fmt::print("No images found in: {}\n", source);
        return {};
    }
    fmt::print("Found {} images in {}:\n", images->size(), source);
    for (const auto& image : *images) fmt::print("  {}\n", image);
    return {};
}

Status cmd_status() {
    if (auto daemon = daemon_status_report()) fmt::print("{}\n", *daemon);
    auto loaded = state::PlaylistState::load();
    if (!loaded) return forward_error(loaded);
    // Two layers: the Result tells whether loading failed, the optional inside it whether a
    // playlist was saved at all.
    if (!*loaded) {
        fmt::print("No active playlist.\nUse 'orvel set <directory>' to create one.\n");
        return {};
    }
    const state::PlaylistState& playlist = **loaded;
    const auto count = playlist.images.size();
    std::string report =
        fmt::format("orvel playlist status\n{}\nSource: {}\nType: {}\nImages: {} total\n", std::string(21, '-'),
                    playlist.source, sources::display_name(playlist.source_type), count);
    // The index counts from zero, so index 0 of 12 images prints as [1/12].
    report += fmt::format("Current: [{}/{}]\n", playlist.current_index + 1, count);
    // A saved index can lie past the end, as 0 does in an empty list; the image line is then left
    // out.
    if (playlist.current_index < count) report += fmt::format("  {}\n", playlist.images[playlist.current_index]);
    report += fmt::format("Shuffled: {}\nMode: {}\nLast updated: {}\n", playlist.shuffled,
                          config::debug_name(playlist.mode), status_time(playlist.last_updated));
    fmt::print("{}", report);
    return {};
}

}  // namespace orvel::cli
