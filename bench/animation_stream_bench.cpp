// What an animation costs kept against streamed, per frame, on a 1920x1080
// screen in fill mode, measured in this process on one thread:
// - kept: the whole decode, each frame scaled and packed into the compact
//   store once (the load), then playing: each frame's changed tiles unpacked
//   into the frame before, which is all a kept frame costs from then on;
// - decode: composing each frame alone, the part of either that is the
//   format's decoder;
// - streamed: decoding and scaling every frame again, which a streamed
//   frame costs on every pass (VideoStream::open_animation's worker, taken
//   as fast as it makes frames).
// Beside them the compact store's size, which [animation] frame_memory_mb
// is measured against, and the most the streamed play added to this
// process's resident memory (the stream's queue and spare frames, the
// decoder's canvases and the file's bytes). Processor time is this process's user + system time.
//
//   animation_stream_bench [--passes N] [clip ...]
//
// Without clips it makes its own with the ffmpeg command: small loops of the
// kinds usually set as wallpapers (flat-coloured pixel art, a looping
// cartoon-like scene, a short full-motion clip) and the full-motion
// 60-frame 480x270 GIF of noisy video that does not pack.

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/animation_decode.hpp"
#include "media/playback.hpp"
#include "media/video_stream.hpp"
#include "util/atomic_file.hpp"

namespace {

using orvel::config::ScaleMode;
using namespace orvel::media;

constexpr std::uint16_t kScreenWidth = 1920;
constexpr std::uint16_t kScreenHeight = 1080;

// Resident memory in MiB, from /proc/self/statm.
double resident_mib() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0 : 0;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    std::size_t frames = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double store_mib = 0;
    double decode_ms_per_frame = 0;
    double load_ms_per_frame = 0;
    double kept_ms_per_frame = 0;
    double streamed_ms_per_frame = 0;
    double streamed_peak_mib = 0;
};

bool measure_kept(const std::string& clip, Figures& figures) {
    auto bytes = orvel::util::read_file(clip);
    if (!bytes) return false;
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    // The decode alone, every frame composed and let go.
    const double decode_start = cpu_seconds();
    auto composed = decode_animation(file, clip, [](AnimationFrame) { return orvel::Status{}; });
    if (!composed) return false;
    figures.decode_ms_per_frame = (cpu_seconds() - decode_start) * 1e3 / static_cast<double>(composed->frame_count);
    const double start = cpu_seconds();
    auto decoded = decode_animation(file, clip);
    if (!decoded) {
        std::fprintf(stderr, "%s: %s\n", clip.c_str(), decoded.error().report().c_str());
        return false;
    }
    figures.frames = decoded->frame_count;
    figures.width = decoded->animation.frames.front().image.width;
    figures.height = decoded->animation.frames.front().image.height;
    const TileGrid grid(kScreenWidth, kScreenHeight);
    auto store = prepare_compact_frames(std::move(decoded->animation), grid, ScaleMode::Fill);
    if (!store) return false;
    figures.load_ms_per_frame = (cpu_seconds() - start) * 1e3 / static_cast<double>(figures.frames);
    figures.store_mib = static_cast<double>(store->byte_size()) / 1048576.0;

    // Playing a pass: each frame's changes over the frame before, the loop's
    // changes leading to the first.
    std::vector<std::uint8_t> frame(grid.frame_bytes());
    if (!store->changes(0, true).apply(grid, frame)) return false;
    const double play_start = cpu_seconds();
    for (std::size_t index = 1; index <= store->size(); ++index)
        if (!store->changes(index % store->size()).apply(grid, frame)) return false;
    figures.kept_ms_per_frame = (cpu_seconds() - play_start) * 1e3 / static_cast<double>(store->size());
    return true;
}

