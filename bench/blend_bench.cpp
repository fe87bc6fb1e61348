// Where a transition's fade is best blended: in the X server through the
// RENDER extension, or in this process (the compiler's vectorised loop) and
// uploaded through MIT-SHM. Thirty steps of a full-screen fade at the
// screen's size, each drawn into a pixmap, made the root's background and
// painted, with a round trip per step so that the server's work is counted
// inside the run; the CPU of this process and of the server (every thread,
// from /proc/PID/task/*/schedstat). A wipe of plain copies for scale.
//
//   Xvfb :9 -noreset -screen 0 1920x1080x24 & DISPLAY=:9 build/bench/blend_bench $!
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSteps = 30;

// CPU time of every thread of `pid`, in milliseconds.
double cpu_ms(const std::string& pid) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
        std::ifstream stat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (stat >> nanoseconds) total += nanoseconds / 1e6;
    }
    return total;
}

void round_trip(xcb_connection_t* link) {
    std::free(xcb_get_input_focus_reply(link, xcb_get_input_focus(link), nullptr));
}

struct Screen {
    xcb_connection_t* link;
    xcb_screen_t* screen;
    std::uint16_t width, height;
    xcb_gcontext_t gc;
    xcb_render_pictformat_t format;
};

xcb_render_pictformat_t rgb_format(xcb_connection_t* link) {
    auto* formats = xcb_render_query_pict_formats_reply(link, xcb_render_query_pict_formats(link), nullptr);
    xcb_render_pictformat_t found = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem; xcb_render_pictforminfo_next(&it))
        if (it.data->depth == 24 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.red_mask == 0xff &&
            it.data->direct.red_shift == 16)
            found = it.data->id;
    std::free(formats);
    return found;
}

// A screen-sized pixmap filled with a pattern of its own.
xcb_pixmap_t patterned_pixmap(const Screen& s, int seed) {
    const xcb_pixmap_t pixmap = xcb_generate_id(s.link);
    xcb_create_pixmap(s.link, 24, pixmap, s.screen->root, s.width, s.height);
    constexpr int kBand = 64;
    std::vector<std::uint8_t> band(std::size_t{s.width} * 4 * kBand);
    for (int y = 0; y < s.height; y += kBand) {
        const int rows = std::min(kBand, s.height - y);
        for (std::size_t i = 0; i < band.size(); i += 4) {
            band[i] = static_cast<std::uint8_t>(seed ? 200 : i / 4);
            band[i + 1] = static_cast<std::uint8_t>(y + i / 4 / s.width);
            band[i + 2] = static_cast<std::uint8_t>(seed ? 30 : 200);
            band[i + 3] = 255;
        }
        xcb_put_image(s.link, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, s.gc, s.width, rows, 0, y, 0, 24,
                      std::uint32_t(s.width) * 4 * rows, band.data());
    }
    return pixmap;
}

xcb_render_picture_t picture_of(const Screen& s, xcb_pixmap_t pixmap) {
    const xcb_render_picture_t picture = xcb_generate_id(s.link);
    xcb_render_create_picture(s.link, picture, pixmap, s.format, 0, nullptr);
    return picture;
}

