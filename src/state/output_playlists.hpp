#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "state/playlist.hpp"
#include "util/error.hpp"

namespace orvel::state {

// The playlists of the outputs that rotate a folder of their own, by output
// name, kept in "orvel/outputs.json" beside "state.json" so that a restart,
// or an output unplugged and plugged again, goes on where each was. A file
// of its own: "state.json" is the screen's playlist, which older versions
// and the command line rewrite whole. Outputs that are not connected keep
// their entries.
//
//   {"version": 1, "outputs": {"DP-1": {...the seven keys of state.json...}}}
struct OutputPlaylists {
    static constexpr std::uint32_t kVersion = 1;

    std::map<std::string, PlaylistState> outputs;

    // "orvel/outputs.json" in the user's cache directory, or under "/tmp".
    static std::filesystem::path path();

    // The saved playlists; none, and no error, when there is no file.
    static Result<OutputPlaylists> load();
    // Writes the file whole (temporary file, rename).
    Status save() const;

    Result<std::string> to_json() const;
    // Another version is refused; an entry that does not read fails the file.
    static Result<OutputPlaylists> from_json(std::string_view text);

    friend bool operator==(const OutputPlaylists&, const OutputPlaylists&) = default;
};

}  // namespace orvel::state
