#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/time.hpp"

namespace orvel::cache {

// One stored download. Members are in the order they are written to
// "index.json".
struct CacheEntry {
    std::string uri_hash;
    std::string original_uri;
    // Relative to the cache directory: the first two hash digits, "/", the hash.
    std::string file_path;
    std::uint64_t size = 0;
    util::Timestamp fetched_at{};
    util::Timestamp last_accessed{};
    // Kept for a later conditional request; nothing reads it yet.
    std::optional<std::string> etag;

    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// The content of "index.json". Keys of `entries` are the URI hashes.
struct CacheIndex {
    std::map<std::string, CacheEntry> entries;
    std::uint64_t total_size = 0;

    friend bool operator==(const CacheIndex&, const CacheIndex&) = default;
};

// "index.json" as text: two-space pretty JSON, entry keys in member order,
// times as {"secs_since_epoch", "nanos_since_epoch"}, no final line feed.
// Fails when a time lies before 1970 or a string is not valid UTF-8.
Result<std::string> encode_index(const CacheIndex& index);

// Reads "index.json" text. Anything but a well-formed index fails: bad JSON,
// duplicate keys, a missing or mistyped field, a negative or oversized
// number, or an entry whose key, hash and relative path disagree (which
// would let an edited index point deletions outside the cache). `total_size`
// is recomputed from the entries, so eviction can trust it.
Result<CacheIndex> decode_index(std::string_view text);

// The downloads of the daemon, one file per URL under the cache directory,
// with least-recently-used eviction above a size limit. The object is the
// master copy of the index; the file is read once, by `create`, and rewritten
// by `store` and `clear`. Other files in the directory are never touched.
class DiskCache {
public:
    using Clock = std::function<util::Timestamp()>;

    // Opens (creating if needed) the cache in `directory` with a limit of
    // `max_size_mb` mebibytes. An index file that cannot be decoded counts as
    // empty; one that exists but cannot be read is an error. `clock` supplies
    // the fetch and access times.
    static Result<DiskCache> create(std::filesystem::path directory, std::uint64_t max_size_mb,
                                    Clock clock = util::now);

    // The path of the stored file for `uri`, or nothing when it is not cached
    // or its file has gone. A hit refreshes the entry's access time in memory.
    std::optional<std::filesystem::path> get(std::string_view uri);

    // Stores `bytes` as the file for `uri` (replacing an earlier one), evicts
    // the least recently used entries while the total is above the limit, and
    // saves the index. Returns where the file lies; when the file alone
    // exceeds the limit it is evicted too and the path names nothing.
    Result<std::filesystem::path> store(std::string_view uri, std::span<const std::uint8_t> bytes,
                                        std::optional<std::string> etag);

    // Deletes the downloads fetched more than `age` ago and saves the index
    // when it changed; from now on a download that grows that old is a miss
    // for `get`, fetched and stored again.
    Status expire_older_than(std::chrono::days age);

    // Deletes every stored file (ignoring failures), empties the index and
    // saves it. The two-digit folders stay.
    Status clear();

    // Writes the index to "index.json", replacing the old file whole.
    Status save_index() const;

    // BLAKE3 of the URI's bytes as 64 lower-case hex digits.
    static std::string hash_uri(std::string_view uri);

    const std::filesystem::path& directory() const { return directory_; }
    const CacheIndex& index() const { return index_; }
    std::uint64_t max_size() const { return max_size_; }

private:
    DiskCache(std::filesystem::path directory, CacheIndex index, std::uint64_t max_size, Clock clock);

    std::filesystem::path index_path() const;
    Status evict_least_recently_used();
    bool is_expired(const CacheEntry& entry) const;
    Status remove_entry(const std::string& key);

    std::filesystem::path directory_;
    CacheIndex index_;
    std::uint64_t max_size_ = 0;
    std::optional<std::chrono::days> max_age_;
    Clock clock_;
};

}  // namespace orvel::cache
