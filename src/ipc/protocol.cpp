/*
 * Turns commands and responses into compact JSON text and back. A command's fields are described
 * by per-kind tables of names and member pointers: encoding walks the table through to_wire, while
 * decoding parses the text into a ParsedText, picks the kind by its "command" tag and walks the
 * same table through from_wire. Responses have one fixed shape, so they are written and read by
 * hand, though with the same parser. Decoding stops at the first fault and returns it as a failed
 * Result; members with unknown names are ignored. No state is kept between calls.
 */
#include "ipc/protocol.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace orvel::ipc {
namespace {

namespace cmd = commands;
using config::ScaleMode;
using nlohmann::json;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Field tables. Each kind lists its fields once, in wire order, and both
// directions of the codec walk that list, so encoder and decoder cannot
// drift apart.

enum class Presence { Required, Optional };

// One row of a kind's table. T picks the to_wire and from_wire overloads and the wording in
// expectation, so changing a member's type also changes its wire form and its fault text.
template <class Kind, class T>
struct Field {
    // Views a string literal from the tables below, so a row owns nothing and the tables can be
    // constexpr.
    std::string_view name;
    T Kind::*member;
    // Matters to decode_field alone: encode_kind writes each listed field either way, with null
    // for an empty std::optional.
    Presence presence;
};

template <class Kind, class T>
constexpr Field<Kind, T> required_field(std::string_view name, T Kind::*member) {
    return {name, member, Presence::Required};
}

// Absent means the member keeps its default: none for a std::optional, the
// struct's initialiser otherwise.
template <class Kind, class T>
constexpr Field<Kind, T> optional_field(std::string_view name, T Kind::*member) {
    return {name, member, Presence::Optional};
}

// The fallback for kinds without fields, such as Reload. A kind that has members needs its own
// overload: without one it still compiles, but its members are neither written nor read.
template <class Kind>
constexpr auto fields_of(std::type_identity<Kind>) {
    return std::tuple{};
}

// A request holding only the tag and "source" decodes to shuffle false, max_fps 60 and no mode.
// Encoding that value again writes all twelve fields after the tag, the unset ones as null.
constexpr auto fields_of(std::type_identity<cmd::Set>) {
    return std::tuple{required_field("source", &cmd::Set::source),
                      optional_field("mode", &cmd::Set::mode),
                      optional_field("monitor", &cmd::Set::monitor),
                      optional_field("interval_secs", &cmd::Set::interval_secs),
                      optional_field("shuffle", &cmd::Set::shuffle),
                      optional_field("animate", &cmd::Set::animate),
                      optional_field("max_fps", &cmd::Set::max_fps),
                      optional_field("transition", &cmd::Set::transition),
                      optional_field("transition_duration", &cmd::Set::transition_duration),
                      optional_field("transition_step_rate", &cmd::Set::transition_step_rate),
                      optional_field("span", &cmd::Set::span),
                      optional_field("recursive", &cmd::Set::recursive)};
}

constexpr auto fields_of(std::type_identity<cmd::SetWorkspace>) {
    return std::tuple{required_field("workspace", &cmd::SetWorkspace::workspace),
                      required_field("source", &cmd::SetWorkspace::source),
                      optional_field("mode", &cmd::SetWorkspace::mode)};
}

// With nothing required, {"command":"next"} is a complete request.
constexpr auto fields_of(std::type_identity<cmd::Next>) {
    return std::tuple{optional_field("monitor", &cmd::Next::monitor),
                      optional_field("transition", &cmd::Next::transition),
                      optional_field("transition_duration", &cmd::Next::transition_duration),
                      optional_field("transition_step_rate", &cmd::Next::transition_step_rate)};
}

constexpr auto fields_of(std::type_identity<cmd::Prev>) {
    return std::tuple{optional_field("monitor", &cmd::Prev::monitor),
                      optional_field("transition", &cmd::Prev::transition),
                      optional_field("transition_duration", &cmd::Prev::transition_duration),
                      optional_field("transition_step_rate", &cmd::Prev::transition_step_rate)};
}

constexpr auto fields_of(std::type_identity<cmd::Random>) {
    return std::tuple{optional_field("monitor", &cmd::Random::monitor)};
}

constexpr auto fields_of(std::type_identity<cmd::List>) {
    return std::tuple{required_field("source", &cmd::List::source)};
}

// The list must be present even when it is empty: [] is accepted, while leaving "events" out is a
// missing field.
constexpr auto fields_of(std::type_identity<cmd::Subscribe>) {
    return std::tuple{required_field("events", &cmd::Subscribe::events)};
}

constexpr auto fields_of(std::type_identity<cmd::Unsubscribe>) {
    return std::tuple{required_field("events", &cmd::Unsubscribe::events)};
}

// "source" is listed as optional because a row cannot express that its need depends on "clear";
// joint_fault checks that once both are read.
constexpr auto fields_of(std::type_identity<cmd::SetMonitor>) {
    return std::tuple{required_field("monitor", &cmd::SetMonitor::monitor),
                      optional_field("source", &cmd::SetMonitor::source),
                      optional_field("mode", &cmd::SetMonitor::mode),
                      optional_field("transition", &cmd::SetMonitor::transition),
                      optional_field("transition_duration", &cmd::SetMonitor::transition_duration),
                      optional_field("transition_step_rate", &cmd::SetMonitor::transition_step_rate),
                      optional_field("clear", &cmd::SetMonitor::clear),
                      optional_field("animate", &cmd::SetMonitor::animate),
                      optional_field("max_fps", &cmd::SetMonitor::max_fps)};
}

// Passes the kind as an empty type_identity, so overload resolution finds the table without
// building a Kind. The overloads must stay above this point: argument-dependent lookup searches
// the commands namespace, not this one.
template <class Kind>
constexpr auto kind_fields() {
    return fields_of(std::type_identity<Kind>{});
}

// ---------------------------------------------------------------------------
// Field values on the wire.

ordered_json to_wire(const std::string& text) { return text; }
ordered_json to_wire(bool flag) { return flag; }
ordered_json to_wire(std::uint64_t number) { return number; }
ordered_json to_wire(std::uint32_t number) { return number; }
ordered_json to_wire(ScaleMode mode) { return std::string(config::to_string(mode)); }
ordered_json to_wire(const std::vector<std::string>& texts) { return texts; }
ordered_json to_wire(const config::TransitionStyle& style) { return config::to_string(style); }
ordered_json to_wire(const config::Duration& duration) { return config::format_duration(duration); }
// Travels as a bare number, unlike the style and the duration, which travel as text.
ordered_json to_wire(const config::StepRate& rate) { return rate.per_second; }

// Must stay below the overloads for plain types. For an inner bool or std::string, the call inside
// finds only what is declared before this template.
template <class T>
ordered_json to_wire(const std::optional<T>& value) {
    return value ? to_wire(*value) : ordered_json(nullptr);
}

// Each from_wire tests the JSON type first and returns false on a mismatch. Calling get on the
// wrong type would throw, and decode_kind catches nothing. There is no coercion: 5 is not read as
// "5", nor 1 as true.
bool from_wire(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool from_wire(const json& value, bool& out) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
}

// Any JSON integer that fits; fractions, negatives and bigger numbers (which
// the reader turns into floating point) do not.
template <class Unsigned>
bool unsigned_from_wire(const json& value, Unsigned& out) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Compared at 64 bits before narrowing, so 4294967296 is refused for a 32-bit member
        // instead of wrapping to 0.
        if (number > std::numeric_limits<Unsigned>::max()) return false;
        out = static_cast<Unsigned>(number);
        return true;
    }
    // "-0" is still the integer zero.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        out = 0;
        return true;
    }
    return false;
}

