// Lists a local folder of 10,000 image files and saves the playlist, the
// work `orvel set <folder>` does before it shows the first picture; and
// looks a URL up in a disk cache of 1,000 entries.
//
//     build/bench/listing_bench [files]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/disk.hpp"
#include "sources/listing.hpp"
#include "state/playlist.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a scratch tree under /tmp, times listing plus saving nine times on it, then fills a cache
// in the same tree and times repeated lookups, and removes the tree after printing. The median
// keeps one slow run, such as a cold first one, from deciding the result; it takes the fifth
// smallest of nine and needs at least one sample.
double median_ms(std::vector<double> samples) {
    std::ranges::sort(samples);
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    char pattern[] = "/tmp/orvel-listing-bench-XXXXXX";
    const std::filesystem::path root = mkdtemp(pattern);
    const auto folder = root / "walls";
    std::filesystem::create_directories(folder);
    // Creates the files out of name order: with 10,000 files the first numbers are 0, 7919 and
    // 5838. As 7919 is prime, the names are distinct unless the count is a multiple of it;
    // repeated names would fail the size check below.
    for (int i = 0; i < files; ++i) std::ofstream(folder / fmt::format("wall-{:05}.jpg", (i * 7919) % files)) << 'x';
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

    std::vector<double> list_and_save;
    for (int run = 0; run < 9; ++run) {
        const auto started = Clock::now();
        auto images = orvel::sources::list_images_from_source(folder.string());
        // A short or failed listing would make the timing meaningless, so it ends the run.
        if (!images || images->size() != static_cast<std::size_t>(files)) return 1;
        auto playlist = orvel::state::PlaylistState::create(folder.string(), orvel::sources::SourceType::Local,
                                                            std::move(*images), false, orvel::config::ScaleMode::Fill);
        if (!playlist.save()) return 1;
        list_and_save.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }

    auto cache = orvel::cache::DiskCache::create(root / "cache" / "orvel", 1024);
    if (!cache) return 1;
    const std::vector<std::uint8_t> body(64 * 1024, 7);
    for (int i = 0; i < 1000; ++i) (void)cache->store(fmt::format("https://example.org/{}.jpg", i), body, std::nullopt);
    const auto started = Clock::now();
    constexpr int kLookups = 100000;
    int hits = 0;
    // Asks for each of the 1000 addresses 100 times. Building the address text is part of the
    // measured time, and the printed hit count reaches 100,000 only if no lookup missed.
    for (int i = 0; i < kLookups; ++i) hits += cache->get(fmt::format("https://example.org/{}.jpg", i % 1000)) ? 1 : 0;
    const double lookup_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kLookups;

    fmt::print("list {} files and save the playlist: median {:.1f} ms over 9 runs (goal: under 100 ms)\n", files,
               median_ms(list_and_save));
    fmt::print("cache hit lookup among 1000 entries: {:.2f} us each ({} hits; no file is read or hashed)\n", lookup_us,
               hits);
    std::filesystem::remove_all(root);
    return 0;
}
