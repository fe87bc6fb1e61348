/*
 * Reads configuration text into a Config and explains a failure by showing the line with a caret
 * under the place. The text is first made ASCII by TomlText, then parsed by toml++, and the
 * Decoder walks the resulting tables into the records; positions found on that way are moved back
 * to the original text before they are shown. The Decoder notes each key it asks a table for, so
 * the search for unknown keys has to come after a decoding that succeeded, and what it finds are
 * warnings, not errors. Loading from a path adds the limits on the file and logs those warnings.
 */
#include "config/types.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <map>
#include <string>

#include <sys/stat.h>

#include <toml++/toml.h>

#include "config/toml_text.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace orvel::config {
namespace {

constexpr log::Target kLog{"orvel::config"};

// ---- Reading the file ------------------------------------------------------

// Far beyond any real configuration; it stops a huge file from eating all
// memory before the parser ever sees a byte.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// The whole file as UTF-8 text. A system error is its own wording under
// `context`; a path that names a named pipe or a device is refused before it
// is read, so neither daemon start nor a reload can wait on one.
Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context) {
    auto file = util::open_regular_file(path, context);
    if (!file) return forward_error(file);
    std::string text;
    // One byte more than the limit is asked for, so that a file of exactly 16777216 bytes passes
    // while a longer one shows itself by the extra byte, without being read to its end.
    if (auto read = util::read_to_end(file->get(), text, kMaxConfigBytes + 1); !read)
        return std::unexpected(util::in_context(std::move(read.error()), context));
    if (text.size() > kMaxConfigBytes)
        return fail_with_cause(std::string(context),
                               fmt::format("file is larger than {} MiB", kMaxConfigBytes / (1024 * 1024)));
    // TomlText::prepare refuses such text as well, but with a line and a column. Checked here, it
    // counts as a failure to read the file and is reported under the caller's context.
    if (!util::is_valid_utf8(text)) return fail_with_cause(std::string(context), "stream did not contain valid UTF-8");
    return text;
}

// ---- Reporting a position ---------------------------------------------------

struct Issue {
    // Counts from 1. For a problem found by the reader or the Decoder this is a place in the ASCII
    // text until in_original has moved it; one from TomlText::prepare is in the original text from
    // the start.
    toml::source_position where;
    std::string reason;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Returns a view into `text`, without its line ending. Numbers count from 1, and one past the last
// line gives an empty view: of "a\nb", 2 is "b" and 3 is empty.
std::string_view line_at(std::string_view text, std::size_t number) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    for (std::size_t current = 1; current < number; ++current) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
    text = text.substr(0, text.find('\n'));
    // In a file with CRLF endings the '\r' would otherwise stay on the line, and printable_line
    // would show it as a stray '?'.
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, so counting all other bytes
// counts characters: `é` is two bytes, of which one counts.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The line as shown: control characters would act on the terminal, so they
// become '?', which keeps each one a single column wide.
std::string printable_line(std::string_view line) {
    std::string shown(line);
    for (char& c : shown) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) c = '?';
    }
    return shown;
}

// Blanks that put a caret under `column` (counted in characters, as the TOML
// reader counts them); tabs are copied so the caret lines up whatever the
// terminal's tab width.
std::string caret_indent(std::string_view line, std::size_t column) {
    std::string indent;
    std::size_t characters = 0;
    // Stops after column - 1 characters. For "\tab" and column 3 it copies the tab, adds one blank
    // for the a, and the caret lands under the b. The test adds to `characters` instead of
    // subtracting from `column`, so a column of 0 cannot wrap around.
    for (std::size_t i = 0; i < line.size() && characters + 1 < column; ++i) {
        if (is_continuation_byte(line[i])) continue;
        indent += line[i] == '\t' ? '\t' : ' ';
        ++characters;
    }
    // A position may lie past the end of the line, as when a value is missing there. For a line of
    // 3 characters and column 6 the loop gives 3 blanks and this adds the other 2.
    if (characters + 1 < column) indent.append(column - 1 - characters, ' ');
    return indent;
}