bool from_wire(const json& value, std::uint64_t& out) { return unsigned_from_wire(value, out); }
bool from_wire(const json& value, std::uint32_t& out) { return unsigned_from_wire(value, out); }

bool from_wire(const json& value, ScaleMode& out) {
    if (!value.is_string()) return false;
    auto mode = config::parse_scale_mode_exact(value.get_ref<const std::string&>());
    if (!mode) return false;
    out = *mode;
    return true;
}

bool from_wire(const json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    // Collected aside and moved over at the end, so one element that is not a string leaves the
    // output untouched.
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) return false;
        texts.push_back(element.get<std::string>());
    }
    out = std::move(texts);
    return true;
}

bool from_wire(const json& value, config::TransitionStyle& out) {
    if (!value.is_string()) return false;
    auto style = config::parse_transition_style(value.get_ref<const std::string&>());
    if (!style) return false;
    out = *style;
    return true;
}

// Only a transition's length travels as a duration: its bound is checked here.
bool from_wire(const json& value, config::Duration& out) {
    if (!value.is_string()) return false;
    auto duration = config::parse_duration(value.get_ref<const std::string&>());
    // The bound itself is accepted. Text that does not parse is refused first, which also keeps
    // the dereference valid.
    if (!duration || *duration > config::kMaxTransitionDuration) return false;
    out = *duration;
    return true;
}

