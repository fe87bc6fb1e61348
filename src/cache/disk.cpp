/*
 * Keeps downloads on disk as one file per URI, named by the URI's hash, beside a JSON index that
 * records sizes, times and tags. The index is read once when the cache is created and lives in
 * memory from then on; storing, expiring and clearing change the files first, then the index in
 * memory, and last write the whole index back. A lookup changes memory only. The running total of
 * sizes must match the entries, since eviction compares it with the limit. An index read from disk
 * is checked field by field before its paths are used.
 */
#include "cache/disk.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"

namespace orvel::cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// The index file's name and keys are read back by every later version of the
// daemon: they must never change.
constexpr std::string_view kIndexFileName = "index.json";
// The largest limit that still fits in 64 bits once turned into bytes is 17592186044415 mebibytes,
// 2^44 - 1; create tests against this before it multiplies.
constexpr std::uint64_t kBytesPerMebibyte = 1ull << 20;

// Reads the code's number as an errno value, the kind the filesystem calls here report on POSIX
// systems.
std::unexpected<Error> os_error(const std::error_code& code) {
    return std::unexpected<Error>(Error(errno_text(code.value())));
}

// Stops at zero: 3 - 5 gives 0, where plain unsigned arithmetic would wrap to nearly 2^64 and make
// the cache look far over its limit.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Tests for overflow before adding, as the sum itself would already have wrapped: with a at the
// maximum less 1 and b at 5, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A hash starting "ab12" lands at "ab/ab12...", which spreads the files over at most 256
// subdirectories. The index stores this relative form, so the paths in it do not depend on where
// the cache directory lies.
std::string relative_path_for(std::string_view hash) { return fmt::format("{}/{}", hash.substr(0, 2), hash); }

// Accepts exactly 64 lower-case hex digits; upper case is refused, so a hash has one spelling.
// Slashes and dots are refused too, which keeps a path built from the hash inside the cache
// directory.
bool is_uri_hash(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pointer leads into the object itself, so it is good only while that object lives unchanged.
Result<const json*> member(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return fail("missing field \"{}\"", key);
    return &*found;
}

Result<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return forward_error(value);
    // Negative numbers and numbers beyond 64 bits are parsed as other kinds,
    // so this also rejects them.
    if (!(*value)->is_number_unsigned()) return fail("field \"{}\" is not an unsigned 64-bit integer", key);
    return (*value)->get<std::uint64_t>();
}

Result<std::string> string_member(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return forward_error(value);
    if (!(*value)->is_string()) return fail("field \"{}\" is not a string", key);
    return (*value)->get<std::string>();
}

// A time is a nested object of two unsigned numbers. The nanoseconds are checked before they are
// narrowed to 32 bits: 4294967296 would otherwise turn into 0 and pass as a valid time.
Result<util::Timestamp> time_member(const json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return forward_error(value);
    if (!(*value)->is_object()) return fail("field \"{}\" is not a time object", key);
    auto secs = unsigned_member(**value, "secs_since_epoch");
    if (!secs) return forward_error(secs, fmt::format("bad time in \"{}\"", key));
    auto nanos = unsigned_member(**value, "nanos_since_epoch");
    if (!nanos) return forward_error(nanos, fmt::format("bad time in \"{}\"", key));
    if (*nanos > std::numeric_limits<std::uint32_t>::max()) return fail("nanoseconds of \"{}\" out of range", key);
    auto time = util::from_epoch_time(util::EpochTime{*secs, static_cast<std::uint32_t>(*nanos)});
    if (!time) return fail("time in \"{}\" out of range", key);
    return *time;
}

