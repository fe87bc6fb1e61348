/*
 * Keeps one playlist per output in a single versioned JSON document. The document's frame is
 * handled here, while each entry is written and checked by PlaylistState, whose interface is text.
 * Saving runs to_json and then the file write; loading runs the file read and then from_json, and
 * nothing is cached between calls.
 */
#include "state/output_playlists.hpp"

#include <nlohmann/json.hpp>

#include "state/state_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

// Borrows the directory from state_path_in, so both files stay side by side even when there is no
// cache directory.
fs::path OutputPlaylists::path() { return state_path_in(util::cache_dir()).parent_path() / "outputs.json"; }

Result<std::string> OutputPlaylists::to_json() const {
    json entries = json::object();
    for (const auto& [name, playlist] : outputs) {
        auto text = playlist.to_json();
        if (!text) return forward_error(text, fmt::format("Failed to serialize the playlist of {}", name));
        // Parsed back so that the playlist nests as an object; assigning the text itself would
        // store one long quoted string.
        entries[name] = json::parse(*text);
    }
    return json{{"version", kVersion}, {"outputs", std::move(entries)}}.dump(2);
}

Result<OutputPlaylists> OutputPlaylists::from_json(std::string_view text) {
    auto document = util::parse_json_strict(text);
    if (!document) return forward_error(document);
    if (!document->is_object()) return fail("the outputs' playlists are not a JSON object");
    auto version = util::typed_member(*document, "version", json::value_t::number_unsigned, "an unsigned integer");
    if (!version) return forward_error(version);
    if ((*version)->get<std::uint64_t>() != kVersion)
        return fail("unknown version {} of the outputs' playlists", (*version)->get<std::uint64_t>());
    auto entries = util::typed_member(*document, "outputs", json::value_t::object, "an object");
    if (!entries) return forward_error(entries);
    OutputPlaylists playlists;
    for (const auto& [name, entry] : (*entries)->items()) {
        auto playlist = PlaylistState::from_json(entry.dump());
        if (!playlist) return forward_error(playlist, fmt::format("The playlist of {} does not read", name));
        playlists.outputs.emplace(name, std::move(*playlist));
    }
    return playlists;
}

Result<OutputPlaylists> OutputPlaylists::load() {
    const fs::path file = path();
    auto text = read_state_file(file);
    if (!text) return forward_error(text);
    // Two layers: the Result says whether reading worked, the optional inside it whether there was
    // a file.
    if (!*text) return OutputPlaylists{};
    auto playlists = from_json(**text);
    if (!playlists) return forward_error(playlists, fmt::format("Failed to parse {}", file.string()));
    return playlists;
}

Status OutputPlaylists::save() const {
    auto text = to_json();
    if (!text) return forward_error(text);
    return write_state_file(path(), *text);
}

}  // namespace orvel::state
