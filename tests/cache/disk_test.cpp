/*
 * Tests a file cache that keeps downloads in folders named after the first two digits of the URL's
 * hash and describes them in index.json. The fixture gives each test a scratch folder of its own,
 * and tests compare up to three views of the same state: the index in memory, the saved text and
 * the files on disk. Where times matter they come from a clock that the test passes in, which
 * makes stored times and the order of eviction exact. The later tests put damaged, edited or
 * unreadable files in place before opening the cache or storing to it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/disk.hpp"
#include "support/process.hpp"
#include "support/unwritten_fifo.hpp"

namespace orvel::cache {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

constexpr std::int64_t kBaseSecs = 1'714'566'600;
// Must equal hash_uri("abc"), which a test below checks. Its first two digits are why the expected
// paths for "abc" start with the folder 64.
constexpr std::string_view kAbcHash = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

// Each reading is one second after the previous one, with a few nanoseconds
// so that both halves of a stored time show up in the file.
DiskCache::Clock ticking_clock() {
    // The counter is shared, so copies of the returned clock continue one sequence instead of each
    // starting anew. It is raised before use: the first reading is kBaseSecs + 1.
    auto tick = std::make_shared<std::int64_t>(0);
    return [tick] { return util::Timestamp(nanoseconds((kBaseSecs + ++*tick) * 1'000'000'000 + 7)); };
}

std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t fill = 0x5a) {
    return std::vector<std::uint8_t>(size, fill);
}

// A view of the text, not a copy: the text must outlive the call that uses it, which string
// literals do. The overload above builds a buffer of a given size instead, for tests where only
// the size counts.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Declaration order matters here: `directory` is built from the path of `scratch`, which therefore
// has to be initialised first. The cache folder itself is not made by the fixture, so a test that
// writes into it before opening a cache must create it.
class DiskCacheTest : public ::testing::Test {
protected:
    // The default clock is made anew at each call, so a reopened cache counts from kBaseSecs + 1
    // again. The check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    DiskCache open(std::uint64_t max_size_mb = 1, DiskCache::Clock clock = ticking_clock()) {
        auto cache = DiskCache::create(directory, max_size_mb, std::move(clock));
        EXPECT_TRUE(cache) << cache.error().report();
        return std::move(*cache);
    }
    std::string index_text() const { return testing::read_file((directory / "index.json").string()); }
    // Works the expected path out from the hash alone, without asking a cache, so it also serves
    // for files that should be gone.
    fs::path stored_file(std::string_view uri) const {
        std::string hash = DiskCache::hash_uri(uri);
        return directory / hash.substr(0, 2) / hash;
    }

    testing::TempDir scratch;
    fs::path directory = fs::path(scratch.path()) / "cache" / "orvel";
};

TEST_F(DiskCacheTest, NewDirectoryStartsEmptyAndFirstStoreCreatesIndexAndFolder) {
    DiskCache cache = open();
    EXPECT_TRUE(fs::is_directory(directory));
    // Opening makes the folder but writes no index; that waits for the first store.
    EXPECT_FALSE(fs::exists(directory / "index.json"));
    EXPECT_TRUE(cache.index().entries.empty());

    auto path = cache.store("abc", bytes_of("image bytes"), std::nullopt);
    ASSERT_TRUE(path) << path.error().report();
    EXPECT_EQ(*path, directory / "64" / kAbcHash);
    EXPECT_EQ(testing::read_file(path->string()), "image bytes");
    EXPECT_TRUE(fs::exists(directory / "index.json"));

    const CacheEntry& entry = cache.index().entries.at(std::string(kAbcHash));
    EXPECT_EQ(entry.uri_hash, kAbcHash);
    // The index holds the path relative to the cache folder, while store() and get() return the
    // full one.
    EXPECT_EQ(entry.file_path, fmt::format("64/{}", kAbcHash));
    EXPECT_EQ(entry.size, 11u);
    EXPECT_LT(entry.fetched_at, entry.last_accessed) << "two clock readings, one after the other";
    EXPECT_EQ(cache.index().total_size, 11u);

    EXPECT_EQ(cache.get("abc"), *path);
    EXPECT_EQ(cache.get("abd"), std::nullopt);
}

TEST_F(DiskCacheTest, HashUriIsTheBlake3HexOfTheUrlBytes) {
    EXPECT_EQ(DiskCache::hash_uri("abc"), kAbcHash);
    // A space and a non-ASCII letter show that the URL is hashed byte for byte, with no escaping
    // or normalising first. The expected value comes from the separate b3sum program, whose output
    // ends in a newline.
    const std::string url = "https://example.org/walls/a b/ü.png";
    testing::write_file(scratch.file("url"), url);
    auto b3sum = testing::run_process("/usr/bin/b3sum", {"--no-names", scratch.file("url")});
    ASSERT_EQ(b3sum.status, 0) << b3sum.err;
    EXPECT_EQ(DiskCache::hash_uri(url) + "\n", b3sum.out);
}

TEST_F(DiskCacheTest, IndexFileHasTheExactLayout) {
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("abc", bytes_of("12345"), "\"v1\""));
    ASSERT_TRUE(cache.store("https://h/x.png", bytes_of("123"), std::nullopt));

    const std::string other = DiskCache::hash_uri("https://h/x.png");
    // Doubled braces are fmt's escape for single ones. The times also pin how often the clock is
    // read: opening takes no reading and a store takes two, so the first store gets +1 and +2 and
    // the second +3 and +4.
    const std::string abc_entry = fmt::format(R"(    "{0}": {{
      "uri_hash": "{0}",
      "original_uri": "abc",
      "file_path": "64/{0}",
      "size": 5,
      "fetched_at": {{
        "secs_since_epoch": {1},
        "nanos_since_epoch": 7
      }},
      "last_accessed": {{
        "secs_since_epoch": {2},
        "nanos_since_epoch": 7
      }},
      "etag": "\"v1\""
    }})",
                                              kAbcHash, kBaseSecs + 1, kBaseSecs + 2);
    const std::string other_entry = fmt::format(R"(    "{0}": {{
      "uri_hash": "{0}",
      "original_uri": "https://h/x.png",
      "file_path": "{1}/{0}",
      "size": 3,
      "fetched_at": {{
        "secs_since_epoch": {2},
        "nanos_since_epoch": 7
      }},
      "last_accessed": {{
        "secs_since_epoch": {3},
        "nanos_since_epoch": 7
      }},
      "etag": null
    }})",
                                                other, other.substr(0, 2), kBaseSecs + 3, kBaseSecs + 4);
    // Entries are written in the order of their hashes, not the order they were stored in.
    const bool abc_first = std::string(kAbcHash) < other;
    const std::string expected = fmt::format("{{\n  \"entries\": {{\n{},\n{}\n  }},\n  \"total_size\": 8\n}}",
                                             abc_first ? abc_entry : other_entry, abc_first ? other_entry : abc_entry);
    EXPECT_EQ(index_text(), expected);

    // And it reads back as it was.
    DiskCache reopened = open();
    EXPECT_EQ(reopened.index(), cache.index());
}

TEST_F(DiskCacheTest, EvictsTheOlderEntryWhenTwoFilesExceedTheLimit) {
    DiskCache cache = open(1);
    // Two files of 600 KiB make 1200 KiB against a limit of 1024 KiB. Dropping the older leaves
    // 600 * 1024 = 614,400 bytes.
    ASSERT_TRUE(cache.store("https://h/first", bytes_of(600 * 1024), std::nullopt));
    ASSERT_TRUE(cache.store("https://h/second", bytes_of(600 * 1024), std::nullopt));

    EXPECT_FALSE(fs::exists(stored_file("https://h/first")));
    EXPECT_TRUE(fs::exists(stored_file("https://h/second")));
    ASSERT_EQ(cache.index().entries.size(), 1u);
    EXPECT_TRUE(cache.index().entries.contains(DiskCache::hash_uri("https://h/second")));
    EXPECT_EQ(cache.index().total_size, 614'400u);
    EXPECT_EQ(open().index(), cache.index()) << "the saved index agrees";
}

TEST_F(DiskCacheTest, ALookupMakesAnEntryRecentWithoutRewritingTheIndex) {
    DiskCache cache = open(1);
    ASSERT_TRUE(cache.store("https://h/a", bytes_of(300 * 1024), std::nullopt));
    ASSERT_TRUE(cache.store("https://h/b", bytes_of(300 * 1024), std::nullopt));
    const std::string saved = index_text();
    // The lookup moves the entry's last access forward in memory only; the saved text must stay
    // the same, so a hit costs no write.
    ASSERT_TRUE(cache.get("https://h/a"));
    EXPECT_EQ(index_text(), saved);

    // The total would be 300 + 300 + 500 = 1100 KiB, over the 1024 allowed. Although a was stored
    // first, its lookup made b the least recently used, so b goes and 800 KiB remain.
    ASSERT_TRUE(cache.store("https://h/c", bytes_of(500 * 1024), std::nullopt));
    EXPECT_TRUE(fs::exists(stored_file("https://h/a")));
    EXPECT_FALSE(fs::exists(stored_file("https://h/b")));
    EXPECT_TRUE(fs::exists(stored_file("https://h/c")));
    EXPECT_EQ(cache.index().total_size, 800u * 1024);
}

TEST_F(DiskCacheTest, StoringTheSameUrlAgainReplacesFileAndEntry) {
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("https://h/a", bytes_of("old old old"), "\"1\""));
    auto path = cache.store("https://h/a", bytes_of("new"), "\"2\"");
    ASSERT_TRUE(path);
    EXPECT_EQ(testing::read_file(path->string()), "new");
    ASSERT_EQ(cache.index().entries.size(), 1u);
    EXPECT_EQ(cache.index().entries.begin()->second.etag, "\"2\"");
    // The old file's 11 bytes have to be taken off when it is replaced; otherwise the total would
    // be 14.
    EXPECT_EQ(cache.index().total_size, 3u);
}

TEST_F(DiskCacheTest, AFileRemovedByHandIsAMissAndTheEntryStays) {
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("https://h/a", bytes_of("bytes"), std::nullopt));
    const std::string saved = index_text();
    fs::remove(stored_file("https://h/a"));

    // A miss does not repair the index: the entry and its 5 bytes stay counted, in memory and on
    // disk.
    EXPECT_EQ(cache.get("https://h/a"), std::nullopt);
    EXPECT_EQ(cache.index().entries.size(), 1u);
    EXPECT_EQ(cache.index().total_size, 5u);
    EXPECT_EQ(index_text(), saved);
}

TEST_F(DiskCacheTest, AFileAloneLargerThanTheLimitLeavesAnEmptyCache) {
    DiskCache cache = open(1);
    ASSERT_TRUE(cache.store("https://h/small", bytes_of(1000), std::nullopt));
    // Storing succeeds even though the file is evicted at once, so a returned path does not prove
    // that the file exists. The small file goes as well, although removing the huge one alone
    // would have met the limit.
    auto path = cache.store("https://h/huge", bytes_of(2 * 1024 * 1024), std::nullopt);
    ASSERT_TRUE(path) << path.error().report();
    EXPECT_EQ(*path, stored_file("https://h/huge"));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_FALSE(fs::exists(stored_file("https://h/small")));
    EXPECT_TRUE(cache.index().entries.empty());
    EXPECT_EQ(cache.index().total_size, 0u);
    EXPECT_EQ(index_text(), "{\n  \"entries\": {},\n  \"total_size\": 0\n}");
}

TEST_F(DiskCacheTest, ClearDeletesFilesKeepsFoldersAndOtherFilesAndToleratesMissingOnes) {
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("https://h/a", bytes_of("a"), std::nullopt));
    ASSERT_TRUE(cache.store("https://h/b", bytes_of("bb"), std::nullopt));
    testing::write_file((directory / "state.json").string(), "playlist");
    // One indexed file is already missing when clear() runs, which must not stop it from deleting
    // the other.
    fs::remove(stored_file("https://h/a"));

    auto cleared = cache.clear();
    ASSERT_TRUE(cleared) << cleared.error().report();
    EXPECT_FALSE(fs::exists(stored_file("https://h/b")));
    EXPECT_TRUE(fs::is_directory(stored_file("https://h/b").parent_path()));
    EXPECT_EQ(testing::read_file((directory / "state.json").string()), "playlist");
    EXPECT_EQ(index_text(), "{\n  \"entries\": {},\n  \"total_size\": 0\n}");
    EXPECT_EQ(cache.get("https://h/b"), std::nullopt);
}

// A damaged or hand-edited index is dropped as a whole: the cache starts
// empty and the next store replaces the file.
TEST_F(DiskCacheTest, AnIndexThatDoesNotDecodeCountsAsEmpty) {
    const std::string hash(kAbcHash);
    // `size` and `extra` are pasted in as raw JSON, so that a case can supply a wrong type or a
    // repeated key. An empty `path` stands for the correct one.
    auto entry = [&](std::string_view size, std::string_view extra = "", std::string_view path = "") {
        return fmt::format(R"({{"entries": {{"{0}": {{"uri_hash": "{0}", "original_uri": "abc", "file_path": "{1}",
            "size": {2}, "fetched_at": {{"secs_since_epoch": 1, "nanos_since_epoch": 2}},
            "last_accessed": {{"secs_since_epoch": 3, "nanos_since_epoch": 4}}{3}}}}}, "total_size": 1}})",
                           hash, path.empty() ? "64/" + hash : std::string(path), size, extra);
    };
    // Covers broken syntax, wrong types, a missing total, numbers outside the unsigned 64-bit
    // range (18446744073709551616 is 2^64, one too many), repeated keys, paths that climb out of
    // the cache, a key that is no hash, and a valid document with more text after it.
    const std::string broken[] = {
        "this is not json",
        "{\"entries\": {}, \"total_size\": ",
        "[]",
        "{\"entries\": {}}",
        "{\"entries\": [], \"total_size\": 0}",
        "{\"entries\": {}, \"total_size\": -1}",
        "{\"entries\": {}, \"total_size\": 18446744073709551616}",
        "{\"entries\": {}, \"total_size\": 0, \"total_size\": 1}",
        entry("-5"),
        entry("1.0"),
        entry("\"1\""),
        entry("1", R"(, "etag": 7)"),
        entry("1", R"(, "size": 2)"),
        entry("1", "", "64/../../../victim"),
        entry("1", "", "../victim"),
        R"({"entries": {"x": {"uri_hash": "x", "original_uri": "abc", "file_path": "x/x", "size": 1,
            "fetched_at": {"secs_since_epoch": 1, "nanos_since_epoch": 2},
            "last_accessed": {"secs_since_epoch": 3, "nanos_since_epoch": 4}}}, "total_size": 1})",
        R"({"entries": {}, "total_size": 0})" + entry("1").substr(0, 40),
    };
    // Seen from the cache folder, "64/../../../victim" resolves to this file. Had that entry been
    // accepted, the clear() in the loop could have deleted it.
    testing::write_file(scratch.file("victim"), "must survive");
    for (const std::string& text : broken) {
        EXPECT_FALSE(decode_index(text)) << text;
        // Needed on the first pass, when no cache has yet been opened to create the folder.
        fs::create_directories(directory);
        testing::write_file((directory / "index.json").string(), text);
        DiskCache cache = open();
        EXPECT_TRUE(cache.index().entries.empty()) << text;
        EXPECT_EQ(cache.index().total_size, 0u) << text;
        ASSERT_TRUE(cache.clear());
    }
    EXPECT_EQ(testing::read_file(scratch.file("victim")), "must survive");

    // Times out of range: nanoseconds of a whole second, seconds past 2262.
    for (std::string_view time : {R"("secs_since_epoch": 1, "nanos_since_epoch": 1000000000)",
                                  R"("secs_since_epoch": 18446744073709551615, "nanos_since_epoch": 0)"}) {
        std::string text = entry("1");
        // 45 is the exact length of the text searched for; another count would break the JSON and
        // make decoding fail for the wrong reason. Only `fetched_at` matches, as `last_accessed`
        // holds 3 and 4.
        text.replace(text.find(R"("secs_since_epoch": 1, "nanos_since_epoch": 2)"), 45, time);
        EXPECT_FALSE(decode_index(text)) << text;
    }

    testing::write_file((directory / "index.json").string(), "garbage");
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("https://h/new", bytes_of("n"), std::nullopt));
    EXPECT_EQ(open().index(), cache.index());
    EXPECT_EQ(cache.index().entries.size(), 1u);
}

TEST_F(DiskCacheTest, AnEditedButWellFormedIndexLoads) {
    const std::string hash(kAbcHash);
    // Adds an unknown key inside the entry ("note") and one beside the total ("version"); both
    // have to be ignored. An `etag` that is absent and one that is null both decode to no value.
    auto index = [&](std::string_view etag, std::string_view total) {
        return fmt::format(R"({{"entries": {{"{0}": {{"uri_hash": "{0}", "original_uri": "abc", "file_path": "64/{0}",
            "size": 10, "fetched_at": {{"secs_since_epoch": 1, "nanos_since_epoch": 2}},
            "last_accessed": {{"secs_since_epoch": 3, "nanos_since_epoch": 4}}{1}, "note": "extra"}}}},
            "total_size": {2}, "version": 9}})",
                           hash, etag, total);
    };
    struct Case {
        std::string text;
        std::optional<std::string> etag;
    };
    for (const Case& c : {Case{index("", "10"), std::nullopt}, Case{index(R"(, "etag": null)", "10"), std::nullopt},
                          Case{index(R"(, "etag": "W/\"x\"")", "10"), "W/\"x\""},
                          // A total that disagrees with the entries is recomputed.
                          Case{index("", "999999"), std::nullopt}}) {
        auto decoded = decode_index(c.text);
        ASSERT_TRUE(decoded) << c.text << "\n" << decoded.error().report();
        ASSERT_EQ(decoded->entries.size(), 1u);
        const CacheEntry& entry = decoded->entries.at(hash);
        EXPECT_EQ(entry.etag, c.etag);
        EXPECT_EQ(entry.size, 10u);
        EXPECT_EQ(util::to_epoch_time(entry.last_accessed), (util::EpochTime{3, 4}));
        EXPECT_EQ(decoded->total_size, 10u);
    }
}

TEST_F(DiskCacheTest, AnIndexThatCannotBeReadFailsTheOpening) {
    // A folder in the index's place cannot be read as a file. Unlike contents that do not decode,
    // which count as an empty cache, a read error makes create() fail.
    fs::create_directories(directory / "index.json");
    auto cache = DiskCache::create(directory, 1);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message(), "Is a directory (os error 21)");

    // A named pipe there is refused rather than waited on.
    fs::remove(directory / "index.json");
    // Opening a pipe for reading normally blocks until a writer appears, which would hang the
    // opening. The last check of this test confirms that the pipe never had a reader.
    testing::UnwrittenFifo pipe((directory / "index.json").string());
    auto piped = DiskCache::create(directory, 1);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().message(),
              "Not a regular file: " + (directory / "index.json").string() + " (a named pipe)");
    EXPECT_FALSE(pipe.held_a_reader());
}

TEST_F(DiskCacheTest, ADirectoryThatCannotBeCreatedFailsTheOpening) {
    testing::write_file(scratch.file("plain"), "a file, not a folder");
    const fs::path inside = fs::path(scratch.file("plain")) / "orvel";
    auto cache = DiskCache::create(inside, 1);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().message(), fmt::format("Failed to create cache directory: {}", inside.string()));
    // The system's reason is kept as a cause, apart from the message that names the folder.
    EXPECT_EQ(cache.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
}

TEST_F(DiskCacheTest, StoreFailsWhenItsFolderCannotBeMadeAndLeavesTheIndexAlone) {
    DiskCache cache = open();
    ASSERT_TRUE(cache.store("https://h/a", bytes_of("a"), std::nullopt));
    const std::string saved = index_text();
    // A plain file takes the name of the folder that "abc" needs. This relies on the first URL's
    // hash not starting with 64, or that folder would already be there.
    testing::write_file((directory / "64").string(), "in the way");
    auto stored = cache.store("abc", bytes_of("abc"), std::nullopt);
    ASSERT_FALSE(stored);
    EXPECT_EQ(index_text(), saved);
    EXPECT_EQ(cache.index().entries.size(), 1u);
}

TEST_F(DiskCacheTest, DownloadsOlderThanTheMaximumAgeAreDeletedAndThenMissed) {
    // This clock stands still until the test moves it, and both caches share it, so the second one
    // sees the time that passed after the first was closed.
    auto now = std::make_shared<util::Timestamp>(std::chrono::seconds(kBaseSecs));
    DiskCache::Clock clock = [now] { return *now; };
    {
        DiskCache cache = open(1, clock);
        ASSERT_TRUE(cache.store("old", bytes_of("old bytes"), std::nullopt));
        *now += std::chrono::days(20);
        ASSERT_TRUE(cache.store("new", bytes_of("new bytes"), std::nullopt));
    }
    *now += std::chrono::days(15);
    DiskCache cache = open(1, clock);
    // It is now day 35: "old" is 35 days old and goes, while "new", stored on day 20, is 15 days
    // old and stays.
    ASSERT_TRUE(cache.expire_older_than(std::chrono::days(30)));
    EXPECT_FALSE(fs::exists(stored_file("old")));
    EXPECT_FALSE(cache.get("old"));
    EXPECT_EQ(index_text().find(std::string(DiskCache::hash_uri("old"))), std::string::npos) << "saved without it";
    ASSERT_TRUE(cache.get("new"));

    // One that grows too old while the cache is open is a miss from then on.
    *now += std::chrono::days(16);
    // Day 51 makes "new" 31 days old. Its age counts from the download, not from the lookup 16
    // days earlier, and get() applies the limit given to expire_older_than() without another call.
    EXPECT_FALSE(cache.get("new"));
}

TEST_F(DiskCacheTest, LimitIsMebibytesAndSaturatesInsteadOfWrapping) {
    EXPECT_EQ(open(3).max_size(), 3u * 1'048'576);
    EXPECT_EQ(open(0).max_size(), 0u);
    // 2^44 MiB is 2^64 bytes, one more than 64 bits can hold; wrapped, the limit would become 0
    // and nothing could be kept.
    EXPECT_EQ(open(std::uint64_t{1} << 44).max_size(), UINT64_MAX);
    EXPECT_EQ(open(UINT64_MAX).max_size(), UINT64_MAX);
}

}  // namespace
}  // namespace orvel::cache
