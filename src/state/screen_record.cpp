/*
 * Turns the record of what the screen shows into JSON text and back, and carries that text to and
 * from its file. Saving serializes first and touches the file only afterwards, so a record that
 * cannot become JSON leaves the saved one as it was. Loading checks the version, then one field
 * after another into a fresh record, and stops at the first field that does not fit, so no caller
 * gets a half-filled record. Errors gain context on the way up: the picture or slideshow
 * concerned, then the file.
 */
#include "state/screen_record.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "state/state_file.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace orvel::state {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using util::string_member;
using util::typed_member;

// Read by later versions of this program: the names never change.
constexpr std::string_view kAppDirName = "orvel";
constexpr std::string_view kRecordFileName = "current.json";

// The order of these assignments is the order of the keys in the file: ordered_json keeps
// insertion order, where plain json would sort the keys by name.
ordered_json picture_json(const ScreenRecord::Picture& picture) {
    ordered_json object = ordered_json::object();
    object["source"] = picture.source;
    object["mode"] = config::to_string(picture.mode);
    object["animate"] = picture.animate;
    object["max_fps"] = picture.max_fps;
    object["span"] = picture.span;
    return object;
}

// The JSON parser tags a whole number without a minus sign as number_unsigned, so 60 has the type
// asked for here, while -1 and 60.0 carry other tags.
Result<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
    auto value = typed_member(object, key, json::value_t::number_unsigned, "an unsigned integer");
    if (!value) return forward_error(value);
    return (*value)->get<std::uint64_t>();
}

// `what` names the picture in every error, as "screen" or as monitor "DP-1", since the same keys
// occur once per picture and a bare key name would not tell which one is wrong.
Result<ScreenRecord::Picture> picture_from(const json& object, std::string_view what) {
    if (!object.is_object()) return fail("{} is not a JSON object", what);
    auto source = string_member(object, "source");
    if (!source) return forward_error(source, std::string(what));
    auto mode_name = string_member(object, "mode");
    if (!mode_name) return forward_error(mode_name, std::string(what));
    auto mode = config::parse_scale_mode_exact(*mode_name);
    if (!mode) return fail("{}: unknown mode \"{}\"", what, *mode_name);
    auto animate = typed_member(object, "animate", json::value_t::boolean, "a boolean");
    if (!animate) return forward_error(animate, std::string(what));
    auto max_fps = unsigned_member(object, "max_fps");
    if (!max_fps) return forward_error(max_fps, std::string(what));
    // Checked before the cast to 32 bits below, which would wrap silently: 4294967296 would become
    // 0, and 0 means no frame-rate cap.
    if (*max_fps > UINT32_MAX) return fail("{}: max_fps {} is too large", what, *max_fps);
    bool span = false;
    // Only a missing key falls back to false; a "span" that is there has to be a boolean like
    // "animate".
    if (object.contains("span")) {
        auto spanned = typed_member(object, "span", json::value_t::boolean, "a boolean");
        if (!spanned) return forward_error(spanned, std::string(what));
        span = (*spanned)->get<bool>();
    }
    return ScreenRecord::Picture{std::move(*source), *mode, (*animate)->get<bool>(),
                                 static_cast<std::uint32_t>(*max_fps), span};
}

}  // namespace

fs::path screen_record_path_in(const std::optional<fs::path>& cache_dir) {
    return cache_dir.value_or(fs::path("/tmp")) / kAppDirName / kRecordFileName;
}

fs::path ScreenRecord::path() { return screen_record_path_in(util::cache_dir()); }

