/*
 * Wraps the JSON library so that parse exceptions and repeated keys become plain error results.
 * Callers parse a document once, then fetch members through the typed lookups, which point into
 * that document or copy a string out of it.
 */
#include "util/json.hpp"

#include <optional>
#include <set>
#include <vector>

namespace orvel::util {

std::string without_library_tag(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
        auto end = message.find("] ");
        if (end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    using json = nlohmann::json;
    // One key set per object still open, innermost last: in {"a":{"a":1},"a":2} the inner "a" goes
    // into its own set, and the second outer "a" is the duplicate.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end: open_objects.pop_back(); break;
            case json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), watch);
        // Tested once parsing has succeeded, so malformed text is reported as such even when a key
        // was repeated earlier.
        if (duplicate) return fail("duplicate key \"{}\"", *duplicate);
        return value;
    } catch (const json::exception& error) {
        return fail(without_library_tag(error.what()));
    }
}

Result<const nlohmann::json*> typed_member(const nlohmann::json& object, std::string_view key,
                                           nlohmann::json::value_t type, std::string_view type_name) {
    auto found = object.find(key);
    if (found == object.end()) return fail("missing field \"{}\"", key);
    if (found->type() != type) return fail("field \"{}\" is not {}", key, type_name);
    // Points into `object`, so the result must not outlive it.
    return &*found;
}

Result<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    auto value = typed_member(object, key, nlohmann::json::value_t::string, "a string");
    if (!value) return forward_error(value);
    return (*value)->get<std::string>();
}

}  // namespace orvel::util
