#!/usr/bin/env bash
# What reading EXIF orientation with libexif would cost, beside the reader
# orvel has of its own (src/media/exif.cpp):
#   - start-up: an empty C program linked only against libc, and the same
#     linked against libexif, each run as a whole process, alternately;
#   - parsing: a camera-like APP1 block (IFD0, Exif and GPS IFDs, a maker
#     note, a thumbnail; about 15 KB) read by libexif and by orvel's reader.
#
#   bench/exif_cost.sh [runs]      (default 400; needs libexif-dev and g++)
#
# Every command orvel runs pays the dynamic loader's price for each library
# linked into it, which is why the start-up figure matters more than the
# parse time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/empty.c" <<'EOF'
int main(void) { return 0; }
EOF
cat >"$work/with_libexif.c" <<'EOF'
#include <libexif/exif-data.h>
/* The call is never made, but it keeps the library a real dependency. */
int main(int argc, char** argv) {
    (void)argv;
    if (argc > 99) exif_data_unref(exif_data_new());
    return 0;
}
EOF
cat >"$work/spawn_timer.c" <<'EOF'
/* Runs each program given `runs` times, taking turns so that a change in the
   machine's load falls on all of them alike. Prints the median and mean wall
   time of a run and the median CPU time (user and system) of the process:
   on a busy machine the wall time mostly measures the wait for a core. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}
static double micros(struct timeval t) { return t.tv_sec * 1e6 + t.tv_usec; }
int main(int argc, char** argv) {
    int runs = atoi(argv[1]), programs = argc - 2;
    double* wall = calloc((size_t)runs * programs, sizeof(double));
    double* cpu = calloc((size_t)runs * programs, sizeof(double));
    for (int run = 0; run < runs; ++run) {
        for (int p = 0; p < programs; ++p) {
            char* args[] = {argv[2 + p], NULL};
            struct timespec start, end;
            struct rusage usage;
            pid_t pid;
            int status;
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (posix_spawn(&pid, args[0], NULL, NULL, args, environ) != 0) return 1;
            wait4(pid, &status, 0, &usage);
            clock_gettime(CLOCK_MONOTONIC, &end);
            wall[p * runs + run] = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
            cpu[p * runs + run] = micros(usage.ru_utime) + micros(usage.ru_stime);
        }
    }
    for (int p = 0; p < programs; ++p) {
        double *own = wall + p * runs, *own_cpu = cpu + p * runs, sum = 0;
        for (int i = 0; i < runs; ++i) sum += own[i];
        qsort(own, runs, sizeof(double), by_value);
        qsort(own_cpu, runs, sizeof(double), by_value);
        printf("%-14s wall: median %7.1f us, mean %7.1f us   CPU: median %6.1f us   (%d runs)\n", argv[2 + p],
               own[runs / 2], sum / runs, own_cpu[runs / 2], runs);
    }
    return 0;
}
EOF
cat >"$work/parse.cpp" <<'EOF'
#include <libexif/exif-data.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/exif.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // already in little-endian order
};

Bytes le(std::uint64_t value, int bytes) {
    Bytes out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}
Entry short_entry(std::uint16_t tag, std::uint16_t value) { return {tag, 3, 1, le(value, 2)}; }
Entry long_entry(std::uint16_t tag, std::uint32_t value) { return {tag, 4, 1, le(value, 4)}; }
Entry rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
    Bytes value = le(num, 4);
    for (auto b : le(den, 4)) value.push_back(b);
    return {tag, 5, 1, value};
}
Entry ascii(std::uint16_t tag, const char* text) {
    Bytes value(text, text + std::strlen(text) + 1);
    return {tag, 2, static_cast<std::uint32_t>(value.size()), value};
}
Entry undefined(std::uint16_t tag, std::size_t size, std::uint8_t seed) {
    Bytes value(size);
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<std::uint8_t>(seed + i * 7);
    return {tag, 7, static_cast<std::uint32_t>(size), value};
}

// Appends an IFD and the values too big for its entries; returns its offset
// from the TIFF header and where its link to the next IFD lies.
std::pair<std::uint32_t, std::size_t> append_ifd(Bytes& tiff, const std::vector<Entry>& entries) {
    const auto start = static_cast<std::uint32_t>(tiff.size());
    std::size_t data = start + 2 + entries.size() * 12 + 4;
    Bytes ifd = le(entries.size(), 2), extra;
    for (const auto& entry : entries) {
        for (auto b : le(entry.tag, 2)) ifd.push_back(b);
        for (auto b : le(entry.type, 2)) ifd.push_back(b);
        for (auto b : le(entry.count, 4)) ifd.push_back(b);
        if (entry.value.size() <= 4) {
            Bytes inline_value = entry.value;
            inline_value.resize(4);
            ifd.insert(ifd.end(), inline_value.begin(), inline_value.end());
        } else {
            for (auto b : le(data + extra.size(), 4)) ifd.push_back(b);
            extra.insert(extra.end(), entry.value.begin(), entry.value.end());
            if (extra.size() % 2) extra.push_back(0);
        }
    }
    const std::size_t link = tiff.size() + ifd.size();
    for (auto b : le(0, 4)) ifd.push_back(b);
    tiff.insert(tiff.end(), ifd.begin(), ifd.end());
    tiff.insert(tiff.end(), extra.begin(), extra.end());
    return {start, link};
}

void patch(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Laid out as cameras write it, orientation 6 (a phone held upright).
Bytes camera_like_app1() {
    Bytes tiff{'I', 'I', 0x2a, 0, 8, 0, 0, 0};
    const auto [ifd0, ifd0_link] = append_ifd(
        tiff, {ascii(0x010f, "ExampleMaker"), ascii(0x0110, "Example Camera 7"), short_entry(0x0112, 6),
               rational(0x011a, 72, 1), rational(0x011b, 72, 1), short_entry(0x0128, 2),
               ascii(0x0131, "Firmware 1.2.3"), ascii(0x0132, "2024:05:01 12:34:56"), short_entry(0x0213, 1),
               long_entry(0x8769, 0), long_entry(0x8825, 0)});
    const std::size_t exif_pointer = ifd0 + 2 + 9 * 12 + 8, gps_pointer = ifd0 + 2 + 10 * 12 + 8;
    std::vector<Entry> exif{rational(0x829a, 1, 120), rational(0x829d, 18, 10), short_entry(0x8822, 2),
                            short_entry(0x8827, 100), undefined(0x9000, 4, '0'),
                            ascii(0x9003, "2024:05:01 12:34:56"), ascii(0x9004, "2024:05:01 12:34:56"),
                            undefined(0x9101, 4, 1), rational(0x9201, 6906, 1000), rational(0x9202, 170, 100),
                            rational(0x9204, 0, 1), short_entry(0x9207, 5), short_entry(0x9209, 16),
                            rational(0x920a, 4250, 1000), undefined(0x927c, 6000, 3), ascii(0x9290, "123"),
                            ascii(0x9291, "123"), ascii(0x9292, "123"), undefined(0xa000, 4, '0'),
                            short_entry(0xa001, 1), long_entry(0xa002, 4032), long_entry(0xa003, 3024),
                            short_entry(0xa217, 2), undefined(0xa300, 1, 3), short_entry(0xa401, 1),
                            short_entry(0xa402, 0), short_entry(0xa403, 0), short_entry(0xa405, 26),
                            short_entry(0xa406, 0), ascii(0xa433, "ExampleMaker"),
                            ascii(0xa434, "Example lens 4.25mm f/1.7")};
    patch(tiff, exif_pointer, append_ifd(tiff, exif).first);
    std::vector<Entry> gps{undefined(0x0000, 4, 2), ascii(0x0001, "N"), {0x0002, 5, 3, Bytes(24, 1)},
                           ascii(0x0003, "E"), {0x0004, 5, 3, Bytes(24, 2)}, undefined(0x0005, 1, 0),
                           rational(0x0006, 12000, 100), ascii(0x001d, "2024:05:01")};
    patch(tiff, gps_pointer, append_ifd(tiff, gps).first);
    const std::size_t thumbnail_bytes = 8000;
    const auto [ifd1, ifd1_link] =
        append_ifd(tiff, {short_entry(0x0103, 6), long_entry(0x0201, 0), long_entry(0x0202, thumbnail_bytes)});
    (void)ifd1_link;
    patch(tiff, ifd0_link, ifd1);
    patch(tiff, ifd1 + 2 + 12 + 8, static_cast<std::uint32_t>(tiff.size()));
    Bytes thumbnail(thumbnail_bytes, 0x55);
    thumbnail[0] = 0xff, thumbnail[1] = 0xd8;
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    return app1;
}

int orientation_of(ExifData* data) {
    int value = 0;
    if (ExifEntry* entry = data ? exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION) : nullptr)
        value = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (data) exif_data_unref(data);
    return value;
}

// As its documentation shows it used: the loaded data is also checked and
// completed against the standard.
int libexif_orientation(const Bytes& block) {
    return orientation_of(exif_data_new_from_data(block.data(), static_cast<unsigned>(block.size())));
}

// Loading only, without the checking and completing.
int libexif_load_only(const Bytes& block) {
    ExifData* data = exif_data_new();
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, block.data(), static_cast<unsigned>(block.size()));
    return orientation_of(data);
}

int own_orientation(const Bytes& block) {
    const auto result = orvel::media::read_exif_orientation(block);
    return result.found ? static_cast<int>(result.orientation) : 0;
}

template <class Read>
double nanoseconds_per_read(const Bytes& block, Read read, int expected) {
    constexpr int kReads = 20000;
    int agreeing = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kReads; ++i) agreeing += read(block) == expected;
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (agreeing != kReads) std::printf("  (a reader disagreed with the block)\n");
    return took.count() / kReads;
}

}  // namespace

int main() {
    const Bytes block = camera_like_app1();
    std::printf("camera-like APP1 block: %zu bytes\n", block.size());
    for (int round = 0; round < 3; ++round)
        std::printf("libexif %9.0f ns, loading only %9.0f ns, orvel's reader %6.1f ns per block\n",
                    nanoseconds_per_read(block, libexif_orientation, 6),
                    nanoseconds_per_read(block, libexif_load_only, 6),
                    nanoseconds_per_read(block, own_orientation, 6));
    return 0;
}
EOF

cc -O2 -o "$work/empty" "$work/empty.c"
cc -O2 -o "$work/with_libexif" "$work/with_libexif.c" -Wl,--no-as-needed -lexif
cc -O2 -o "$work/spawn_timer" "$work/spawn_timer.c"
g++ -O2 -std=c++23 -I"$root/src" -o "$work/parse" "$work/parse.cpp" "$root/src/media/exif.cpp" -lexif -lfmt

echo "libraries of with_libexif: $(ldd "$work/with_libexif" | awk '{print $1}' | tr '\n' ' ')"
(cd "$work" && ./spawn_timer "$runs" ./empty ./with_libexif)
"$work/parse"
