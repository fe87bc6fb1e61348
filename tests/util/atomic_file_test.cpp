/*
 * Checks atomic file replacement, the clearing of temporaries left by dead writers, and whole-file
 * reading, against real files in a temporary directory for each test. Besides contents, the tests
 * compare complete directory listings, so a stray temporary shows up as an extra name. Two tests
 * depend on timing: one races a reader against a writer thread, the other kills forked writers and
 * skips itself if no kill leaves a temporary behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"
#include "util/atomic_file.hpp"

namespace orvel::util {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no defined order. Names with a leading dot are included,
// which is what makes leftover temporaries visible.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The umask belongs to the whole process, so it is put back even when an ASSERT leaves the test
// early.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(WriteFileAtomically, CreatesUnderTheUmaskAndReplacesKeepingPermissions) {
    testing::TempDir dir;
    const std::string path = dir.file("state.json");
    {
        // Fixes the umask so the result does not depend on the environment: 0666 without the bits
        // of 022 is the 0644 expected below.
        ScopedUmask mask(022);
        ASSERT_TRUE(write_file_atomically(path, std::string_view("first")));
    }
    EXPECT_EQ(testing::read_file(path), "first");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));

    // 0600 differs from what the umask would give a new file, so finding it after the second write
    // shows that the mode was carried over from the old file.
    fs::permissions(path, fs::perms(0600));
    ASSERT_TRUE(write_file_atomically(path, std::string_view("second, longer")));
    EXPECT_EQ(testing::read_file(path), "second, longer");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"}) << "a temporary file was left behind";
}

TEST(WriteFileAtomically, WritesThroughASymbolicLinkAndKeepsTheLink) {
    testing::TempDir dir;
    fs::create_directory(dir.file("real"));
    testing::write_file(dir.file("real/index.json"), "old");
    // The target is relative, so it has to be resolved from the directory of the link, not from
    // the working directory of the test.
    fs::create_symlink("real/index.json", dir.file("index.json"));

    ASSERT_TRUE(write_file_atomically(dir.file("index.json"), std::string_view("new")));
    EXPECT_TRUE(fs::is_symlink(dir.file("index.json")));
    EXPECT_EQ(testing::read_file(dir.file("real/index.json")), "new");
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAndNoTemporary) {
    testing::TempDir dir;
    // A directory where the file should be: the final rename must fail.
    fs::create_directory(dir.file("state.json"));
    // The file inside makes the directory non-empty and shows afterwards that its contents were
    // not touched.
    testing::write_file(dir.file("state.json/keep"), "kept");
    auto written = write_file_atomically(dir.file("state.json"), std::string_view("text"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), errno_text(EISDIR));
    EXPECT_EQ(testing::read_file(dir.file("state.json/keep")), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

    // Here the failure comes from the missing parent directory, which the write must report rather
    // than create.
    auto missing_dir = write_file_atomically(dir.file("absent/state.json"), std::string_view("text"));
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().message(), errno_text(ENOENT));
}

// What truncating in place gets wrong: a reader (or a restart after a crash)
// can meet an empty or half-written file. Here a reader racing the writer
// must only ever see one whole version or the other.
TEST(WriteFileAtomically, ConcurrentReaderNeverSeesAPartialFile) {
    testing::TempDir dir;
    const std::string path = dir.file("index.json");
    // The versions differ in both letter and length, so an empty, cut or mixed file equals neither
    // of them.
    const std::string a(256 * 1024, 'a');
    const std::string b(128 * 1024, 'b');
    ASSERT_TRUE(write_file_atomically(path, std::string_view(a)));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The file starts out as a, so even rounds write b and odd rounds a, and each successful
        // write changes the contents. Results are ignored because only what the reader sees is
        // judged.
        for (int i = 0; i < 200; ++i) (void)write_file_atomically(path, std::string_view(i % 2 ? a : b));
        done = true;
    });
    int torn = 0;
    int reads = 0;
    while (!done) {
        auto text = read_file(path);
        ++reads;
        // A failed read counts as torn as well: the path must lead to a complete file at every
        // moment, including during the replacement.
        if (!text || (*text != a && *text != b)) ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// Builds a name in the pattern the sweep recognises; for "state.json" and pid 4242 that is
// ".state.json.tmp-4242-0123456789abcdef".
std::string temporary_of(const std::string& file, int pid) {
    return fmt::format(".{}.tmp-{}-0123456789abcdef", file, pid);
}

// Leftovers of writers killed mid-write go, and nothing else: not a live
// writer's temporary (the command line and the daemon write side by side),
// not what merely looks a little like one.
TEST(RemoveStaleTemporaries, RemovesOnlyTheLeftoversOfWritersThatAreGone) {
    testing::TempDir dir;
    const int gone = testing::ended_process_id();
    const std::string dead_state = temporary_of("state.json", gone);
    const std::string dead_index = temporary_of("index.json", gone);
    // Carries the pid of this test, which is certainly running, so it must survive both sweeps.
    const std::string live_state = temporary_of("state.json", ::getpid());
    // The first three each miss one part of the pattern: the pid, a numeric pid, the leading dot.
    // The last is an unrelated file.
    const std::vector<std::string> foreign{".state.json.tmp-0123456789abcdef", ".state.json.tmp-x-0123456789abcdef",
                                           "state.json.tmp-1-0123456789abcdef", "notes.txt"};
    for (const std::string& name : {dead_state, dead_index, live_state}) testing::write_file(dir.file(name), "x");
    for (const std::string& name : foreign) testing::write_file(dir.file(name), "x");
    // Adds the foreign names to each expected listing, since no sweep may remove them, and sorts
    // to match names_in().
    auto expected = [&](std::vector<std::string> names) {
        names.insert(names.end(), foreign.begin(), foreign.end());
        std::ranges::sort(names);
        return names;
    };

    // A write sweeps its own file's leftovers...
    ASSERT_TRUE(write_file_atomically(dir.file("state.json"), std::string_view("{}")));
    // The dead writer's temporary for state.json is gone, while the one for index.json stays
    // because it belongs to another file.
    EXPECT_EQ(names_in(dir.path()), expected({dead_index, live_state, "state.json"}));
    // ...and a sweep of the directory everyone's.
    remove_stale_temporaries(dir.path());
    EXPECT_EQ(names_in(dir.path()), expected({live_state, "state.json"}));
}

// Killed for real while writing, again and again: what a kill leaves behind,
// the next writer clears.
TEST(RemoveStaleTemporaries, WritersKilledMidWriteLeaveNothingForGood) {
    testing::TempDir dir;
    const std::string path = dir.file("state.json");
    // 8 << 20 is 8388608 bytes, enough to make a write last long enough for a kill to land inside
    // it.
    const std::string contents(8 << 20, 'x');
    auto temporaries = [&] {
        return std::ranges::count_if(names_in(dir.path()),
                                     [](const std::string& name) { return name.starts_with(".state.json.tmp-"); });
    };
    int landed = 0;
    // Stops after five kills that left a temporary, or after 40 attempts on a machine where they
    // rarely do.
    for (int kill = 0; kill < 40 && landed < 5; ++kill) {
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The child stays in this loop until it is killed, so it never returns into the test
            // framework it inherited from the parent.
            for (;;) (void)write_file_atomically(path, std::string_view(contents));
        }
        // The delay runs from 10 to 16 ms and repeats every seven rounds, so the kills fall at
        // different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + kill % 7));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        if (temporaries() > 0) ++landed;
    }
    // Without a leftover the final check would pass without having shown anything, so the test is
    // reported as skipped instead.
    if (landed == 0) GTEST_SKIP() << "no kill landed in the middle of a write";
    ASSERT_TRUE(write_file_atomically(path, std::string_view("{}")));
    EXPECT_EQ(temporaries(), 0) << landed << " kills landed mid-write";
    EXPECT_EQ(testing::read_file(path), "{}");
}

TEST(ReadFile, ReturnsTheWholeContentOrTheSystemError) {
    testing::TempDir dir;
    // Large enough that a reader which stops after one modest buffer would return too little.
    std::string big(200'000, 'x');
    testing::write_file(dir.file("big"), big);
    auto text = read_file(dir.file("big"));
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text, big);

    auto missing = read_file(dir.file("missing"));
    ASSERT_FALSE(missing);
    // Spelled out rather than built with errno_text(), so the exact wording is pinned too; ENOENT
    // is 2 on Linux.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel::util