void show(const Screen& s, xcb_pixmap_t pixmap) {
    xcb_change_window_attributes(s.link, s.screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(s.link, 0, s.screen->root, 0, 0, s.width, s.height);
    round_trip(s.link);
}

void composite_over(const Screen& s, xcb_render_picture_t source, xcb_render_picture_t target, double alpha) {
    const xcb_render_picture_t mask = xcb_generate_id(s.link);
    xcb_render_create_solid_fill(s.link, mask, {0, 0, 0, static_cast<std::uint16_t>(alpha * 0xffff)});
    xcb_render_composite(s.link, XCB_RENDER_PICT_OP_OVER, source, mask, target, 0, 0, 0, 0, 0, 0, s.width, s.height);
    xcb_render_free_picture(s.link, mask);
}

void measure(const char* label, const std::string& server_pid, const std::function<void(int step)>& step) {
    const double own = cpu_ms("self"), server = cpu_ms(server_pid);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= kSteps; ++i) step(i);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const double own_cpu = cpu_ms("self") - own, server_cpu = cpu_ms(server_pid) - server;
    std::printf("%-34s %7.1f ms wall  CPU: here %6.1f ms, server %6.1f ms, total %6.1f ms\n", label, wall, own_cpu,
                server_cpu, own_cpu + server_cpu);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: blend_bench X_SERVER_PID\n");
        return 2;
    }
    const std::string server_pid = argv[1];
    xcb_connection_t* link = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(link)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(link)).data;
    Screen s{link, screen, screen->width_in_pixels, screen->height_in_pixels, xcb_generate_id(link), rgb_format(link)};
    if (s.format == 0) {
        std::fprintf(stderr, "no 24-bit RENDER format\n");
        return 1;
    }
    xcb_create_gc(link, s.gc, screen->root, 0, nullptr);
    const xcb_pixmap_t from = patterned_pixmap(s, 0), to = patterned_pixmap(s, 1);
    const xcb_pixmap_t buffers[2] = {patterned_pixmap(s, 0), patterned_pixmap(s, 0)};
    const xcb_render_picture_t from_picture = picture_of(s, from), to_picture = picture_of(s, to);
    const xcb_render_picture_t buffer_pictures[2] = {picture_of(s, buffers[0]), picture_of(s, buffers[1])};
    round_trip(link);
    std::printf("%d steps of a %ux%u fade\n", kSteps, s.width, s.height);

    // Each step drawn afresh: the old picture copied, the new one over it.
    measure("RENDER, old copied each step", server_pid, [&](int i) {
        xcb_render_composite(link, XCB_RENDER_PICT_OP_SRC, from_picture, 0, buffer_pictures[i % 2], 0, 0, 0, 0, 0, 0,
                             s.width, s.height);
        composite_over(s, to_picture, buffer_pictures[i % 2], double(i) / kSteps);
        show(s, buffers[i % 2]);
    });

    // Each buffer built on the step it holds (two steps back): the new
    // picture over it at the alpha that brings it to this step.
    for (const xcb_pixmap_t buffer : buffers) xcb_copy_area(link, from, buffer, s.gc, 0, 0, 0, 0, s.width, s.height);
    double held[2] = {0, 0};
    measure("RENDER, over the step held", server_pid, [&](int i) {
        const double progress = double(i) / kSteps;
        double& back = held[i % 2];
        composite_over(s, to_picture, buffer_pictures[i % 2], (progress - back) / (1 - back < 1e-9 ? 1 : 1 - back));
        back = progress;
        show(s, buffers[i % 2]);
    });

    // Blended here and uploaded through one shared segment.
    const std::size_t bytes = std::size_t{s.width} * s.height * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    auto* shared = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    shmctl(id, IPC_RMID, nullptr);
    const std::uint32_t segment = xcb_generate_id(link);
    xcb_shm_attach(link, segment, id, 0);
    std::vector<std::uint8_t> old_pixels(bytes), new_pixels(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        old_pixels[i] = static_cast<std::uint8_t>(i * 7);
        new_pixels[i] = static_cast<std::uint8_t>(i * 13);
    }
    measure("here (vectorised) + MIT-SHM", server_pid, [&](int i) {
        // Locals, so that the compiler knows the stores into the segment
        // change none of them, and vectorises the loop.
        const unsigned weight = 256 * i / kSteps;
        const std::size_t count = bytes;
        const std::uint8_t* __restrict__ old_bytes = old_pixels.data();
        const std::uint8_t* __restrict__ new_bytes = new_pixels.data();
        std::uint8_t* __restrict__ out = shared;
        for (std::size_t k = 0; k < count; ++k)
            out[k] = static_cast<std::uint8_t>((old_bytes[k] * (256 - weight) + new_bytes[k] * weight) >> 8);
        xcb_shm_put_image(link, buffers[i % 2], s.gc, s.width, s.height, 0, 0, s.width, s.height, 0, 0, 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment, 0);
        show(s, buffers[i % 2]);
    });

    // For scale: a wipe, the old picture and a growing part of the new one.
    measure("wipe, two copies each step", server_pid, [&](int i) {
        const auto covered = static_cast<std::uint16_t>(s.width * i / kSteps);
        xcb_copy_area(link, from, buffers[i % 2], s.gc, 0, 0, 0, 0, s.width, s.height);
        xcb_copy_area(link, to, buffers[i % 2], s.gc, s.width - covered, 0, s.width - covered, 0, covered, s.height);
        show(s, buffers[i % 2]);
    });

    xcb_shm_detach(link, segment);
    shmdt(shared);
    xcb_disconnect(link);
}