// Fails on the first field that is missing or of the wrong kind, and puts the entry's key in the
// error. The key comes from the enclosing object, because the entry repeats it as its hash.
Result<CacheEntry> decode_entry(const std::string& key, const json& object) {
    const std::string where = fmt::format("bad entry \"{}\"", key);
    if (!object.is_object()) return fail("{}: not an object", where);
    auto uri_hash = string_member(object, "uri_hash");
    if (!uri_hash) return forward_error(uri_hash, where);
    auto original_uri = string_member(object, "original_uri");
    if (!original_uri) return forward_error(original_uri, where);
    auto file_path = string_member(object, "file_path");
    if (!file_path) return forward_error(file_path, where);
    auto size = unsigned_member(object, "size");
    if (!size) return forward_error(size, where);
    auto fetched_at = time_member(object, "fetched_at");
    if (!fetched_at) return forward_error(fetched_at, where);
    auto last_accessed = time_member(object, "last_accessed");
    if (!last_accessed) return forward_error(last_accessed, where);
    // The path is fully determined by the key, so a stored path that differs is refused. Removing
    // an entry deletes whatever its path names, and this check ties that to the entry's own file.
    if (*uri_hash != key || !is_uri_hash(key) || *file_path != relative_path_for(key))
        return fail("{}: key, hash and file path disagree", where);

    // The fields are filled by position, so this order must follow the declaration of CacheEntry.
    // The strings are moved from here, which is why the comparison above comes first.
    CacheEntry entry{std::move(*uri_hash), std::move(*original_uri), std::move(*file_path), *size,
                     *fetched_at,          *last_accessed,           std::nullopt};
    // A missing tag and a null one both mean that there is none; encode_index writes null.
    if (auto etag = object.find("etag"); etag != object.end() && !etag->is_null()) {
        if (!etag->is_string()) return fail("{}: field \"etag\" is not a string", where);
        entry.etag = etag->get<std::string>();
    }
    return entry;
}

// Seconds are stored unsigned, so a time before 1970 cannot be written and is an error rather than
// a wrapped number.
Result<ordered_json> encode_time(util::Timestamp time) {
    auto epoch = util::to_epoch_time(time);
    if (!epoch) return fail("time {} lies before 1970", util::format_rfc3339(time));
    ordered_json object = ordered_json::object();
    object["secs_since_epoch"] = epoch->secs;
    object["nanos_since_epoch"] = epoch->nanos;
    return object;
}

}  // namespace

// Writes the form decode_index reads; a field renamed or dropped in one must change in the other.
// One entry that cannot be encoded fails the whole index.
Result<std::string> encode_index(const CacheIndex& index) {
    ordered_json entries = ordered_json::object();
    // The ordered object searches its keys linearly on every insertion; the
    // keys come from a map and are unique already, so they are appended
    // straight to its underlying list to keep large indexes linear.
    auto& entry_list = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
        entries.get_ref<ordered_json::object_t&>());
    // The list is a reference into the entries object, so that object may be moved into the
    // document only after the loop.
    entry_list.reserve(index.entries.size());
    for (const auto& [key, entry] : index.entries) {
        auto fetched_at = encode_time(entry.fetched_at);
        if (!fetched_at) return forward_error(fetched_at, "Failed to encode cache index");
        auto last_accessed = encode_time(entry.last_accessed);
        if (!last_accessed) return forward_error(last_accessed, "Failed to encode cache index");
        ordered_json object = ordered_json::object();
        object["uri_hash"] = entry.uri_hash;
        object["original_uri"] = entry.original_uri;
        object["file_path"] = entry.file_path;
        object["size"] = entry.size;
        object["fetched_at"] = std::move(*fetched_at);
        object["last_accessed"] = std::move(*last_accessed);
        object["etag"] = entry.etag ? ordered_json(*entry.etag) : ordered_json(nullptr);
        entry_list.emplace_back(key, std::move(object));
    }
    ordered_json document = ordered_json::object();
    document["entries"] = std::move(entries);
    document["total_size"] = index.total_size;
    try {
        // Strict handling throws on text that is not valid UTF-8, such as a stray byte in a URI;
        // the catch below turns that into an ordinary error.
        return document.dump(2, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const ordered_json::exception& error) {
        return fail_with_cause("Failed to encode cache index", util::without_library_tag(error.what()));
    }
}

