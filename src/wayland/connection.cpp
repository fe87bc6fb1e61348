/*
 * Connects to one Wayland compositor, binds the globals it announces and turns what it says about
 * its outputs into a queue of plain events. connect() hooks the registry and makes two round
 * trips, during which on_global() stores the proxies and creates an Output for each wl_output. An
 * Output calls back into on_output_settled(), which fills output_events_ until
 * take_output_events() empties it. Afterwards the caller drives the link through dispatch() and
 * flush(), and libwayland failures are described by connection_error(). The proxies belong to the
 * one wl_display, so the destructor tears them down before it disconnects.
 */
#include "wayland/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/log.hpp"

namespace orvel::wayland {

namespace {

constexpr orvel::log::Target kLog{"orvel::wayland::connection"};

// The highest version of each global we speak; the compositor may offer more.
// wl_surface.damage_buffer, which only the changed pixels need, came with 4.
constexpr std::uint32_t kCompositorVersion = 4;
constexpr std::uint32_t kShmVersion = 1;
constexpr std::uint32_t kLayerShellVersion = 4;
// From 3 on, xdg-output updates are closed by wl_output.done like the rest.
constexpr std::uint32_t kXdgOutputManagerVersion = 3;
constexpr std::uint32_t kViewporterVersion = 1;
constexpr std::uint32_t kFractionalScaleVersion = 1;
// 4 adds the output's name, which the configuration matches on.
constexpr std::uint32_t kOutputVersion = 4;

// Binds at the lower of the offered and the spoken version: an offer of 6 against a highest of 4
// binds 4, an offer of 2 binds 2. Asking for more than was offered is a protocol error, which ends
// the connection. The cast is right only if Proxy and `interface` name the same protocol object,
// which the compiler cannot check.
template <class Proxy>
Proxy* bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t offered,
            std::uint32_t highest) {
    return static_cast<Proxy*>(wl_registry_bind(registry, name, &interface, std::min(offered, highest)));
}

}  // namespace

Error WaylandError::no_display() { return Error("No Wayland display named"); }

Error WaylandError::connection_failed(std::string_view display, std::string_view source) {
    return Error(fmt::format("Failed to connect to the Wayland compositor at '{}': {}. Is the compositor running?",
                             display, source));
}

Error WaylandError::no_layer_shell() {
    return Error("The compositor does not offer the layer-shell protocol (zwlr_layer_shell_v1)");
}

Error WaylandError::missing_global(std::string_view interface, std::uint32_t version) {
    return Error(fmt::format("The compositor does not offer {} (version {} or later)", interface, version));
}

// libwayland hands back the pointer given to wl_registry_add_listener, here the Connection itself.
// The table is static because libwayland keeps its address rather than a copy, and the Connection
// lives on the heap so that its own address stays put.
const wl_registry_listener Connection::registry_listener = {
    .global = [](void* data, wl_registry*, std::uint32_t name, const char* interface,
                 std::uint32_t version) { static_cast<Connection*>(data)->on_global(name, interface, version); },
    .global_remove = [](void* data, wl_registry*,
                        std::uint32_t name) { static_cast<Connection*>(data)->on_global_remove(name); },
};

Result<std::unique_ptr<Connection>> Connection::connect(const std::string& display) {
    // An empty name would make libwayland fall back to $WAYLAND_DISPLAY.
    if (display.empty()) return std::unexpected(WaylandError::no_display());
    wl_display* link = wl_display_connect(display.c_str());
    // errno is read at once, before another call can overwrite it.
    if (!link) return std::unexpected(WaylandError::connection_failed(display, errno_text(errno)));
    // Owned from here: a failure below disconnects through the destructor.
    std::unique_ptr<Connection> connection(new Connection(link));

    connection->registry_ = wl_display_get_registry(link);
    wl_registry_add_listener(connection->registry_, &registry_listener, connection.get());
    // The first round trip brings the globals; binding them queues requests
    // whose answers (the outputs' descriptions) the second one brings.
    for (int round = 0; round < 2; ++round) {
        if (auto done = connection->roundtrip(); !done) {
            return std::unexpected(
                std::move(done.error())
                    .context(fmt::format("Failed to read the globals of the Wayland compositor at '{}'", display)));
        }
    }
    // Both rounds are over, so a required pointer that is still null means the global was not
    // offered, or for wl_compositor that it was offered too old. The optional globals are not
    // checked.
    if (auto required = connection->check_required_globals(); !required) return std::unexpected(required.error());
    kLog.debug(
        "Connected to the Wayland compositor at '{}' (layer shell version {}, xdg-output {}, viewporter {}, "
        "fractional scale {})",
        display, connection->layer_shell_version_, connection->xdg_output_manager_ ? "yes" : "no",
        connection->viewporter_ ? "yes" : "no", connection->fractional_scale_manager_ ? "yes" : "no");
    return connection;
}

