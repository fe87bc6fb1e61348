/*
 * Puts a wallpaper on one output as a layer surface and turns the compositor's callbacks into
 * events that the owner collects. The static listeners pass each Wayland event to a handler, which
 * updates the size, scale, closed or callback state; news goes into a queue that take_events()
 * empties. Drawing goes through next_buffer() and then present(), and both refuse before the first
 * configure and after a close. At most one frame callback is pending at a time, tracked by
 * frame_callback_ and frame_requested_at_ together.
 */
#include "wayland/background_surface.hpp"

#include <cmath>
#include <utility>

#include "util/log.hpp"

namespace orvel::wayland {

namespace {

constexpr orvel::log::Target kLog{"orvel::wayland::background_surface"};

// The compositor's rules (and users' configurations of them) see layer
// surfaces by this name.
constexpr const char* kNamespace = "wallpaper";
// The fractional-scale protocol counts scale in 120ths.
constexpr std::uint32_t kScaleUnit = 120;

// Every listener is registered with the surface's own address as its data, so the object must stay
// at that address for as long as its proxies live.
BackgroundSurface& self(void* data) { return *static_cast<BackgroundSurface*>(data); }

}  // namespace

const zwlr_layer_surface_v1_listener BackgroundSurface::layer_listener = {
    .configure = [](void* data, zwlr_layer_surface_v1*, std::uint32_t serial, std::uint32_t width,
                    std::uint32_t height) { self(data).on_configure(serial, width, height); },
    .closed = [](void* data, zwlr_layer_surface_v1*) { self(data).on_closed(); },
};

const wl_callback_listener BackgroundSurface::frame_listener = {
    .done = [](void* data, wl_callback*, std::uint32_t) { self(data).on_frame_done(); },
};

const wp_fractional_scale_v1_listener BackgroundSurface::fractional_scale_listener = {
    .preferred_scale = [](void* data, wp_fractional_scale_v1*,
                          std::uint32_t scale) { self(data).on_preferred_scale(scale); },
};

// An unknown output name fails before any Wayland object is made. From then on each proxy is
// stored in the surface as it is created, so the destructor releases them.
Result<std::unique_ptr<BackgroundSurface>> BackgroundSurface::create(Connection& connection,
                                                                     std::string_view output_name) {
    const Output* output = connection.find_output(output_name);
    if (!output) return fail("No Wayland output is named '{}'", output_name);
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    std::unique_ptr<BackgroundSurface> surface(new BackgroundSurface(connection, output_name));
    surface->surface_ = wl_compositor_create_surface(connection.compositor());
    // Both globals are needed, since a buffer at a fractional scale has to be mapped back to the
    // logical size by a viewport. So viewport_ and fractional_scale_ are either both set or both
    // null; pixel_size() tests one and present() the other, and they must agree.
    if (connection.fractional_scale_manager() && connection.viewporter()) {
        surface->viewport_ = wp_viewporter_get_viewport(connection.viewporter(), surface->surface_);
        surface->fractional_scale_ = wp_fractional_scale_manager_v1_get_fractional_scale(
            connection.fractional_scale_manager(), surface->surface_);
        wp_fractional_scale_v1_add_listener(surface->fractional_scale_, &fractional_scale_listener, surface.get());
    }
    surface->layer_surface_ = zwlr_layer_shell_v1_get_layer_surface(
        connection.layer_shell(), surface->surface_, output->proxy(), ZWLR_LAYER_SHELL_V1_LAYER_BACKGROUND, kNamespace);
    zwlr_layer_surface_v1_add_listener(surface->layer_surface_, &layer_listener, surface.get());
    // Size 0 x 0 stretched between all four edges: the compositor gives the
    // whole output. The exclusive zone -1 keeps panels' zones from pushing
    // the wallpaper aside.
    zwlr_layer_surface_v1_set_size(surface->layer_surface_, 0, 0);
    zwlr_layer_surface_v1_set_anchor(surface->layer_surface_,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_exclusive_zone(surface->layer_surface_, -1);
    zwlr_layer_surface_v1_set_keyboard_interactivity(surface->layer_surface_,
                                                     ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // The wallpaper never takes pointer input either: an empty input region
    // lets clicks through to whatever the compositor puts there.
    wl_region* nothing = wl_compositor_create_region(connection.compositor());
    wl_surface_set_input_region(surface->surface_, nothing);
    // The compositor copies the region when it is set, so ours can go at once.
    wl_region_destroy(nothing);
    // The first commit carries no buffer; the compositor answers it with
    // the first configure.
    wl_surface_commit(surface->surface_);
    return surface;
}

BackgroundSurface::BackgroundSurface(Connection& connection, std::string_view output_name)
    : connection_(connection), output_name_(output_name), buffers_(connection.shm()) {}

// The objects that extend the surface go before the wl_surface itself, as the protocols require of
// the layer surface. Destroying a proxy also stops its events, so no listener runs with a dangling
// pointer afterwards. The null checks cover a missing fractional-scale support and a callback that
// is not pending.
BackgroundSurface::~BackgroundSurface() {
    if (frame_callback_) wl_callback_destroy(frame_callback_);
    if (fractional_scale_) wp_fractional_scale_v1_destroy(fractional_scale_);
    if (viewport_) wp_viewport_destroy(viewport_);
    if (layer_surface_) zwlr_layer_surface_v1_destroy(layer_surface_);
    if (surface_) wl_surface_destroy(surface_);
}

void BackgroundSurface::on_configure(std::uint32_t serial, std::uint32_t width, std::uint32_t height) {
    // The acknowledgement has to precede the commit that attaches a buffer for this configure;
    // present() makes that commit later.
    zwlr_layer_surface_v1_ack_configure(layer_surface_, serial);
    if (width == 0 || height == 0) {
        // Left to us, which anchoring to every edge should never do; the
        // whole output is what we want in any case.
        if (const Output* output = connection_.find_output(output_name_)) {
            width = static_cast<std::uint32_t>(output->info().logical_width);
            height = static_cast<std::uint32_t>(output->info().logical_height);
        }
    }
    logical_size_ = {width, height};
    // Set before reporting, because pixel_size() is empty until this flag is true.
    configured_ = true;
    report_size_if_new();
}

// Only records the closure: the proxies live on until the owner destroys the surface, and
// check_drawable() refuses any drawing until then.
void BackgroundSurface::on_closed() {
    kLog.debug("The compositor closed the wallpaper surface of output {}", output_name_);
    closed_ = true;
    events_.emplace_back(SurfaceClosed{});
}

void BackgroundSurface::on_frame_done() {
    // A frame callback fires once. Dropping it and clearing the pointer lets the next present()
    // ask for a new one.
    wl_callback_destroy(frame_callback_);
    frame_callback_ = nullptr;
    frame_requested_at_.reset();
    events_.emplace_back(FrameDone{});
}

// The scale may arrive before the first configure. It is then just stored, and on_configure()
// reports the size with it.
void BackgroundSurface::on_preferred_scale(std::uint32_t scale_120) {
    preferred_scale_120_ = scale_120;
    if (configured_) report_size_if_new();
}

// Compares sizes in pixels, which is what buffers are drawn at. A 1920x1080 surface going from
// scale 120 to 180 is reported as 2880x1620; a repeated configure that leaves this unchanged
// queues nothing.
void BackgroundSurface::report_size_if_new() {
    const PixelSize size = pixel_size();
    if (size == reported_size_ || size.empty()) return;
    reported_size_ = size;
    kLog.debug("Wallpaper surface of output {}: {}x{} pixels ({}x{} at scale {}/{})", output_name_, size.width,
               size.height, logical_size_.width, logical_size_.height, scale_120(), kScaleUnit);
    events_.emplace_back(SurfaceResized{size});
}

// Looks the output up by name on each call, since it may have gone or changed its scale since the
// last one.
std::int32_t BackgroundSurface::output_scale() const {
    const Output* output = connection_.find_output(output_name_);
    return output && output->info().scale > 0 ? output->info().scale : 1;
}

std::uint32_t BackgroundSurface::scale_120() const {
    // Until the compositor has sent a preferred scale the output's integer scale stands in: 2
    // becomes 240.
    if (fractional_scale_ && preferred_scale_120_) return *preferred_scale_120_;
    return static_cast<std::uint32_t>(output_scale()) * kScaleUnit;
}

PixelSize BackgroundSurface::pixel_size() const {
    if (!configured_) return {};
    if (fractional_scale_) {
        // Rounded half up, as the protocol asks of clients.
        auto scaled = [&](std::uint32_t logical) {
            // Multiplies in double before dividing, so the product cannot wrap at 32 bits and
            // halves stay exact: 1001 at scale 180 is 1501.5 and gives 1502.
            return static_cast<std::uint32_t>(std::lround(static_cast<double>(logical) * scale_120() / kScaleUnit));
        };
        return {scaled(logical_size_.width), scaled(logical_size_.height)};
    }
    const auto scale = static_cast<std::uint32_t>(output_scale());
    // Whole multiples of the scale, as wl_surface_set_buffer_scale demands of the buffer present()
    // attaches.
    return {logical_size_.width * scale, logical_size_.height * scale};
}

std::vector<SurfaceEvent> BackgroundSurface::take_events() {
    // A change of the output's integer scale calls no handler here, so it is noticed when the
    // events are collected.
    if (configured_) report_size_if_new();
    return std::exchange(events_, {});
}

Status BackgroundSurface::check_drawable() const {
    // Tested first, so that a surface closed before its first configure is reported as closed, not
    // as still waiting.
    if (closed_) return fail("The compositor closed the wallpaper surface of output {}", output_name_);
    if (!configured_) return fail("The wallpaper surface of output {} is not configured yet", output_name_);
    return {};
}

Result<ShmBuffer*> BackgroundSurface::next_buffer() {
    if (auto drawable = check_drawable(); !drawable) return std::unexpected(drawable.error());
    // Uses the size as it is now, even if the SurfaceResized for it has not been taken yet.
    auto buffer = buffers_.acquire(pixel_size());
    if (!buffer) return forward_error(buffer, fmt::format("Failed to get a buffer for output {}", output_name_));
    return *buffer;
}

// The requests up to wl_surface_commit() only build pending state, which the commit applies as
// one, so the new buffer never shows with the old scale or damage.
Status BackgroundSurface::present(ShmBuffer& buffer, std::span<const PixelRect> damage) {
    if (auto drawable = check_drawable(); !drawable) return drawable;
    if (viewport_) {
        // The destination is in logical units: a 2880x1620 buffer at scale 180 is shown at
        // 1920x1080.
        wp_viewport_set_destination(viewport_, static_cast<std::int32_t>(logical_size_.width),
                                    static_cast<std::int32_t>(logical_size_.height));
    } else {
        wl_surface_set_buffer_scale(surface_, output_scale());
    }
    wl_surface_attach(surface_, buffer.proxy(), 0, 0);
    // `changed` may point at this rectangle, so it must live until buffers_.presented() has read
    // it.
    const PixelRect whole{0, 0, buffer.size().width, buffer.size().height};
    // A buffer that did not hold the frame before is all new to the compositor.
    std::span<const PixelRect> changed = buffer.holds_last_frame() ? damage : std::span<const PixelRect>(&whole, 1);
    // `area` is a copy: clipping affects what the compositor is told, while buffers_.presented()
    // gets the rectangles as they came.
    for (PixelRect area : changed) {
        area = clip(area, buffer.size());
        if (area.width == 0 || area.height == 0) continue;
        // Takes buffer pixels, not logical units, so the rectangles need no scaling.
        wl_surface_damage_buffer(surface_, static_cast<std::int32_t>(area.x), static_cast<std::int32_t>(area.y),
                                 static_cast<std::int32_t>(area.width), static_cast<std::int32_t>(area.height));
    }
    // One callback at a time: it answers every commit made before it fires.
    if (!frame_callback_) {
        // Must come before the commit, since a frame request belongs to the commit that follows
        // it.
        frame_callback_ = wl_surface_frame(surface_);
        wl_callback_add_listener(frame_callback_, &frame_listener, this);
        // Later presents leave this time alone while the callback is pending, so it dates the
        // oldest unanswered request.
        frame_requested_at_ = std::chrono::steady_clock::now();
    }
    wl_surface_commit(surface_);
    buffers_.presented(buffer, changed);
    return {};
}

}  // namespace orvel::wayland