// All or nothing: a single bad entry rejects the whole index, so a caller never sees part of one.
Result<CacheIndex> decode_index(std::string_view text) {
    auto document = util::parse_json_strict(text);
    if (!document) return forward_error(document);
    if (!document->is_object()) return fail("the index is not a JSON object");
    // Required and checked like any field, but the total used is the sum of
    // the entries: an edited total could otherwise make eviction keep too
    // much or throw everything away.
    auto stored_total = unsigned_member(*document, "total_size");
    if (!stored_total) return forward_error(stored_total);
    auto entries = member(*document, "entries");
    if (!entries) return forward_error(entries);
    if (!(*entries)->is_object()) return fail("field \"entries\" is not an object");

    CacheIndex index;
    for (const auto& [key, value] : (*entries)->items()) {
        auto entry = decode_entry(key, value);
        if (!entry) return forward_error(entry);
        // Compares with the room left instead of adding first: with a total 10 below the maximum,
        // a size of 11 is refused and one of 10 still fits.
        if (index.total_size > std::numeric_limits<std::uint64_t>::max() - entry->size)
            return fail("entry sizes add up beyond 64 bits");
        index.total_size += entry->size;
        index.entries.emplace(key, std::move(*entry));
    }
    return index;
}

namespace {

// Writers killed mid-write, the daemon or the command line, leave their
// temporaries beside the state file, the index and the downloads, which lie
// one level down; a file written again sweeps its own, but one never written
// again would keep them for good.
void remove_crash_leftovers(const fs::path& directory) {
    // Sweeps the directory itself, then each directory directly inside it. A directory that cannot
    // be opened ends the walk without an error, as the cache can work with leftovers in place.
    util::remove_stale_temporaries(directory);
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec))
        if (entries->is_directory(ec)) util::remove_stale_temporaries(entries->path());
}

}  // namespace

// The limit is in bytes here, while create takes mebibytes.
DiskCache::DiskCache(fs::path directory, CacheIndex index, std::uint64_t max_size, Clock clock)
    : directory_(std::move(directory)), index_(std::move(index)), max_size_(max_size), clock_(std::move(clock)) {}

// Fails only when the directory cannot be made or an existing index cannot be read. A limit below
// what the index already holds evicts nothing yet; the next store does that.
Result<DiskCache> DiskCache::create(fs::path directory, std::uint64_t max_size_mb, Clock clock) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return fail_with_cause(fmt::format("Failed to create cache directory: {}", directory.string()),
                               errno_text(ec.value()));
    remove_crash_leftovers(directory);

    CacheIndex index;
    const fs::path index_path = directory / kIndexFileName;
    if (fs::exists(index_path, ec)) {
        auto text = util::read_file(index_path);
        if (!text) return forward_error(text);
        // A damaged index (say, from an older version's interrupted write)
        // costs only the downloads it listed; they are fetched again.
        if (auto decoded = decode_index(*text)) index = std::move(*decoded);
    }

    // A limit too large for bytes in 64 bits is as good as no limit; wrapping
    // would turn it into a tiny one that evicts everything.
    const std::uint64_t max_size = max_size_mb > std::numeric_limits<std::uint64_t>::max() / kBytesPerMebibyte
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : max_size_mb * kBytesPerMebibyte;
    return DiskCache(std::move(directory), std::move(index), max_size, std::move(clock));
}

// This hash is the index key as well as the file's name, so the same URI text leads to the same
// entry.
std::string DiskCache::hash_uri(std::string_view uri) { return util::blake3_hex(uri); }

fs::path DiskCache::index_path() const { return directory_ / kIndexFileName; }

// Gives nothing for a URI that is unknown, expired or whose file has gone. In the last two cases
// the entry stays in the index and in the total until it is removed or stored again.
std::optional<fs::path> DiskCache::get(std::string_view uri) {
    auto found = index_.entries.find(hash_uri(uri));
    if (found == index_.entries.end()) return std::nullopt;
    fs::path path = directory_ / found->second.file_path;
    std::error_code ec;
    if (is_expired(found->second) || !fs::exists(path, ec)) return std::nullopt;
    // Moves the entry to the back of the eviction order. The new time is not written now; it
    // reaches the disk with the next save of the index.
    found->second.last_accessed = clock_();
    return path;
}

// Without a maximum age nothing expires. The comparison is strict: with a limit of 7 days, an
// entry exactly 7 days old is still good.
bool DiskCache::is_expired(const CacheEntry& entry) const {
    return max_age_ && clock_() - entry.fetched_at > *max_age_;
}

