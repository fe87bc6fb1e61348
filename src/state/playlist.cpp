/*
 * Holds one playlist, steps through it and keeps it in a JSON state file. Loading goes from file
 * to text to a fully checked value, and saving goes back the same way through an atomic write.
 * Stepping changes only the object in memory, so a caller that wants the new position to last must
 * call save afterwards. The index is not checked against the list on loading; next and prev cope
 * with one that is out of range.
 */
#include "state/playlist.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using util::string_member;
using util::typed_member;

// Shared with the daemon and older versions of this program: the names below
// must never change.
constexpr std::string_view kAppDirName = "orvel";
constexpr std::string_view kStateFileName = "state.json";

// What went wrong at the bottom: the system's own words.
const std::string& root_cause(const Error& error) {
    // The causes run from the outermost to the innermost, so the last is the deepest; an error
    // without causes has only its message. The reference points into `error` and must not outlive
    // it.
    return error.causes().empty() ? error.message() : error.causes().back();
}

// Each thread seeds its own generator on first use, so shuffling needs no lock.
std::mt19937_64& thread_random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

// One entry that is not a string fails the whole list rather than being dropped, which would shift
// the images behind it against the saved index. An empty list is accepted.
Result<std::vector<std::string>> string_list_member(const json& object, std::string_view key) {
    auto value = typed_member(object, key, json::value_t::array, "a list");
    if (!value) return forward_error(value);
    std::vector<std::string> list;
    list.reserve((*value)->size());
    for (const json& item : **value) {
        if (!item.is_string()) return fail("field \"{}\" holds something other than strings", key);
        list.push_back(item.get<std::string>());
    }
    return list;
}

}  // namespace

// Without a cache directory the result is "/tmp/orvel/state.json".
fs::path state_path_in(const std::optional<fs::path>& cache_dir) {
    return cache_dir.value_or(fs::path("/tmp")) / kAppDirName / kStateFileName;
}

fs::path PlaylistState::state_path() { return state_path_in(util::cache_dir()); }

void shuffle_images(std::vector<std::string>& images) { std::ranges::shuffle(images, thread_random()); }

// Starts at index 0 with the images in the order given. `shuffled` is only recorded here: it makes
// next reshuffle at the end of a round, so a random first round needs shuffle_images called on the
// list beforehand.
PlaylistState PlaylistState::create(std::string source, sources::SourceType source_type,
                                    std::vector<std::string> images, bool shuffled, config::ScaleMode mode) {
    return PlaylistState{std::move(source), source_type, std::move(images), 0, shuffled, mode, util::now()};
}

Result<std::string> PlaylistState::to_json() const {
    // The ordered type writes the keys in the order they are added below; the plain json type
    // would sort them by name.
    ordered_json document = ordered_json::object();
    document["source"] = source;
    document["source_type"] = sources::to_string(source_type);
    document["images"] = images;
    document["current_index"] = current_index;
    document["shuffled"] = shuffled;
    document["mode"] = config::to_string(mode);
    document["last_updated"] = util::format_rfc3339(last_updated);
    try {
        // Strict: a file name that is not UTF-8 cannot be written as JSON text.
        return document.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception& error) {
        return fail(util::without_library_tag(error.what()));
    }
}