bool from_wire(const json& value, config::StepRate& out) {
    std::uint32_t rate = 0;
    // Zero is refused although it fits the integer type; the upper bound itself is accepted. The
    // comparisons run only after the number has been read.
    if (!unsigned_from_wire(value, rate) || rate == 0 || rate > config::kMaxTransitionStepRate) return false;
    out = config::StepRate{rate};
    return true;
}

// Null clears the optional and anything else must satisfy the inner type's rules. Like its to_wire
// counterpart, this has to follow the overloads for plain types.
template <class T>
bool from_wire(const json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!from_wire(value, inner)) return false;
    out = std::move(inner);
    return true;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Words what from_wire accepts for T, for use in fault messages; std::optional<bool> gives "a
// boolean or null". The limits and mode names are literal text here, so a change to what from_wire
// accepts has to be repeated by hand. A type without a branch stops the build at the
// static_assert.
template <class T>
std::string expectation() {
    if constexpr (IsOptional<T>::value) {
        return expectation<typename T::value_type>() + " or null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "an unsigned 64-bit integer";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "an unsigned 32-bit integer";
    } else if constexpr (std::is_same_v<T, ScaleMode>) {
        return "one of \"fill\", \"fit\", \"stretch\", \"center\", \"tile\"";
    } else if constexpr (std::is_same_v<T, config::TransitionStyle>) {
        return "a transition (none, fade, wipe[:left|right|up|down], grow[:X,Y])";
    } else if constexpr (std::is_same_v<T, config::Duration>) {
        return "a duration of at most 10s";
    } else if constexpr (std::is_same_v<T, config::StepRate>) {
        return "a step rate from 1 to 240";
    } else {
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        return "an array of strings";
    }
}

// Short enough for a log line even when a peer sends something huge.
std::string describe(const json& value) {
    constexpr std::size_t kShownBytes = 64;
    if (value.is_number() || value.is_boolean() || value.is_null()) return value.dump();
    // The size is that of the raw text, before dump adds quotes and escapes. A string of 64 bytes
    // is shown; one of 65 becomes "a string".
    if (value.is_string() && value.get_ref<const std::string&>().size() <= kShownBytes) return value.dump();
    return std::string("a ") + value.type_name();
}

// ---------------------------------------------------------------------------
// Reading the JSON text.

// nlohmann keeps the last of two members with one name; the protocol refuses
// a field named twice, so the reader records every name seen again among the
// members of the outermost object.
struct ParsedText {
    json value;
    // One entry for each repeat, so a name met three times is listed twice. Names that are not
    // fields are recorded too, but cause no fault because is_repeated is asked only about known
    // ones.
    std::vector<std::string> repeated_keys;
};

// "[json.exception.parse_error.101] parse error at ..." reads better without
// the library's bracketed identifier.
std::string json_fault_text(const json::exception& fault) {
    std::string_view text = fault.what();
    if (text.starts_with('[')) {
        // Skips both characters of "] ", leaving "parse error at ...". Without that separator the
        // text is kept whole.
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

Result<ParsedText> parse_text(std::string_view text) {
    // The library takes a NUL byte for the end of the input and would accept
    // whatever follows it; JSON has no place for a raw NUL anywhere.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        // Positions are reported from 1, so a NUL at index 0 is byte 1.
        return fail("syntax error at byte {}: NUL byte in JSON text", nul + 1);
    }
    ParsedText parsed;
    std::set<std::string, std::less<>> seen;
    // Depth 1 is the outermost object's own members; nested objects may
    // repeat names freely, as they are not fields of the request.
    auto note_repeats = [&](int depth, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = value.get_ref<const std::string&>();
            // In {"a":1,"b":2,"a":3} the second "a" fails to insert and is recorded.
            if (!seen.insert(key).second) parsed.repeated_keys.push_back(key);
        }
        // Returning false would make the library drop the value from the result.
        return true;
    };
    // Catches the library's base exception, since syntax errors are not the only kind: a number
    // beyond a double's range, such as 1e999, raises out_of_range. Text left after the first JSON
    // value is a fault too, unless it is whitespace.
    try {
        parsed.value = json::parse(text.begin(), text.end(), note_repeats);
    } catch (const json::exception& fault) {
        return fail(json_fault_text(fault));
    }
    return parsed;
}