// The age stays in force afterwards, so later lookups refuse entries that grow too old between
// calls.
Status DiskCache::expire_older_than(std::chrono::days age) {
    max_age_ = age;
    // Keys are collected first because removing an entry erases it from the map this loop walks.
    std::vector<std::string> expired;
    for (const auto& [key, entry] : index_.entries)
        if (is_expired(entry)) expired.push_back(key);
    if (expired.empty()) return {};
    for (const std::string& key : expired)
        if (auto removed = remove_entry(key); !removed) return removed;
    return save_index();
}

// The key must be in the index, as the lookup is not checked; callers take their keys from the
// index itself. Saving is left to them, so that many removals cost one write.
Status DiskCache::remove_entry(const std::string& key) {
    auto found = index_.entries.find(key);
    fs::path path = directory_ / found->second.file_path;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // The file goes before its entry: if it cannot be deleted, the entry and its size stay
        // counted. A file already gone is no error.
        fs::remove(path, ec);
        if (ec) return os_error(ec);
    }
    index_.total_size = saturating_sub(index_.total_size, found->second.size);
    index_.entries.erase(found);
    return {};
}

// Writes the file first and the index last, so a failed write leaves the index as it was.
Result<fs::path> DiskCache::store(std::string_view uri, std::span<const std::uint8_t> bytes,
                                  std::optional<std::string> etag) {
    std::string hash = hash_uri(uri);
    std::string relative = relative_path_for(hash);
    std::error_code ec;
    fs::create_directories(directory_ / hash.substr(0, 2), ec);
    if (ec) return os_error(ec);
    // Atomic so that a crash cannot leave a half-written file behind an
    // index entry that still vouches for the earlier, complete one.
    if (auto written = util::write_file_atomically(directory_ / relative, bytes); !written)
        return forward_error(written);

    CacheEntry entry;
    entry.uri_hash = hash;
    entry.original_uri = std::string(uri);
    entry.file_path = relative;
    entry.size = bytes.size();
    entry.fetched_at = clock_();
    entry.last_accessed = clock_();
    entry.etag = std::move(etag);

    // The old size is taken off before the new one is added: with a total of 100, replacing 30
    // bytes by 50 gives 70, then 120. Otherwise the same file would count twice.
    if (auto old = index_.entries.find(hash); old != index_.entries.end()) {
        index_.total_size = saturating_sub(index_.total_size, old->second.size);
        index_.entries.erase(old);
    }
    index_.total_size = saturating_add(index_.total_size, entry.size);
    index_.entries.emplace(hash, std::move(entry));

    if (index_.total_size > max_size_)
        if (auto evicted = evict_least_recently_used(); !evicted) return forward_error(evicted);
    // Saved after eviction, so one write records both the new entry and those that made room for
    // it.
    if (auto saved = save_index(); !saved) return forward_error(saved);
    return directory_ / relative;
}

// Removes the entries used longest ago until the total fits. The candidates hold copies of the
// keys, since each removal erases the original from the map.
Status DiskCache::evict_least_recently_used() {
    struct Candidate {
        std::string key;
        util::Timestamp last_accessed;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(index_.entries.size());
    for (const auto& [key, entry] : index_.entries) candidates.push_back({key, entry.last_accessed});
    // Stable: entries used at the same moment go in the map's order.
    std::ranges::stable_sort(candidates, {}, &Candidate::last_accessed);

    for (const Candidate& candidate : candidates) {
        // Tested before each removal, so no more goes than needed: with a limit of 100 and sizes
        // 40, 40 and 30, oldest first, the total of 110 drops to 70 and the loop stops.
        if (index_.total_size <= max_size_) break;
        if (auto removed = remove_entry(candidate.key); !removed) return removed;
    }
    return {};
}

Status DiskCache::clear() {
    for (const auto& [key, entry] : index_.entries) {
        std::error_code ec;
        fs::path path = directory_ / entry.file_path;
        // A file that will not go is merely orphaned; the index is what counts.
        if (fs::exists(path, ec)) fs::remove(path, ec);
    }
    // Emptied only after the loop, which needs the entries to find their files.
    index_.entries.clear();
    index_.total_size = 0;
    return save_index();
}

// The text is complete before the file is touched, so an index that cannot be encoded leaves the
// one on disk as it was.
Status DiskCache::save_index() const {
    auto text = encode_index(index_);
    if (!text) return forward_error(text);
    return util::write_file_atomically(index_path(), *text);
}

}  // namespace orvel::cache