std::string render_issue(std::string_view text, const Issue& issue) {
    // A node without a source position has line and column 0; both are raised to 1, so that the
    // report still names a line that exists.
    std::size_t line = std::max<std::size_t>(issue.where.line, 1);
    std::size_t column = std::max<std::size_t>(issue.where.column, 1);
    std::string_view line_text = line_at(text, line);
    std::string number = std::to_string(line);
    std::string gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line, column, gutter,
                       number, printable_line(line_text), gutter, caret_indent(line_text, column), issue.reason);
}

// ---- Mapping TOML onto the records ------------------------------------------

std::string_view describe_type(toml::node_type type) {
    switch (type) {
        case toml::node_type::none: return "nothing";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
    }
    return "an unknown value";
}

std::string valid_mode_names() {
    std::string names;
    // Built from the list of all modes, so a mode added there appears in the error message without
    // a change here.
    for (ScaleMode mode : kAllScaleModes) {
        if (!names.empty()) names += ", ";
        names += to_string(mode);
    }
    return names;
}

// The number of single-character edits between two keys.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // One row of the usual table is enough. After round i, row[j] is the distance between the
    // first i bytes of `a` and the first j bytes of `b`. Swapped neighbours cost two edits: `moed`
    // is 2 away from `mode`.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, because the next column needs it as
            // its diagonal, the distance with one byte less on both sides.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known key a typo most likely meant: at most two edits away, and
