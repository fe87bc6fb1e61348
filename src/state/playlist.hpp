#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/scale_mode.hpp"
#include "sources/source_type.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace orvel::state {

// The persisted playlist of a directory source, shared through "state.json"
// by the daemon and the command line without locking: the last writer wins,
// and each reloads before stepping. Members are in the order they are
// written to the file.
//
// Writers keep `images` non-empty and `current_index` below its length, but
// a hand-edited file can break both; every operation here stays in bounds
// regardless.
struct PlaylistState {
    std::string source;
    sources::SourceType source_type = sources::SourceType::Local;
    std::vector<std::string> images;
    std::uint64_t current_index = 0;
    // Also makes `next` redraw the order each time it wraps around.
    bool shuffled = false;
    config::ScaleMode mode = config::ScaleMode::Fill;
    util::Timestamp last_updated{};

    // At the first image, stamped now. `images` is kept in the given order;
    // a caller that wants it shuffled shuffles it first (`shuffle_images`).
    static PlaylistState create(std::string source, sources::SourceType source_type, std::vector<std::string> images,
                                bool shuffled, config::ScaleMode mode);

    // "orvel/state.json" in the user's cache directory, or under "/tmp" when
    // there is none.
    static std::filesystem::path state_path();

    // The saved playlist; nothing, and no error, when there is no file.
    static Result<std::optional<PlaylistState>> load();

    // Stamps `last_updated` with now and writes the file, replacing the old
    // one whole so that a crash never leaves half a playlist.
    Status save();

    // Takes the file's playlist when there is one (the other process may have
    // saved since), keeps this one when there is none, and leaves this one
    // untouched on error.
    Status reload();

    // Steps forward, wrapping to the first image (reshuffled first when
    // `shuffled`), and returns the new current image; empty when there are no
    // images. Does not save.
    std::string next();
    // Steps back, wrapping to the last image, and returns it; empty when there
    // are no images. Never reshuffles. Does not save.
    std::string prev();

    // The file's text: seven keys in member order, two-space pretty JSON,
    // no final line feed. Fails on text that is not valid UTF-8.
    Result<std::string> to_json() const;
    // Reads the file's text: all seven keys required, unknown keys ignored,
    // duplicate keys refused, enumerations by their exact lower-case names.
    static Result<PlaylistState> from_json(std::string_view text);

    friend bool operator==(const PlaylistState&, const PlaylistState&) = default;
};

// `state_path` for a given cache directory (nothing: none is known).
std::filesystem::path state_path_in(const std::optional<std::filesystem::path>& cache_dir);

// A step passes over pictures that no longer load (deleted, replaced by
// something else), once round the list at most; when the last one tried
// fails too, this is the error: "None of the {count} images of the playlist
// could be shown" over the last failure, or that failure alone for a list of
// one.
Error none_could_be_shown(Error last_failure, std::size_t count);

// Puts `images` into a uniformly random order drawn from a per-thread
// generator seeded by the operating system; every playlist shuffle uses it.
void shuffle_images(std::vector<std::string>& images);

}  // namespace orvel::state