// Checks field by field and returns at the first that is missing or wrong, so a state is built
// only when all seven have been read. Other keys are not looked at and are gone after the next
// save.
Result<PlaylistState> PlaylistState::from_json(std::string_view text) {
    auto document = util::parse_json_strict(text);
    if (!document) return forward_error(document);
    if (!document->is_object()) return fail("the state is not a JSON object");
    const json& object = *document;

    auto source = string_member(object, "source");
    if (!source) return forward_error(source);
    auto source_type_name = string_member(object, "source_type");
    if (!source_type_name) return forward_error(source_type_name);
    auto source_type = sources::parse_source_type(*source_type_name);
    if (!source_type) return fail("unknown source type \"{}\"", *source_type_name);
    auto images = string_list_member(object, "images");
    if (!images) return forward_error(images);
    // Must be a non-negative whole number, but may lie beyond the end of `images`, as in a file
    // edited by hand.
    auto current_index =
        typed_member(object, "current_index", json::value_t::number_unsigned, "an unsigned 64-bit integer");
    if (!current_index) return forward_error(current_index);
    auto shuffled = typed_member(object, "shuffled", json::value_t::boolean, "a boolean");
    if (!shuffled) return forward_error(shuffled);
    auto mode_name = string_member(object, "mode");
    if (!mode_name) return forward_error(mode_name);
    auto mode = config::parse_scale_mode_exact(*mode_name);
    if (!mode) return fail("unknown mode \"{}\"", *mode_name);
    auto last_updated_text = string_member(object, "last_updated");
    if (!last_updated_text) return forward_error(last_updated_text);
    auto last_updated = util::parse_rfc3339(*last_updated_text);
    if (!last_updated) return forward_error(last_updated);

    return PlaylistState{
        std::move(*source),       *source_type, std::move(*images), (*current_index)->get<std::uint64_t>(),
        (*shuffled)->get<bool>(), *mode,        *last_updated};
}

// No file is a success with an empty optional, which lets a caller tell a first start from a file
// that is there but does not parse.
Result<std::optional<PlaylistState>> PlaylistState::load() {
    const fs::path path = state_path();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<PlaylistState>();
    auto text = util::read_file(path, fmt::format("Failed to read state file: {}", path.string()));
    if (!text) return forward_error(text);
    auto playlist = from_json(*text);
    if (!playlist) return forward_error(playlist, "Failed to parse state file");
    return std::optional<PlaylistState>(std::move(*playlist));
}

// Stamps the time before serialising so that the file carries it. The stamp stays in the object
// even when a later step fails.
Status PlaylistState::save() {
    last_updated = util::now();
    const fs::path path = state_path();
    std::error_code ec;
    // A directory that already exists is no error here.
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail_with_cause(fmt::format("Failed to create cache directory: {}", path.parent_path().string()),
                               errno_text(ec.value()));
    auto text = to_json();
    if (!text) return forward_error(text, "Failed to serialize state");
    // The daemon replies with the outermost message alone, so the reason
    // (a full disk, a read-only file system) is part of it.
    if (auto written = util::write_file_atomically(path, *text); !written)
        return fail("Failed to write state file: {}: {}", path.string(), root_cause(written.error()));
    return {};
}

// Replaces the whole object, unsaved steps included, but only after a successful load. A missing
// file or a failed read leaves it as it was.
Status PlaylistState::reload() {
    auto loaded = load();
    if (!loaded) return forward_error(loaded);
    if (*loaded) *this = std::move(**loaded);
    return {};
}

// Steps forward and wraps: with three images, index 1 goes to 2, and index 2 goes to 0. A shuffled
// list gets a new order at each wrap, so the image just shown may come up first again. A single
// image is returned every time.
std::string PlaylistState::next() {
    // Must come first: with no images, size() - 1 below would wrap to the largest value and the
    // access at the end would be out of bounds.
    if (images.empty()) return {};
    // Comparing before adding also covers an edited index at the top of the
    // 64-bit range, where adding one would wrap to 0 and skip the reshuffle.
    if (current_index >= images.size() - 1) {
        current_index = 0;
        if (shuffled) shuffle_images(images);
    } else {
        ++current_index;
    }
    return images[current_index];
}

// Steps back without ever reshuffling, so going back from index 0 lands on the last image of the
// present order, not on the one shown before the wrap. With three images, 0 and 7 both go to 2
// through the first branch, and 3 goes to 2 by the plain decrement.
std::string PlaylistState::prev() {
    if (images.empty()) return {};
    // An index past the end (only an edited file has one) counts as being
    // just past the last image, so stepping back lands on the last image.
    if (current_index == 0 || current_index > images.size()) {
        current_index = images.size() - 1;
    } else {
        --current_index;
    }
    return images[current_index];
}

// For a single image its own failure says enough and is returned unchanged; from two on, the count
// is added as context to the last failure.
Error none_could_be_shown(Error last_failure, std::size_t count) {
    if (count <= 1) return last_failure;
    return std::move(last_failure).context(fmt::format("None of the {} images of the playlist could be shown", count));
}

}  // namespace orvel::state
