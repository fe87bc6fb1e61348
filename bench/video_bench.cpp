// Measures decoding a 1080p30 video for a 1920x1080 screen in fill mode:
// H.264 and VP9, with one codec thread or FFmpeg's automatic count, scaled
// by libswscale straight into the frame or converted at the source's size
// and then scaled by the stills' own scaler. Every configuration runs in a
// fresh copy of this program, decoding every frame of SECONDS of video as
// fast as it can on one thread (the worker's work without the waiting), so
// its processor time and peak RSS are that work's alone. Reported side by
// side: CPU seconds per second of video (below 1 keeps up in real time)
// and peak RSS.
//
//   video_bench [--seconds N] [clip ...]
//
// Without clips it makes its own with the ffmpeg command from the testsrc2
// source (full motion, noise and text): a 1080p30 H.264 MP4 and VP9 WebM,
// and a 720p30 H.264 MP4 that is scaled up.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/scaler.hpp"
#include "media/video_converter.hpp"
#include "media/video_decoder.hpp"

extern char** environ;

namespace {

using orvel::config::ScaleMode;
using namespace orvel::media;

constexpr std::uint32_t kScreenWidth = 1920;
constexpr std::uint32_t kScreenHeight = 1080;

enum class Scaler { Swscale, Own };

// Decodes `seconds` of `clip` and scales every frame; the child's work.
int decode(const std::string& clip, int threads, Scaler scaler, double seconds) {
    auto decoder = VideoDecoder::open(clip, {.codec_threads = threads, .hardware = HardwareDecoding::None});
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().report().c_str());
        return 1;
    }
    const FfmpegFunctions& av = (*decoder)->functions();
    VideoConverter to_screen(av, kScreenWidth, kScreenHeight, ScaleMode::Fill);
    VideoConverter to_source(av, (*decoder)->width(), (*decoder)->height(), ScaleMode::Stretch);
    VideoFrame frame;
    RgbaImage converted;
    std::size_t checksum = 0;
    for (;;) {
        auto picture = (*decoder)->next();
        if (!picture) {
            std::fprintf(stderr, "%s\n", picture.error().report().c_str());
            return 1;
        }
        if (picture->time.count() > seconds * 1e9) break;
        if (scaler == Scaler::Swscale) {
            if (!to_screen.convert(*picture->frame, frame)) return 1;
            checksum += frame.pixels[frame.pixels.size() / 2];
            continue;
        }
        // The channel order does not matter to the resampler's cost.
        if (!to_source.convert(*picture->frame, frame)) return 1;
        converted.width = frame.width;
        converted.height = frame.height;
        converted.pixels.swap(frame.pixels);
        const RgbaImage scaled = scale_image(converted, kScreenWidth, kScreenHeight, ScaleMode::Fill);
        converted.pixels.swap(frame.pixels);
        checksum += scaled.pixels[scaled.pixels.size() / 2];
    }
    // Used, so that the work is not optimised away.
    return checksum == std::size_t(-1) ? 2 : 0;
}

struct Measure {
    double cpu_seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

Measure run_child(const std::string& self, const std::string& clip, int threads, Scaler scaler, double seconds) {
    const std::vector<std::string> arguments{self,
                                             "--child",
                                             clip,
                                             std::to_string(threads),
                                             scaler == Scaler::Own ? "own" : "swscale",
                                             std::to_string(seconds)};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measure measure;
    measure.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    measure.cpu_seconds =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    measure.peak_kib = usage.ru_maxrss;
    return measure;
}

bool make_clip(const std::string& path, const std::vector<std::string>& encoder, double seconds,
               const char* size = "1920x1080") {
    if (std::filesystem::exists(path)) return true;
    std::string command = fmt::format(
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s={}:r=30:d={} ", size, seconds);
    for (const auto& argument : encoder) command += argument + " ";
    command += path;
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return decode(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "own") == 0 ? Scaler::Own : Scaler::Swscale,
                      std::atof(argv[5]));
    double seconds = 5;
    std::vector<std::string> clips;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            clips.emplace_back(argv[i]);
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe");
    if (clips.empty()) {
        const std::string dir = (std::filesystem::temp_directory_path() / "orvel-video-bench").string();
        std::filesystem::create_directories(dir);
        const std::string h264 = dir + "/testsrc2-1080p30-h264.mp4";
        const std::string vp9 = dir + "/testsrc2-1080p30-vp9.webm";
        // Upscaled, where the scalers differ in more than the conversion.
        const std::string small = dir + "/testsrc2-720p30-h264.mp4";
        if (!make_clip(h264, {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"}, seconds) ||
            !make_clip(
                vp9,
                {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M", "-pix_fmt", "yuv420p"},
                seconds) ||
            !make_clip(small, {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"}, seconds, "1280x720")) {
            std::fprintf(stderr, "ffmpeg could not make the clips\n");
            return 1;
        }
        clips = {h264, vp9, small};
    }
    std::printf("%-34s %-8s %-8s %12s %10s\n", "clip", "threads", "scaler", "cpu/video s", "peak MiB");
    for (const auto& clip : clips) {
        for (const int threads : {1, 2, 0}) {
            for (const Scaler scaler : {Scaler::Swscale, Scaler::Own}) {
                const Measure m = run_child(self, clip, threads, scaler, seconds);
                std::printf(
                    "%-34s %-8s %-8s %12s %10.1f\n", std::filesystem::path(clip).filename().c_str(),
                    threads == 0 ? "auto" : std::to_string(threads).c_str(), scaler == Scaler::Own ? "own" : "swscale",
                    m.ok ? fmt::format("{:.3f}", m.cpu_seconds / seconds).c_str() : "failed", m.peak_kib / 1024.0);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