bool is_repeated(const ParsedText& parsed, std::string_view name) {
    return std::ranges::find(parsed.repeated_keys, name) != parsed.repeated_keys.end();
}

// ---------------------------------------------------------------------------
// Commands.

template <class Kind>
ordered_json encode_kind(const Kind& kind) {
    // An ordered_json keeps insertion order, so the tag comes first and the fields follow in table
    // order; a plain json would sort them by name.
    ordered_json object = ordered_json::object();
    object["command"] = std::string(Kind::kTag);
    std::apply([&](const auto&... field) { ((object[std::string(field.name)] = to_wire(kind.*field.member)), ...); },
               kind_fields<Kind>());
    return object;
}

// Empty when the field was read (or may stay absent), else the fault.
template <class Kind, class T>
std::optional<std::string> decode_field(const ParsedText& parsed, Kind& kind, const Field<Kind, T>& field) {
    // Asked before the lookup, because the parsed object holds just the last of the repeated
    // values and looks normal.
    if (is_repeated(parsed, field.name)) return fmt::format("duplicate field `{}`", field.name);
    auto member = parsed.value.find(std::string(field.name));
    if (member == parsed.value.end()) {
        if (field.presence == Presence::Required) return fmt::format("missing field `{}`", field.name);
        return std::nullopt;
    }
    // A null is a value, not an absence. "mode":null clears the optional, but "shuffle":null is a
    // fault, whereas leaving "shuffle" out keeps false.
    if (!from_wire(*member, kind.*field.member)) {
        return fmt::format("invalid value for field `{}`: expected {}, found {}", field.name, expectation<T>(),
                           describe(*member));
    }
    return std::nullopt;
}

// Faults of fields that depend on each other, once each field is read.
template <class Kind>
std::optional<std::string> joint_fault(const ParsedText&, const Kind&) {
    return std::nullopt;
}

// Chosen over the template above for SetMonitor. It looks for the key in the JSON rather than
// testing for an empty string, so "source":"" passes here.
std::optional<std::string> joint_fault(const ParsedText& parsed, const cmd::SetMonitor& kind) {
    if (!kind.clear && !parsed.value.contains("source")) return "missing field `source`";
    return std::nullopt;
}

template <class Kind>
Result<Command> decode_kind(const ParsedText& parsed) {
    // Starts from the struct's own initialisers, which absent optional fields keep: max_fps stays
    // 60 if the request does not name it.
    Kind kind;
    std::optional<std::string> fault;
    // Stops at the first fault.
    std::apply([&](const auto&... field) { (void)((fault = decode_field(parsed, kind, field)) || ...); },
               kind_fields<Kind>());
    // Runs only when each field was read without fault, as it relies on members such as clear
    // already holding the request's values.
    if (!fault) fault = joint_fault(parsed, kind);
    if (fault) return fail(std::move(*fault));
    return Command(std::move(kind));
}

template <std::size_t... Index>
Result<Command> decode_tagged(std::string_view tag, const ParsedText& parsed, std::index_sequence<Index...>) {
    // Stays empty until a tag matches, which tells an unknown command from a known one whose
    // fields failed to decode. The fold below stops at the first match, so just that kind is
    // decoded.
    std::optional<Result<Command>> decoded;
    (void)((tag == std::variant_alternative_t<Index, Command>::kTag
                ? (decoded.emplace(decode_kind<std::variant_alternative_t<Index, Command>>(parsed)), true)
                : false) ||
           ...);
    // Going through describe quotes a short tag and keeps a very long one out of the message.
    if (!decoded) return fail("unknown command `{}`", describe(json(tag)));
    return std::move(*decoded);
}

}  // namespace