bool Connection::reachable(const std::string& display) {
    if (display.empty()) return false;
    wl_display* link = wl_display_connect(display.c_str());
    if (!link) return false;
    wl_display_disconnect(link);
    return true;
}

Connection::Connection(wl_display* display) : display_(display) {}

// The outputs go first because they were handed the output manager, then the globals, and the
// display that carries them all last. The null checks matter when connect() fails halfway with
// some globals unbound.
Connection::~Connection() {
    outputs_.clear();
    if (fractional_scale_manager_) wp_fractional_scale_manager_v1_destroy(fractional_scale_manager_);
    if (viewporter_) wp_viewporter_destroy(viewporter_);
    if (xdg_output_manager_) zxdg_output_manager_v1_destroy(xdg_output_manager_);
    if (layer_shell_) {
        // The destroy request exists from this version on, and sending it to an older object would
        // be a protocol error. For those the proxy is freed on our side alone.
        if (layer_shell_version_ >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION) {
            zwlr_layer_shell_v1_destroy(layer_shell_);
        } else {
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layer_shell_));
        }
    }
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

// Runs while events are dispatched, once per announced global, in whatever order the compositor
// chooses. An interface that matches no branch is ignored. `name` is the registry's number for the
// global; outputs keep it so that on_global_remove() can find them.
void Connection::on_global(std::uint32_t name, std::string_view interface, std::uint32_t version) {
    if (interface == wl_compositor_interface.name) {
        // Bound only when it has what we need, so that a missing or old one
        // is reported by check_required_globals().
        if (version >= kCompositorVersion) {
            compositor_ = bind<wl_compositor>(registry_, name, wl_compositor_interface, version, kCompositorVersion);
        }
    } else if (interface == wl_shm_interface.name) {
        shm_ = bind<wl_shm>(registry_, name, wl_shm_interface, version, kShmVersion);
    } else if (interface == zwlr_layer_shell_v1_interface.name) {
        // Remembered for the destructor, which must know whether the bound version has a destroy
        // request.
        layer_shell_version_ = std::min(version, kLayerShellVersion);
        layer_shell_ =
            bind<zwlr_layer_shell_v1>(registry_, name, zwlr_layer_shell_v1_interface, version, kLayerShellVersion);
    } else if (interface == zxdg_output_manager_v1_interface.name) {
        xdg_output_manager_ = bind<zxdg_output_manager_v1>(registry_, name, zxdg_output_manager_v1_interface, version,
                                                           kXdgOutputManagerVersion);
        // Outputs announced before this manager were created without it and get it now; later ones
        // get it as they are created below. Both are needed because the order of globals is not
        // fixed.
        for (auto& output : outputs_) output->watch_logical_geometry(xdg_output_manager_);
    } else if (interface == wp_viewporter_interface.name) {
        viewporter_ = bind<wp_viewporter>(registry_, name, wp_viewporter_interface, version, kViewporterVersion);
    } else if (interface == wp_fractional_scale_manager_v1_interface.name) {
        fractional_scale_manager_ = bind<wp_fractional_scale_manager_v1>(
            registry_, name, wp_fractional_scale_manager_v1_interface, version, kFractionalScaleVersion);
    } else if (interface == wl_output_interface.name) {
        auto* proxy = bind<wl_output>(registry_, name, wl_output_interface, version, kOutputVersion);
        // The callback holds `this`, so an Output must not outlive the connection. Ownership by
        // outputs_, cleared first in the destructor, sees to that.
        auto output = std::make_unique<Output>(proxy, name, std::min(version, kOutputVersion),
                                               [this](Output& settled) { on_output_settled(settled); });
        output->watch_logical_geometry(xdg_output_manager_);
        outputs_.push_back(std::move(output));
    }
}

// The compositor reports the removal of any kind of global by its number alone, so a number that
// belongs to no output is ignored.
void Connection::on_global_remove(std::uint32_t name) {
    auto found = std::ranges::find_if(outputs_, [name](const auto& output) { return output->global() == name; });
    if (found == outputs_.end()) return;
    // An output that vanished before it settled was not reported as added, so its removal is not
    // reported either. The event copies the name, because the erase below destroys its owner.
    if ((*found)->announced()) {
        kLog.debug("Output removed: {}", (*found)->info().name);
        output_events_.emplace_back(OutputRemoved{(*found)->info().name});
    }
    outputs_.erase(found);
}