// fewer than the key is long.
std::optional<std::string_view> nearest_key(std::string_view key, const std::vector<std::string_view>& known) {
    std::optional<std::string_view> best;
    // An exclusive bound that shrinks with each better match. A two-letter key starts at 2 and so
    // allows one edit; with 3 it would match every other two-letter key. On a tie the candidate
    // asked for first stays.
    std::size_t best_distance = std::min<std::size_t>(3, key.size());
    for (std::string_view candidate : known) {
        const std::size_t distance = edit_distance(key, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

// Walks the parsed document and fills the records. Only the first problem is
// kept: once something failed, every later step does nothing, so the caller
// checks once at the end and never sees a half-filled record.
class Decoder {
public:
    const std::optional<Issue>& issue() const { return issue_; }

    // Overwrites `out` when the key is present; keeps the default otherwise.
    template <class T>
    void optional(const toml::table& table, std::string_view key, T& out) {
        // After a failure keys are no longer noted in asked_ either, so unknown_keys would report
        // known keys as unknown; it is meant for a Decoder whose issue() is empty.
        if (issue_) return;
        if (const toml::node* node = ask(table, key)) decode(*node, key, out);
    }

    template <class T>
    void optional(const toml::table& table, std::string_view key, std::optional<T>& out) {
        if (issue_) return;
        const toml::node* node = ask(table, key);
        if (node == nullptr) return;
        // Decoded into a value of its own, which starts from T's defaults, so that `out` is set
        // only when the whole value was good. Decoding straight into `out` would leave it holding
        // a value after a failure.
        T value{};
        decode(*node, key, value);
        if (!issue_) out = std::move(value);
    }

    template <class T>
    void required(const toml::table& table, std::string_view key, T& out) {
        if (issue_) return;
        const toml::node* node = ask(table, key);
        // A missing key has no position, so the report points at the table that should have held
        // it.
        if (node == nullptr) return report(table, fmt::format("missing required key `{}`", key));
        decode(*node, key, out);
    }

    void decode(const toml::node& node, std::string_view key, bool& out) {
        const auto* value = node.as_boolean();
        if (value == nullptr) return wrong_type(node, key, "a boolean");
        out = value->get();
    }

    void decode(const toml::node& node, std::string_view key, std::string& out) {
        const auto* value = node.as_string();
        if (value == nullptr) return wrong_type(node, key, "a string");
        out = value->get();
    }

    void decode(const toml::node& node, std::string_view key, std::uint32_t& out) { decode_unsigned(node, key, out); }
    void decode(const toml::node& node, std::string_view key, std::uint64_t& out) { decode_unsigned(node, key, out); }

    void decode(const toml::node& node, std::string_view key, ScaleMode& out) {
        std::string name;
        decode(node, key, name);
        // A value that is not a string has been reported by then and left `name` empty, so there
        // is nothing to look up. The other decoders that start from a string follow the same
        // pattern.
        if (issue_) return;
        if (auto mode = parse_scale_mode_exact(name)) {
            out = *mode;
            return;
        }
        report(node,
               fmt::format("unknown scale mode `{}` for `{}`, expected one of: {}", name, key, valid_mode_names()));
    }

    void decode(const toml::node& node, std::string_view key, TransitionStyle& out) {
        std::string text;
        decode(node, key, text);
        if (issue_) return;
        auto style = parse_transition_style(text);
        if (!style) return report(node, fmt::format("invalid `{}`: {}", key, style.error().message()));
        out = *style;
    }

    void decode(const toml::node& node, std::string_view key, Transition& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "kind", out.style);
        optional(*table, "duration", out.duration);
        optional(*table, "step_rate", out.step_rate);
        // Without this, values that were not all decoded would go on to the bounds check.
        if (issue_) return;
        // The bounds are checked key by key, so the report points at the
        // value that is out of them.
        for (std::string_view bounded : {"duration", "step_rate"}) {
            const toml::node* value = table->get(bounded);
            // The key is optional, and without it there is no value in the file to point at.
            if (value == nullptr) continue;
            // The defaults, 300 ms and 60 steps, are within bounds, so with one value replaced the
            // check can fail for that value alone. With a duration of 20 s and a step rate of 0,
            // the first round reports the duration at its own position; checking `out` as a whole
            // could blame the duration while looking at another key.
            Transition alone;
            if (bounded == "duration")
                alone.duration = out.duration;
            else
                alone.step_rate = out.step_rate;
            if (auto checked = check_transition(alone); !checked)
                return report(*value, fmt::format("invalid `{}`: {}", bounded, checked.error().message()));
        }
    }

    // Durations are text only: a bare number would leave its unit a guess.
    void decode(const toml::node& node, std::string_view key, Duration& out) {
        std::string text;
        decode(node, key, text);
        if (issue_) return;
        auto duration = parse_duration(text);
        if (!duration)
            return report(node, fmt::format("invalid duration for `{}`: {}", key, duration.error().message()));
        out = *duration;
    }

    void decode(const toml::node& node, std::string_view key, GeneralConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "mode", out.mode);
        optional(*table, "restore", out.restore);
        optional(*table, "exif_orientation", out.exif_orientation);
        optional(*table, "span", out.span);
        optional(*table, "backend", out.backend);
    }

    void decode(const toml::node& node, std::string_view key, DisplayServer& out) {
        std::string name;
        decode(node, key, name);
        if (issue_) return;
        auto server = parse_display_server(name);
        if (!server) return report(node, fmt::format("invalid `{}`: {}", key, server.error().message()));
        out = *server;
    }

    void decode(const toml::node& node, std::string_view key, AnimationConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "enabled", out.enabled);
        optional(*table, "max_fps", out.max_fps);
        optional(*table, "pause_on_idle", out.pause_on_idle);
        optional(*table, "compact_frames", out.compact_frames);
        optional(*table, "frame_memory_mb", out.frame_memory_mb);
    }

    void decode(const toml::node& node, std::string_view key, HardwareDecoding& out) {
        std::string name;
        decode(node, key, name);
        if (issue_) return;
        if (name == "auto")
            out = HardwareDecoding::Auto;
        else if (name == "none")
            out = HardwareDecoding::None;
        else
            report(node, fmt::format(R"(invalid `{}`: "{}" (expected "auto" or "none"))", key, name));
    }

    void decode(const toml::node& node, std::string_view key, VideoConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "hwdec", out.hwdec);
    }

    void decode(const toml::node& node, std::string_view key, CacheConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "directory", out.directory);
        optional(*table, "max_size_mb", out.max_size_mb);
        optional(*table, "max_age_days", out.max_age_days);
        optional(*table, "screen_memory_mb", out.screen_memory_mb);
    }

    void decode(const toml::node& node, std::string_view key, SlideshowConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "enabled", out.enabled);
        optional(*table, "interval", out.interval);
        optional(*table, "shuffle", out.shuffle);
    }

    void decode(const toml::node& node, std::string_view key, DefaultConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "source", out.source);
        optional(*table, "mode", out.mode);
        optional(*table, "slideshow", out.slideshow);
    }

    // An argument list: never a string, which would leave how it splits
    // into arguments a guess.
    void decode(const toml::node& node, std::string_view key, std::vector<std::string>& out) {
        // This overload is chosen over the template for vectors, which expects tables. An array
        // may mix types in TOML, so each element is tested before as_string() is dereferenced
        // below. An empty array passes and gives an empty list.
        const toml::array* array = node.as_array();
        if (array == nullptr ||
            !std::ranges::all_of(*array, [](const toml::node& element) { return element.is_string(); }))
            return wrong_type(node, key, "an array of strings");
        std::vector<std::string> strings;
        for (const toml::node& element : *array) strings.push_back(element.as_string()->get());
        out = std::move(strings);
    }

    void decode(const toml::node& node, std::string_view key, HooksConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "on_change", out.on_change);
        optional(*table, "timeout", out.timeout);
        // The timeout is looked up again for its position. Dereferencing the result relies on the
        // default timeout not being zero: then a zero can only come from the file, and the key is
        // there.
        if (!issue_ && out.timeout.to_chrono() == std::chrono::nanoseconds::zero())
            report(*table->get("timeout"), "invalid `timeout`: a hook needs some time to run");
    }

    void decode(const toml::node& node, std::string_view key, WorkspaceConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        optional(*table, "id", out.id);
        optional(*table, "name", out.name);
        required(*table, "source", out.source);
        optional(*table, "mode", out.mode);
        // Either key is enough, and having both is accepted too. Neither can be marked as required
        // by itself, so the rule is checked once both have been read.
        if (!issue_ && !out.id && !out.name) report(*table, "missing required key `id` or `name`");
    }

    void decode(const toml::node& node, std::string_view key, MonitorConfig& out) {
        const toml::table* table = expect_table(node, key);
        if (table == nullptr) return;
        required(*table, "name", out.name);
        required(*table, "source", out.source);
        optional(*table, "mode", out.mode);
        optional(*table, "slideshow", out.slideshow);
    }

    template <class T>
    void decode(const toml::node& node, std::string_view key, std::vector<T>& out) {
        const toml::array* array = node.as_array();
        if (array == nullptr) return wrong_type(node, key, "an array of tables");
        // Entries are gathered aside and moved over at the end, so a bad one leaves `out` as it
        // was.
        std::vector<T> entries;
        entries.reserve(array->size());
        for (const toml::node& element : *array) {
            // Elements are decoded under the array's own key, so `monitors = [1]` is reported as
            // `monitors` expecting a table and finding an integer.
            decode(element, key, entries.emplace_back());
            if (issue_) return;
        }
        out = std::move(entries);
    }

    // Since only the first problem is kept, the order here decides which one the user sees: a
    // wrong value in `general` is reported before one in `hooks`, wherever they stand in the file.
    // A new section has to be asked for here, or it is reported as unknown.
    void decode_root(const toml::table& root, Config& out) {
        optional(root, "general", out.general);
        optional(root, "animation", out.animation);
        optional(root, "video", out.video);
        optional(root, "cache", out.cache);
        optional(root, "default", out.default_);
        optional(root, "workspaces", out.workspaces);
        optional(root, "monitors", out.monitors);
        optional(root, "transition", out.transition);
        optional(root, "hooks", out.hooks);
    }

    // The keys of the document that no part of the schema asked for, each
    // with its line and, when one is close, the key that was probably meant.
    // Tables the schema does not know are named once, not key by key.
    std::vector<std::string> unknown_keys(const toml::table& root) const {
        std::vector<std::pair<std::size_t, std::string>> found;
        collect_unknown(root, "", found);
        // A toml++ table iterates by key, not in the order of the file, so the lines are needed to
        // restore that order. Being stable, the sort leaves keys of the same line as they were
        // found.
        std::ranges::stable_sort(found, {}, &std::pair<std::size_t, std::string>::first);
        std::vector<std::string> in_file_order;
        for (auto& [line, text] : found) in_file_order.push_back(std::move(text));
        return in_file_order;
    }