std::string_view command_tag(const Command& command) {
    // The view refers to the kind's static constant, so it stays valid after the command is gone.
    return std::visit([](const auto& kind) { return std::remove_cvref_t<decltype(kind)>::kTag; }, command);
}

Result<std::string> encode_command(const Command& command) {
    ordered_json object = std::visit([](const auto& kind) { return encode_kind(kind); }, command);
    try {
        // With its default error handler dump throws on invalid UTF-8, and that is where bad text
        // is noticed; to_wire copies strings unchecked.
        return object.dump();
    } catch (const ordered_json::exception& fault) {
        return fail_with_cause("Command contains text that is not valid UTF-8", json_fault_text(fault));
    }
}

Result<Command> decode_command(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return forward_error(parsed);
    const json& value = parsed->value;
    // Needed before the lookups: find gives end() on an array or a number, which would then be
    // reported as a missing field.
    if (!value.is_object()) return fail("expected a JSON object, found {}", describe(value));
    // Has to be asked here, as "command" is in none of the field tables and decode_field never
    // sees it.
    if (is_repeated(*parsed, "command")) return fail("duplicate field `command`");
    auto tag = value.find("command");
    if (tag == value.end()) return fail("missing field `command`");
    if (!tag->is_string()) {
        return fail("invalid value for field `command`: expected a string, found {}", describe(*tag));
    }
    // The index sequence covers each alternative of Command, so a kind added to the variant is
    // recognised by its kTag without a change here.
    return decode_tagged(tag->get_ref<const std::string&>(), *parsed,
                         std::make_index_sequence<std::variant_size_v<Command>>{});
}

// ---------------------------------------------------------------------------
// Responses.

std::string encode_response(const Response& response) {
    constexpr auto kLenient = json::error_handler_t::replace;
    std::string text;
    text.reserve(128);
    // Put together by hand to fix the order success, data, error, causes; a json object would sort
    // the keys and put causes first.
    text += response.success ? R"({"success":true)" : R"({"success":false)";
    if (response.data) {
        text += R"(,"data":)";
        text += response.data->dump(-1, ' ', false, kLenient);
    }
    if (response.error) {
        text += R"(,"error":)";
        text += json(*response.error).dump(-1, ' ', false, kLenient);
    }
    if (!response.causes.empty()) {
        text += R"(,"causes":)";
        text += json(response.causes).dump(-1, ' ', false, kLenient);
    }
    text += '}';
    return text;
}

Result<Response> decode_response(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return forward_error(parsed);
    const json& value = parsed->value;
    if (!value.is_object()) return fail("expected a JSON object, found {}", describe(value));
    // The reader kept only the last value of a repeated name, so repeats are refused before any
    // member is read.
    for (std::string_view name : {"success", "data", "error", "causes"})
        if (is_repeated(*parsed, name)) return fail("duplicate field `{}`", name);

    Response response;
    auto success = value.find("success");
    if (success == value.end()) return fail("missing field `success`");
    if (!success->is_boolean()) {
        return fail("invalid value for field `success`: expected a boolean, found {}", describe(*success));
    }
    response.success = success->get<bool>();

    // Null counts as absent. A response made by ok_with(nullptr) is written with "data":null and
    // comes back without data.
    if (auto data = value.find("data"); data != value.end() && !data->is_null()) response.data = *data;

    if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_string()) {
            return fail("invalid value for field `error`: expected a string or null, found {}", describe(*error));
        }
        response.error = error->get<std::string>();
    }
    if (auto causes = value.find("causes"); causes != value.end() && !causes->is_null()) {
        // Each element is checked before the conversion below, which would throw on one that is
        // not a string. An empty array passes and gives the same result as no causes.
        const auto is_text = [](const json& cause) { return cause.is_string(); };
        if (!causes->is_array() || !std::ranges::all_of(*causes, is_text))
            return fail("invalid value for field `causes`: expected an array of strings or null, found {}",
                        describe(*causes));
        response.causes = causes->get<std::vector<std::string>>();
    }
    return response;
}

}  // namespace orvel::ipc
