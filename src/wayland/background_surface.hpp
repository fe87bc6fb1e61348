#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "wayland/connection.hpp"
#include "wayland/geometry.hpp"
#include "wayland/protocols.hpp"
#include "wayland/shm_buffers.hpp"

namespace orvel::wayland {

// News about one surface, as plain values.
// The surface's pixel size is new (the first configure, a new mode or scale):
// the next frame must be drawn whole at this size.
struct SurfaceResized {
    PixelSize size;
};
// The compositor will not show the surface again (its output went away):
// destroy it, and make a new one if the output comes back.
struct SurfaceClosed {};
// The compositor asked for the next frame (wl_surface.frame).
struct FrameDone {};
using SurfaceEvent = std::variant<SurfaceResized, SurfaceClosed, FrameDone>;

// The wallpaper of one output: a layer surface on the background layer,
// stretched over the whole output, under everything and taking no input,
// drawn at the output's pixel size from the surface's own two shm buffers.
//
// A frame is drawn by taking `next_buffer()`, writing what changed into it
// and handing it to `present()` with those rectangles. Frames are best drawn
// when a FrameDone asks for one; while the output is hidden (off, or under
// a fullscreen window) none comes, and `frame_awaited_since()` tells for how
// long.
class BackgroundSurface {
public:
    // Makes the surface on the output of that name, which `connection` lists.
    // The first configure arrives through the connection's dispatch; the
    // surface cannot be drawn before. `connection` is borrowed and must
    // outlive the surface.
    static Result<std::unique_ptr<BackgroundSurface>> create(Connection& connection, std::string_view output_name);
    ~BackgroundSurface();
    BackgroundSurface(const BackgroundSurface&) = delete;
    BackgroundSurface& operator=(const BackgroundSurface&) = delete;

    const std::string& output_name() const { return output_name_; }
    bool configured() const { return configured_; }
    bool closed() const { return closed_; }
    // The size in the compositor's layout, as configured.
    PixelSize logical_size() const { return logical_size_; }
    // The size of the buffers to draw: the logical size at the output's
    // scale. Empty before the first configure.
    PixelSize pixel_size() const;
    // The scale in 120ths (the fractional-scale protocol's unit): 240 for 2.
    std::uint32_t scale_120() const;

    // News since the last call, oldest first.
    std::vector<SurfaceEvent> take_events();

    // The buffer to draw the next frame into, owned by the surface (see
    // ShmBuffers::acquire: it holds the frame on screen unless
    // holds_last_frame() says otherwise). nullptr while the compositor holds
    // both buffers: dispatch and ask again. Fails before the first configure
    // and after the surface was closed.
    Result<ShmBuffer*> next_buffer();
    // Shows `buffer` (from next_buffer()) with `damage`, the rectangles that
    // changed since the previous frame, asking for a frame callback. The
    // requests go out with the connection's next flush.
    Status present(ShmBuffer& buffer, std::span<const PixelRect> damage);
    // Since when a frame callback asked for is still awaited; nullopt when
    // none is.
    std::optional<std::chrono::steady_clock::time_point> frame_awaited_since() const { return frame_requested_at_; }
    // How many buffers the surface holds now (never more than two).
    std::size_t buffer_count() const { return buffers_.allocated(); }
    // The buffer holding what the surface shows, borrowed until the next
    // next_buffer(); nullptr before the first present at this size.
    const ShmBuffer* shown_buffer() const { return buffers_.last_presented(); }
    // Lets go of the buffer the surface does not show, once the compositor
    // has released it (see ShmBuffers::release_spares).
    void release_spare_buffers() { buffers_.release_spares(); }

private:
    static const zwlr_layer_surface_v1_listener layer_listener;
    static const wl_callback_listener frame_listener;
    static const wp_fractional_scale_v1_listener fractional_scale_listener;

    BackgroundSurface(Connection& connection, std::string_view output_name);
    void on_configure(std::uint32_t serial, std::uint32_t width, std::uint32_t height);
    void on_closed();
    void on_frame_done();
    void on_preferred_scale(std::uint32_t scale_120);
    void report_size_if_new();
    // The output's integer scale as now described (1 once it is gone).
    std::int32_t output_scale() const;
    Status check_drawable() const;

    Connection& connection_;
    std::string output_name_;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_surface_ = nullptr;
    // With the compositor's fractional-scale support: the buffer is drawn
    // at the preferred scale and the viewport shows it at the logical size.
    wp_viewport* viewport_ = nullptr;
    wp_fractional_scale_v1* fractional_scale_ = nullptr;
    std::optional<std::uint32_t> preferred_scale_120_;
    wl_callback* frame_callback_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> frame_requested_at_;
    ShmBuffers buffers_;
    PixelSize logical_size_;
    PixelSize reported_size_;
    bool configured_ = false;
    bool closed_ = false;
    std::vector<SurfaceEvent> events_;
};

}  // namespace orvel::wayland
