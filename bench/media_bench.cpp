// Times the still-image path of `orvel set`: decoding a 4000x3000 photo and
// filling a 1920x1080 screen with it, fused (load_file_scaled) and unfused
// (load_file, then scale_image). Every run happens in a fresh copy of this
// program, as `orvel set` would: its memory is all new (on a virtual machine,
// faulting memory in can cost more than decoding into it) and its peak RSS is
// that of a process doing only that work. Reported: the median wall and CPU
// time of the runs and the largest peak RSS.
//
//   media_bench [--runs N] [--width W --height H] [photo.jpg|photo.png ...]
//
// Without files it writes its own photo-like JPEG (quality 90) and PNG into
// a temporary directory.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "media/loader.hpp"
#include "media/scaler.hpp"

namespace {

using orvel::config::ScaleMode;
using orvel::media::ImageLoader;

extern "C" char** environ;

// Smooth colour fields with a little noise, which compresses like a photo
// (a plain gradient would be unrealistically cheap to decode).
std::vector<std::uint8_t> photo_like_rgb(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const float u = static_cast<float>(x) / width;
            const float v = static_cast<float>(y) / height;
            const float base[3] = {
                128 + 100 * std::sin(6.0f * u + 2.0f * v),
                128 + 90 * std::cos(4.0f * v - 3.0f * u * v),
                128 + 80 * std::sin(9.0f * u * v + 1.0f),
            };
            for (int c = 0; c < 3; ++c)
                rgb[(std::size_t{y} * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0.0f, 255.0f));
        }
    }
    return rgb;
}

bool write_jpeg(const std::string& path, const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                std::uint32_t height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < height) {
        auto* row = const_cast<JSAMPLE*>(rgb.data() + std::size_t{info.next_scanline} * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgb, std::uint32_t width,
               std::uint32_t height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The peak RSS of this process image. (wait4's ru_maxrss would do, but
// Linux carries the parent's peak into a child spawned with vfork.)
long peak_rss_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Child mode: runs one variant `runs` times and prints the median wall and
// CPU time in ms. CPU time shows the work even on a busy machine. The parent
// asks for one run per child.
int measure(const std::string& variant, const std::string& path, int runs, std::uint32_t width, std::uint32_t height) {
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        bool ok = false;
        if (variant == "fused") {
            ok = ImageLoader::load_file_scaled(path, width, height, ScaleMode::Fill).has_value();
        } else if (variant == "unfused") {
            auto image = ImageLoader::load_file(path);
            ok = image && orvel::media::scale_image(*image, width, height, ScaleMode::Fill).width == width;
        } else if (variant == "decode") {
            ok = ImageLoader::load_file(path).has_value();
        }
        times.push_back(elapsed_ms(start));
        cpu_times.push_back(cpu_ms() - cpu_start);
        if (!ok) {
            std::fprintf(stderr, "%s failed on %s\n", variant.c_str(), path.c_str());
            return 1;
        }
    }
    std::printf("%.1f %.1f %ld\n", median(times), median(cpu_times), peak_rss_kib());
    return 0;
}

struct Measurement {
    double median_ms = 0;
    double median_cpu_ms = 0;
    long peak_rss_kib = 0;
};

bool run_child(const std::string& variant, const std::string& path, int runs, std::uint32_t width, std::uint32_t height,
               Measurement& result) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string runs_text = std::to_string(runs);
    const std::string width_text = std::to_string(width);
    const std::string height_text = std::to_string(height);
    std::vector<const char*> argv{"media_bench",     "--measure",        variant.c_str(),     path.c_str(),
                                  runs_text.c_str(), width_text.c_str(), height_text.c_str(), nullptr};
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return false;
    }
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    char* rest = nullptr;
    result.median_ms = std::strtod(output.c_str(), &rest);
    result.median_cpu_ms = std::strtod(rest, &rest);
    result.peak_rss_kib = std::strtol(rest, nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2], argv[3], std::atoi(argv[4]), static_cast<std::uint32_t>(std::atoi(argv[5])),
                       static_cast<std::uint32_t>(std::atoi(argv[6])));

    int runs = 7;
    std::uint32_t width = 1920, height = 1080;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--width" && i + 1 < argc)
            width = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else if (argument == "--height" && i + 1 < argc)
            height = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else
            files.push_back(argument);
    }

    std::filesystem::path scratch;
    if (files.empty()) {
        scratch = std::filesystem::temp_directory_path() / ("orvel-media-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
        const auto rgb = photo_like_rgb(4000, 3000);
        const std::string jpeg = (scratch / "photo.jpg").string();
        const std::string png = (scratch / "photo.png").string();
        if (!write_jpeg(jpeg, rgb, 4000, 3000) || !write_png(png, rgb, 4000, 3000)) {
            std::fprintf(stderr, "cannot write the test pictures to %s\n", scratch.c_str());
            return 1;
        }
        files = {jpeg, png};
    }

    std::printf("%-24s %-8s %10s %10s %10s   (%ux%u fill, median of %d fresh processes)\n", "file", "path", "wall ms",
                "cpu ms", "peak MiB", width, height, runs);
    int failures = 0;
    for (const auto& file : files) {
        for (const char* variant : {"fused", "unfused", "decode"}) {
            std::vector<double> wall, cpu;
            long peak_kib = 0;
            for (int run = 0; run < runs; ++run) {
                Measurement m;
                if (!run_child(variant, file, 1, width, height, m)) break;
                wall.push_back(m.median_ms);
                cpu.push_back(m.median_cpu_ms);
                peak_kib = std::max(peak_kib, m.peak_rss_kib);
            }
            if (static_cast<int>(wall.size()) != runs) {
                std::printf("%-24s %-8s failed\n", file.c_str(), variant);
                ++failures;
                continue;
            }
            std::printf("%-24s %-8s %10.1f %10.1f %10.1f\n", std::filesystem::path(file).filename().c_str(), variant,
                        median(wall), median(cpu), peak_kib / 1024.0);
        }
    }
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}
