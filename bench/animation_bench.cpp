// Measures animation presentation at 1920x1080 on a private Xvfb: the CPU
// one presented frame costs in this process and in the X server for each
// way of getting frames to the server, the CPU share of the foreground
// player at 30 and 60 fps, and the resident memory while it plays N frames.
//
//   animation_bench [--frames N] [--seconds S]

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "x11/animation_loop.hpp"
#include "x11/animation_renderer.hpp"
#include "x11/connection.hpp"
#include "x11/screen_frame.hpp"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

// Works in two roles, chosen by --play. Without it, main starts a virtual X server, points DISPLAY
// at it, times four ways of showing the same noise frames through measure, then starts this
// program four more times through run_fresh. With it, the process joins the parent's server and
// only calls play. CPU figures are differences between two readings, one from this process's own
// clock and one from /proc for the server, so the server's pid is handed to measure and, on the
// command line, to the children. The Xvfb object has to outlive all of these runs, because its
// destructor ends the server.
extern "C" char** environ;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

// Counts the time of all threads in this process, so in play the sampling thread's own small cost
// is part of the result.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double other_process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the parenthesised command name; utime and stime are the
    // 14th and 15th fields overall.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    // Starts two past the parenthesis, at field 3, so fields[0] is field 3 and fields[11] and
    // fields[12] are fields 14 and 15. Searching for the last parenthesis matters because a
    // command name may itself contain spaces or parentheses.
    for (std::size_t i = close + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // The kernel counts these times in ticks, which limits the resolution: at 100 ticks per second
    // one tick is 10 ms, or 0.05 ms per frame when spread over 200 frames.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number is in kB with padding before it and a unit after it; stol skips the first and
    // stops at the second. A missing line gives 0, which leaves a running maximum unchanged.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Owns the server process: start launches it and waits for its display number, and the destructor
// terminates and reaps it.
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    static Xvfb start() {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        // The child inherits the pipe under the same descriptor number, so the number can be
        // passed as text. With -displayfd the server picks a free display itself and writes it
        // there once it is ready, so no display number is fixed here and no delay is needed.
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", screen};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Xvfb server;
        if (posix_spawnp(&server.pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
        // The parent's copy of the write end has to go before reading; otherwise a server that
        // exits without writing would leave read waiting for an end of file that cannot come.
        close(fds[1]);
        char buffer[32] = {};
        std::size_t got = 0;
        // A pipe may deliver the number in pieces, so reading goes on until the newline, the end
        // of file or a full buffer. The last byte stays zero, which keeps the buffer a valid
        // string for strcspn.
        while (got < sizeof buffer - 1) {
            const ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(buffer, '\n', got)) break;
        }
        close(fds[0]);
        server.display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
        return server;
    }

    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The same seed gives the same picture, so the different upload methods are compared on equal
// content. Three random bytes fill the colour channels and alpha is opaque; one image takes 1920 *
// 1080 * 4 = 8,294,400 bytes.
media::RgbaImage noisy_frame(std::uint32_t seed) {
    media::RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const std::uint32_t value = random();
        std::memcpy(&image.pixels[i], &value, 3);
        image.pixels[i + 3] = 255;
    }
    return image;
}

// The server handles one connection's requests in order, so this reply shows that it has dealt
// with the requests sent before it.
void round_trip(xcb_connection_t* link) {
    std::free(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
}

struct Cost {
    double client_ms = 0;
    double server_ms = 0;
    double wall_ms = 0;
};

template <class Present>
Cost measure(const Xvfb& server, xcb_connection_t* link, int frames, Present present) {
    // Ten unmeasured frames warm up both processes, enough to touch each of main's eight distinct
    // frames once. The round trip after them keeps their server work out of the baseline.
    for (int i = 0; i < 10; ++i) present(i);
    round_trip(link);
    const double client = process_cpu_seconds();
    const double xserver = other_process_cpu_seconds(server.pid);
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        present(i);
        // The players wait between frames; the round trip stands in for that
        // and keeps the client from running ahead of the server.
        round_trip(link);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Turns seconds over the whole run into milliseconds per frame, so frames must not be zero.
    // The wall time includes the round trips.
    return {(process_cpu_seconds() - client) * 1000 / frames,
            (other_process_cpu_seconds(server.pid) - xserver) * 1000 / frames, wall * 1000 / frames};
}

void report(const char* name, const Cost& cost) {
    std::printf("  %-34s client %6.2f ms   X server %6.2f ms   wall %6.2f ms\n", name, cost.client_ms, cost.server_ms,
                cost.wall_ms);
}

media::Animation make_animation(int count, std::chrono::nanoseconds delay) {
    media::Animation animation;
    for (int i = 0; i < count; ++i) {
        animation.frames.push_back({noisy_frame(static_cast<std::uint32_t>(i)), delay});
        animation.total_duration += delay;
    }
    return animation;
}

// Plays `count` frames under `max_fps` for `seconds` and reports the CPU
// share of this process and of the X server, measured after the first
// cycle, and the resident memory while playing.
void play(pid_t server_pid, x11::Connection& connection, int count, std::uint32_t max_fps, double seconds,
          x11::FrameUpload upload) {
    // A delay of 10 ms asks for 100 fps, more than either cap main passes, so the cap and not the
    // animation is meant to set the pace.
    auto loop = x11::AnimationLoop::create(make_animation(count, std::chrono::milliseconds(10)), connection, max_fps,
                                           config::ScaleMode::Fill, true, upload);
    if (!loop) {
        std::printf("create failed: %s\n", loop.error().report().c_str());
        return;
    }
    auto stop = loop->stop_flag();
    long peak_kib = 0;
    double client = 0, xserver = 0, wall = 0;
    // Measures from a second thread because run occupies this one. The results are written through
    // references and may be read only after the join.
    std::thread timer([&] {
        // One whole cycle first: the server faults in each shared frame the
        // first time it reads it, a cost paid once.
        std::this_thread::sleep_for(std::chrono::duration<double>(0.5 + double(count) / max_fps));
        const auto measured_from = Clock::now();
        // Holds the starting reading until the window ends, when the same variable becomes the
        // difference.
        client = process_cpu_seconds();
        xserver = other_process_cpu_seconds(server_pid);
        while (Clock::now() < measured_from + std::chrono::duration<double>(seconds)) {
            peak_kib = std::max(peak_kib, resident_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        client = process_cpu_seconds() - client;
        xserver = other_process_cpu_seconds(server_pid) - xserver;
        wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
        stop->store(true);
    });
    auto played = loop->run(connection);
    timer.join();
    // One unpacked frame is 8.2944 MB, and 60 MB is allowed on top: 30 frames give about 308.8 MB.
    // The limit is only printed beside the measured value, not enforced.
    const double limit_mb = count * 8.2944 + 60;
    // The time per frame assumes that playback keeps up with the cap: 0.5 s of CPU over 5 s at 30
    // fps is 10 % and 500 / 150 = 3.33 ms. The upload name comes from the loop, not from the
    // requested argument.
    std::printf(
        "  %3u fps cap, %3d frames, %-8s: player CPU %5.1f %% (%.2f ms/frame), X server CPU %5.1f %%, "
        "RSS %6.1f MB (limit %6.1f MB)%s\n",
        max_fps, count, loop->upload() == x11::FrameUpload::SharedMemory ? "MIT-SHM" : "PutImage", client / wall * 100,
        client * 1000 / (wall * max_fps), xserver / wall * 100, static_cast<double>(peak_kib) / 1000.0, limit_mb,
        played ? "" : " (run failed)");
    std::move(*loop).destroy(connection);
}

// Runs this program again with `arguments`, so that a measurement of
// resident memory sees a process that did nothing else.
void run_fresh(const std::vector<std::string>& arguments) {
    // Parent and child share standard output, so text still buffered here could otherwise appear
    // after the child's lines.
    std::fflush(stdout);
    std::vector<std::string> args{"animation_bench"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return;
    // Waiting here keeps the runs one after another, so that two players never load the server
    // together.
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 30;
    double seconds = 5;
    std::uint32_t play_fps = 0;
    bool shm = true;
    pid_t server_pid = -1;
    // Reads flags in pairs with their values; an unknown flag is skipped together with its value,
    // and a last flag without one is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--play") == 0) play_fps = static_cast<std::uint32_t>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--upload") == 0) shm = std::strcmp(argv[i + 1], "shm") == 0;
        if (std::strcmp(argv[i], "--server-pid") == 0) server_pid = std::atoi(argv[i + 1]);
    }
    if (play_fps != 0) {
        // A child run by run_fresh: DISPLAY names the parent's server.
        auto connection = x11::Connection::create();
        if (!connection) return 1;
        play(server_pid, *connection, frames, play_fps, seconds,
             shm ? x11::FrameUpload::SharedMemory : x11::FrameUpload::PutImage);
        return 0;
    }

    Xvfb server = Xvfb::start();
    // The children started later inherit this variable, which is how they find the server.
    setenv("DISPLAY", server.display.c_str(), 1);
    auto connection = x11::Connection::create();
    if (!connection) {
        std::printf("%s\n", connection.error().report().c_str());
        return 1;
    }
    xcb_connection_t* link = connection->xcb();
    constexpr int kDistinct = 8;
    constexpr int kMeasured = 200;

    std::printf("Per presented frame at %ux%u (%d frames, each followed by a round trip):\n", kWidth, kHeight,
                kMeasured);
    {
        std::vector<media::RgbaImage> images;
        for (int i = 0; i < kDistinct; ++i) images.push_back(noisy_frame(static_cast<std::uint32_t>(i)));
        auto renderer = x11::AnimationRenderer::create(*connection, x11::FrameUpload::PutImage);
        report("PutImage, converted per frame", measure(server, link, kMeasured, [&](int i) {
                   (void)renderer->render_frame(*connection, images[static_cast<std::size_t>(i % kDistinct)]);
                   (void)renderer->present(*connection);
               }));
    }
    for (const auto upload : {x11::FrameUpload::PutImage, x11::FrameUpload::SharedMemory}) {
        auto renderer = x11::AnimationRenderer::create(*connection, upload);
        std::vector<x11::ScreenFrame> prepared;
        for (int i = 0; i < kDistinct; ++i)
            prepared.push_back(
                std::move(*renderer->prepare_frame(*connection, noisy_frame(static_cast<std::uint32_t>(i)))));
        report(
            upload == x11::FrameUpload::PutImage ? "PutImage, held in server layout" : "MIT-SHM, held in server layout",
            measure(server, link, kMeasured, [&](int i) {
                (void)renderer->render_frame(*connection, prepared[static_cast<std::size_t>(i % kDistinct)]);
                (void)renderer->present(*connection);
            }));
    }
    {
        // Every frame uploaded once into its own pixmap; showing one is a
        // server-side copy into the back buffer.
        auto renderer = x11::AnimationRenderer::create(*connection, x11::FrameUpload::PutImage);
        // Filling the pixmaps happens before measure, so the uploads are not counted. They use the
        // root's depth because CopyArea requires source and target to have the same depth.
        std::vector<xcb_pixmap_t> pixmaps;
        for (int i = 0; i < kDistinct; ++i) {
            const xcb_pixmap_t pixmap = xcb_generate_id(link);
            xcb_create_pixmap(link, connection->root_depth(), pixmap, connection->root(), kWidth, kHeight);
            auto frame = renderer->prepare_frame(*connection, noisy_frame(static_cast<std::uint32_t>(i)));
            (void)renderer->render_frame(*connection, *frame);
            xcb_copy_area(link, renderer->buffer().back(), pixmap, connection->gc(), 0, 0, 0, 0, kWidth, kHeight);
            pixmaps.push_back(pixmap);
        }
        report("server-side pixmaps (CopyArea)", measure(server, link, kMeasured, [&](int i) {
                   xcb_copy_area(link, pixmaps[static_cast<std::size_t>(i % kDistinct)], renderer->buffer().back(),
                                 connection->gc(), 0, 0, 0, 0, kWidth, kHeight);
                   (void)renderer->present(*connection);
               }));
        for (xcb_pixmap_t pixmap : pixmaps) xcb_free_pixmap(link, pixmap);
    }

    std::printf("Foreground player, %d frames, %.0f s each, each in a fresh process:\n", frames, seconds);
    // The parent's own connection stays open meanwhile, so the server is never left without a
    // client between two players.
    for (const char* upload : {"shm", "putimage"})
        for (const char* fps : {"30", "60"})
            run_fresh({"--play", fps, "--upload", upload, "--frames", std::to_string(frames), "--seconds",
                       std::to_string(seconds), "--server-pid", std::to_string(server.pid)});
    return 0;
}