private:
    const toml::node* ask(const toml::table& table, std::string_view key) {
        // Noted even when the table lacks the key, so that nearest_key can suggest it for a
        // misspelt one. Only the view is stored: keys must outlive the Decoder, as the string
        // literals passed here do.
        asked_[&table].push_back(key);
        return table.get(key);
    }

    void collect_unknown(const toml::table& table, const std::string& path,
                         std::vector<std::pair<std::size_t, std::string>>& found) const {
        const auto asked = asked_.find(&table);
        // A table that was never asked for anything has no known keys to compare with, so its
        // content goes unreported.
        if (asked == asked_.end()) return;
        for (const auto& [key, node] : table) {
            const std::string name = path.empty() ? std::string(key.str()) : path + "." + std::string(key.str());
            // An unknown key ends the descent: what lies below it is not visited. Known keys go on
            // to the tables they hold, directly or as entries of an array.
            if (std::ranges::find(asked->second, key.str()) == asked->second.end()) {
                found.emplace_back(node.source().begin.line, describe_unknown(node, path, key.str(), asked->second));
                continue;
            }
            if (const toml::table* child = node.as_table()) collect_unknown(*child, name, found);
            // Entries share the array's path without an index, so a wrong key in the second
            // monitor is reported in [monitors], and its line tells which entry is meant.
            if (const toml::array* entries = node.as_array())
                for (const toml::node& entry : *entries)
                    if (const toml::table* child = entry.as_table()) collect_unknown(*child, name, found);
        }
    }

    static std::string describe_unknown(const toml::node& node, const std::string& path, std::string_view key,
                                        const std::vector<std::string_view>& known) {
        // An inline table counts as a table too, so `foo = { a = 1 }` is named as [foo].
        const bool table = node.is_table() || node.is_array_of_tables();
        const std::string name = path.empty() ? std::string(key) : path + "." + std::string(key);
        std::string text =
            table ? fmt::format("Unknown table [{}]", name)
                  : fmt::format("Unknown key `{}` in {}", key, path.empty() ? "the top level" : "[" + path + "]");
        text += fmt::format(" at line {}", node.source().begin.line);
        // For `genral` at the top level, one edit from `general`, a table gets "(did you mean
        // [general]?)". Inside another table the suggestion carries the path as well, since a
        // header needs the full name.
        if (auto near = nearest_key(key, known))
            text += table ? fmt::format(" (did you mean [{}]?)",
                                        path.empty() ? std::string(*near) : path + "." + std::string(*near))
                          : fmt::format(" (did you mean `{}`?)", *near);
        return text + "; it is ignored";
    }

    template <class T>
    void decode_unsigned(const toml::node& node, std::string_view key, T& out) {
        const auto* value = node.as_integer();
        if (value == nullptr) return wrong_type(node, key, "an unsigned integer");
        std::int64_t number = value->get();
        // The sign is tested first because the cast would turn -1 into the largest 64-bit value,
        // which is not above the limit of a std::uint64_t and would pass. TOML integers are
        // signed, so 9223372036854775807 is the most that any key can be given.
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
            return report(node, fmt::format("integer {} out of range for `{}`, expected 0 to {}", number, key,
                                            std::numeric_limits<T>::max()));
        }
        out = static_cast<T>(number);
    }

    // Returns null after reporting the wrong type, so callers only have to return.
    const toml::table* expect_table(const toml::node& node, std::string_view key) {
        const toml::table* table = node.as_table();
        if (table == nullptr) wrong_type(node, key, "a table");
        return table;
    }

    void wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
        report(node,
               fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, describe_type(node.type())));
    }

    void report(const toml::node& node, std::string reason) {
        if (!issue_) issue_ = Issue{node.source().begin, std::move(reason)};
    }

    std::optional<Issue> issue_;
    // Keyed by the table's address: the document must neither move nor be destroyed between
    // decode_root and unknown_keys, and both must be given the same root.
    std::map<const toml::table*, std::vector<std::string_view>> asked_;
};