// Folds the news as it comes in. With [added A, changed B] waiting, new figures for A are written
// into the first entry, while new figures for B replace the second.
void Connection::on_output_settled(Output& output) {
    const OutputInfo& info = output.info();
    kLog.debug("Output {}: {}x{} pixels, {}x{} at {},{} in the layout, scale {}", info.name, info.mode_width,
               info.mode_height, info.logical_width, info.logical_height, info.logical_x, info.logical_y, info.scale);
    if (!output.announced()) {
        output.mark_announced();
        output_events_.emplace_back(OutputAdded{info});
        return;
    }
    // Whoever takes the news later needs only the latest description of an
    // output, and an output not yet taken as added is still news as added.
    for (auto& event : output_events_) {
        if (auto* added = std::get_if<OutputAdded>(&event); added && added->output.name == info.name) {
            added->output = info;
            return;
        }
    }
    // Dropping the older change before appending the new one keeps at most one change per output
    // name in the queue, however long the caller waits to take it.
    std::erase_if(output_events_, [&](const OutputEvent& event) {
        const auto* changed = std::get_if<OutputChanged>(&event);
        return changed && changed->output.name == info.name;
    });
    output_events_.emplace_back(OutputChanged{info});
}

Status Connection::check_required_globals() const {
    if (!layer_shell_) return std::unexpected(WaylandError::no_layer_shell());
    if (!compositor_) return std::unexpected(WaylandError::missing_global("wl_compositor", kCompositorVersion));
    if (!shm_) return std::unexpected(WaylandError::missing_global("wl_shm", kShmVersion));
    return {};
}

int Connection::fd() const { return wl_display_get_fd(display_); }

// Follows libwayland's reading protocol: prepare, then either read or cancel, then dispatch. A
// successful prepare must be paired with one of the two, or another reader of this display could
// be left waiting for it.
Status Connection::dispatch() {
    // Events another call already read sit in the queue; prepare_read
    // refuses until they are dispatched.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(connection_error());
    }
    // The zero timeout below only asks whether bytes are there. A hang-up counts as ready too, so
    // the read runs into the loss and reports it.
    pollfd readable{.fd = fd(), .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
        ready = ::poll(&readable, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
        if (wl_display_read_events(display_) < 0) return std::unexpected(connection_error());
    } else {
        wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) return std::unexpected(connection_error());
    return {};
}

Result<bool> Connection::flush() {
    if (wl_display_flush(display_) >= 0) return true;
    // The unsent rest stays queued in libwayland, so a full socket is not a failure and loses
    // nothing.
    if (errno == EAGAIN) return false;
    return std::unexpected(connection_error());
}

Status Connection::roundtrip() {
    if (wl_display_roundtrip(display_) < 0) return std::unexpected(connection_error());
    return {};
}

// EPROTO marks a request the compositor refused, for which the error code, interface and object
// number can be asked; the interface may be null when the object is not known. If the display has
// recorded no error, the errno of the failed call is used, so this must run straight after that
// call.
Error Connection::connection_error() const {
    const int code = wl_display_get_error(display_);
    if (code == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t object = 0;
        const std::uint32_t error = wl_display_get_protocol_error(display_, &interface, &object);
        return Error(
                   fmt::format("protocol error {} on {}#{}", error, interface ? interface->name : "an object", object))
            .context("The Wayland compositor rejected a request");
    }
    return Error(errno_text(code != 0 ? code : errno)).context("Lost the connection to the Wayland compositor");
}

std::vector<OutputEvent> Connection::take_output_events() { return std::exchange(output_events_, {}); }

// Outputs still waiting for their first complete description are left out, as their figures may be
// partial.
std::vector<OutputInfo> Connection::outputs() const {
    std::vector<OutputInfo> described;
    for (const auto& output : outputs_) {
        if (output->announced()) described.push_back(output->info());
    }
    return described;
}

// The pointer survives growth of outputs_, since the vector moves its unique_ptrs and not the
// Outputs they own.
const Output* Connection::find_output(std::string_view name) const {
    for (const auto& output : outputs_) {
        if (output->announced() && output->info().name == name) return output.get();
    }
    return nullptr;
}

}  // namespace orvel::wayland