Result<std::string> ScreenRecord::to_json() const {
    ordered_json document = ordered_json::object();
    document["version"] = kVersion;
    // An unset screen is written as null rather than left out, because from_json refuses a record
    // without the key. Both arms of the conditional need one type, hence the explicit ordered_json
    // around nullptr.
    document["screen"] = screen ? picture_json(*screen) : ordered_json(nullptr);
    // Starts as an object so that a record without monitors writes {}; a default-constructed value
    // would be written as null, which from_json does not accept here.
    ordered_json by_name = ordered_json::object();
    for (const auto& [name, picture] : monitors) by_name[name] = picture_json(picture);
    document["monitors"] = std::move(by_name);
    if (slideshow) {
        // Each inner pair starts with a string, which makes the library build an object from the
        // list rather than an array of arrays.
        document["slideshow"] =
            ordered_json{{"interval_secs", slideshow->interval_secs}, {"paused", slideshow->paused}};
    } else {
        document["slideshow"] = nullptr;
    }
    document["workspace"] = workspace;
    // The library reports text it cannot encode by throwing; the exception is turned into an
    // ordinary error here, so callers have one way of failing to handle.
    try {
        // Strict: a file name that is not UTF-8 cannot be written as JSON text.
        return document.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception& error) {
        return fail(util::without_library_tag(error.what()));
    }
}

Result<ScreenRecord> ScreenRecord::from_json(std::string_view text) {
    auto document = util::parse_json_strict(text);
    if (!document) return forward_error(document);
    if (!document->is_object()) return fail("the record is not a JSON object");
    const json& object = *document;

    // The version comes before all other fields, so that a file in another layout is reported as
    // such and not as one with some field missing or mistyped.
    auto version = unsigned_member(object, "version");
    if (!version) return forward_error(version);
    if (*version != kVersion) return fail("version {} is not known here (this program writes {})", *version, kVersion);

    ScreenRecord record;
    // Looked up by hand because three cases differ: no key is an error, null leaves `screen`
    // empty, and anything else must be a full picture.
    auto screen = object.find("screen");
    if (screen == object.end()) return fail("missing field \"screen\"");
    if (!screen->is_null()) {
        auto picture = picture_from(*screen, "screen");
        if (!picture) return forward_error(picture);
        record.screen = std::move(*picture);
    }
    auto monitors = typed_member(object, "monitors", json::value_t::object, "an object");
    if (!monitors) return forward_error(monitors);
    for (const auto& [name, entry] : (*monitors)->items()) {
        auto picture = picture_from(entry, fmt::format("monitor \"{}\"", name));
        if (!picture) return forward_error(picture);
        record.monitors.emplace(name, std::move(*picture));
    }
    // The same three cases as for "screen": a missing key is refused, while null means no
    // slideshow.
    auto slideshow = object.find("slideshow");
    if (slideshow == object.end()) return fail("missing field \"slideshow\"");
    if (!slideshow->is_null()) {
        if (!slideshow->is_object()) return fail("field \"slideshow\" is not an object");
        auto interval = unsigned_member(*slideshow, "interval_secs");
        if (!interval) return forward_error(interval, "slideshow");
        auto paused = typed_member(*slideshow, "paused", json::value_t::boolean, "a boolean");
        if (!paused) return forward_error(paused, "slideshow");
        record.slideshow = Slideshow{*interval, (*paused)->get<bool>()};
    }
    auto workspace = unsigned_member(object, "workspace");
    if (!workspace) return forward_error(workspace);
    record.workspace = *workspace;
    return record;
}

Result<std::optional<ScreenRecord>> ScreenRecord::load() {
    const fs::path file = path();
    auto text = read_state_file(file);
    if (!text) return forward_error(text);
    if (!*text) return std::optional<ScreenRecord>();
    auto record = from_json(**text);
    // Puts the file's name outermost. A cap that is too large on one output then reads, on one
    // line: Failed to parse /tmp/orvel/current.json: monitor "DP-1": max_fps 4294967296 is too
    // large.
    if (!record) return forward_error(record, fmt::format("Failed to parse {}", file.string()));
    return std::optional<ScreenRecord>(std::move(*record));
}

Status ScreenRecord::save() const {
    auto text = to_json();
    if (!text) return forward_error(text, "Failed to serialize the screen record");
    return write_state_file(path(), *text);
}

}  // namespace orvel::state