// A position the reader gave in the text it read, in the original text.
Issue in_original(const TomlText& text, Issue issue) {
    // Only the column needs moving: making the text ASCII can widen a character but leaves it on
    // its line. That is also why warnings can use a node's line directly.
    issue.where.column = static_cast<toml::source_index>(text.original_column(issue.where.line, issue.where.column));
    return issue;
}

// The reader sees only the ASCII text; `original` is there to show the user the line as it was
// written.
Result<toml::table> parse_toml(const TomlText& text, std::string_view original) {
    try {
        return toml::parse(text.ascii(), std::string_view{});
    } catch (const toml::parse_error& error) {
        // The parse error has to be caught before std::exception, from which it derives, or its
        // position would be lost. Other exceptions, such as running out of memory, have no
        // position to show.
        return fail(
            render_issue(original, in_original(text, Issue{error.source().begin, std::string(error.description())})));
    } catch (const std::exception& error) {
        return fail("TOML parse error: {}", error.what());
    }
}

}  // namespace

Result<Config> Config::parse(std::string_view toml_text) {
    auto parsed = parse_with_warnings(toml_text);
    if (!parsed) return forward_error(parsed);
    // Warnings are dropped here without being logged; a caller that wants them uses
    // parse_with_warnings.
    return std::move(parsed->config);
}