bool measure_streamed(const std::string& clip, int passes, Figures& figures) {
    VideoStreamOptions options;
    options.target_width = kScreenWidth;
    options.target_height = kScreenHeight;
    options.mode = ScaleMode::Fill;
    const double resident_before = resident_mib();
    const double start = cpu_seconds();
    auto stream = VideoStream::open_animation(clip, clip, options);
    if (!stream) {
        std::fprintf(stderr, "%s: %s\n", clip.c_str(), stream.error().report().c_str());
        return false;
    }
    std::size_t taken = 0;
    const auto far = std::chrono::hours(24 * 365);
    for (;;) {
        auto frame = (*stream)->take_due(far);
        if (!frame) {
            if ((*stream)->failure()) return false;
            // Waited for on its descriptor, as the daemon waits, so that the
            // wait costs no processor time.
            pollfd ready{(*stream)->ready_fd(), POLLIN, 0};
            ::poll(&ready, 1, 1000);
            continue;
        }
        const std::uint64_t pass = frame->pass;
        (*stream)->give_back(std::move(*frame));
        figures.streamed_peak_mib = std::max(figures.streamed_peak_mib, resident_mib() - resident_before);
        if (pass >= static_cast<std::uint64_t>(passes)) break;
        ++taken;
    }
    figures.streamed_ms_per_frame = (cpu_seconds() - start) * 1e3 / static_cast<double>(taken);
    return true;
}

bool make_clips(const std::filesystem::path& dir, std::vector<std::string>& clips) {
    struct Recipe {
        const char* name;
        const char* source;
    };
    // Each is scaled to its size and quantized to a GIF palette by ffmpeg.
    const std::array<Recipe, 5> recipes{{
        {"pixel-art-160x90.gif", "testsrc=s=160x90:r=8:d=2"},
        {"cartoon-320x240.gif", "testsrc=s=320x240:r=12:d=2"},
        {"life-320x180.gif", "life=s=320x180:r=10:mold=10:life_color=#e0c040:death_color=#204060,trim=duration=3"},
        {"motion-480x270.gif", "testsrc2=s=480x270:r=25:d=2"},
        {"noise-480x270.gif", "testsrc2=s=480x270:r=30:d=2,noise=alls=30:allf=t"},
    }};
    for (const Recipe& recipe : recipes) {
        const auto path = dir / recipe.name;
        clips.push_back(path.string());
        if (std::filesystem::exists(path)) continue;
        const std::string command = fmt::format(
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i '{}' -vf "
            "'split[a][b];[a]palettegen=stats_mode=full[p];[b][p]paletteuse=dither=none' '{}'",
            recipe.source, path.string());
        if (std::system(command.c_str()) != 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 3;
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--passes" && i + 1 < argc) {
            passes = std::atoi(argv[++i]);
        } else {
            clips.push_back(arg);
        }
    }
    if (clips.empty()) {
        const auto dir = std::filesystem::temp_directory_path() / "orvel-animation-stream-bench";
        std::filesystem::create_directories(dir);
        if (!make_clips(dir, clips)) {
            std::fprintf(stderr, "ffmpeg could not make the clips\n");
            return 1;
        }
    }
    std::printf("%-24s %7s %9s %10s %16s %14s %14s %18s %8s %13s\n", "clip", "frames", "size", "store MiB",
                "decode ms/frame", "load ms/frame", "kept ms/frame", "streamed ms/frame", "ratio", "streamed MiB");
    for (const std::string& clip : clips) {
        Figures figures;
        // Streamed first, so that its memory is measured above a process
        // that has held no kept frames yet.
        if (!measure_streamed(clip, passes, figures) || !measure_kept(clip, figures)) {
            std::fprintf(stderr, "%s could not be measured\n", clip.c_str());
            return 1;
        }
        std::printf("%-24s %7zu %4ux%-4u %10.1f %16.2f %14.2f %14.2f %18.2f %7.1fx %13.1f\n",
                    std::filesystem::path(clip).filename().c_str(), figures.frames, figures.width, figures.height,
                    figures.store_mib, figures.decode_ms_per_frame, figures.load_ms_per_frame,
                    figures.kept_ms_per_frame, figures.streamed_ms_per_frame,
                    figures.streamed_ms_per_frame / figures.kept_ms_per_frame, figures.streamed_peak_mib);
        // What this clip freed goes back, so the next clip's streamed
        // memory is measured above the same process.
        ::malloc_trim(0);
    }
    return 0;
}