Result<ParsedConfig> Config::parse_with_warnings(std::string_view toml_text) {
    auto text = TomlText::prepare(toml_text);
    if (!text) {
        toml::source_position where{static_cast<toml::source_index>(text.error().line),
                                    static_cast<toml::source_index>(text.error().column)};
        // No in_original here: the position already refers to the original text, and there is no
        // prepared text to map from.
        return fail(render_issue(toml_text, Issue{where, std::move(text.error().reason)}));
    }
    auto document = parse_toml(*text, toml_text);
    if (!document) return forward_error(document);
    Config config;
    Decoder decoder;
    decoder.decode_root(*document, config);
    // Checked before the config is handed out, as decoding stops at the first problem and leaves
    // the remaining records at their defaults.
    if (const auto& issue = decoder.issue()) return fail(render_issue(toml_text, in_original(*text, *issue)));
    return ParsedConfig{std::move(config), decoder.unknown_keys(*document)};
}

Result<Config> Config::load(const std::filesystem::path& path) {
    auto text = read_text_file(path, fmt::format("Failed to read config file: {}", path.string()));
    if (!text) return forward_error(text);
    auto parsed = parse_with_warnings(*text);
    if (!parsed) return forward_error(parsed, fmt::format("Failed to parse config file: {}", path.string()));
    // Unknown keys do not stop the loading; each is logged with the path, since the warning itself
    // names only the line.
    for (const std::string& warning : parsed->warnings) kLog.warn("{}: {}", path.string(), warning);
    return std::move(parsed->config);
}

Result<std::filesystem::path> Config::default_path() {
    auto directory = util::config_dir();
    if (!directory) return fail("Could not determine config directory");
    // Only builds the path; whether a file is there is for the caller to find out.
    return *directory / "orvel" / "config.toml";
}

Result<Config> Config::load_default() {
    auto path = default_path();
    if (!path) return forward_error(path);
    // Any failure to look at the path, not only a missing file, means "no
    // configuration": a user without a config file must not be told so.
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) return Config{};
    // From here on failures count: a file that is there but cannot be read or parsed gives its
    // error and does not fall back to the defaults.
    return load(*path);
}

std::string_view to_string(DisplayServer server) {
    switch (server) {
        case DisplayServer::Auto: return "auto";
        case DisplayServer::X11: return "x11";
        case DisplayServer::Wayland: return "wayland";
    }
    // Reached only by a value outside the enumeration.
    return "auto";
}

Result<DisplayServer> parse_display_server(std::string_view name) {
    // Names are compared through to_string, so reading and writing use the same words. A new
    // server must be added to this list and to the error text below, which spells the names out.
    for (DisplayServer server : {DisplayServer::Auto, DisplayServer::X11, DisplayServer::Wayland})
        if (name == to_string(server)) return server;
    return fail("unknown display server `{}`, expected one of: auto, x11, wayland", name);
}

std::size_t mebibytes_to_bytes(std::uint64_t mebibytes) {
    // The largest count whose bytes still fit in std::size_t. Larger ones are held at it, because
    // the shift would drop their high bits and could turn a huge limit into a tiny one. An
    // ordinary value is just multiplied: 3 becomes 3145728.
    constexpr std::uint64_t kMaxMebibytes = std::numeric_limits<std::size_t>::max() >> 20;
    return static_cast<std::size_t>(std::min(mebibytes, kMaxMebibytes) << 20);
}

}  // namespace orvel::config
