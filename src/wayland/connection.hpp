#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"
#include "wayland/output.hpp"
#include "wayland/protocols.hpp"

namespace orvel::wayland {

// News about the compositor's outputs, as plain values for the caller to
// act on in its own time.
struct OutputAdded {
    OutputInfo output;
};
struct OutputChanged {
    OutputInfo output;
};
struct OutputRemoved {
    std::string name;
};
using OutputEvent = std::variant<OutputAdded, OutputChanged, OutputRemoved>;

// The errors this layer raises itself.
struct WaylandError {
    // "No Wayland display named": connect was given an empty name.
    static Error no_display();
    // "Failed to connect to the Wayland compositor at '{display}': {source}. Is the compositor running?"
    static Error connection_failed(std::string_view display, std::string_view source);
    // "The compositor does not offer the layer-shell protocol (zwlr_layer_shell_v1)"
    static Error no_layer_shell();
    // "The compositor does not offer {interface} (version {version} or later)"
    static Error missing_global(std::string_view interface, std::uint32_t version);
};

// One connection to a Wayland compositor and the globals we use on it.
//
// It has no thread and never blocks except in `connect` and `roundtrip`: the
// caller's poll loop watches `fd()`, calls `dispatch()` when it is readable
// (or at any time) and `flush()` before it sleeps. Handlers of every object
// made on this connection (outputs, surfaces, buffers) run inside those two
// calls, on the caller's thread.
//
// Everything made on the connection must be destroyed before it.
class Connection {
public:
    // Connects to `display` (a socket name under XDG_RUNTIME_DIR, or an
    // absolute path), binds the globals and waits until every output has
    // described itself. Fails when the compositor cannot be reached or lacks
    // wl_compositor 4, wl_shm or the layer shell. Which display to use is
    // the caller's to know: the choice between display servers reads the
    // environment, this layer never does.
    static Result<std::unique_ptr<Connection>> connect(const std::string& display);
    // Whether a compositor accepts a connection at `display` (one connect,
    // no request), for choosing between display servers.
    static bool reachable(const std::string& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket to poll for reading.
    int fd() const;
    // Reads whatever the socket holds without waiting and runs the handlers
    // of every event received so far. Fails once the connection is lost or
    // the compositor reported a protocol error; it stays failed.
    Status dispatch();
    // Sends queued requests. False when the socket is full: poll for
    // writing and call again before sleeping on reads alone.
    Result<bool> flush();
    // Sends everything and waits until the compositor has handled it and
    // every event it sent in answer has been dispatched.
    Status roundtrip();

    // Output news since the last call, oldest first. The first call after
    // `connect` lists every output present at start as added.
    std::vector<OutputEvent> take_output_events();
    // The outputs as now described.
    std::vector<OutputInfo> outputs() const;
    // The output of that name, or nullptr. Borrowed: valid until its removal
    // is dispatched.
    const Output* find_output(std::string_view name) const;

    // The bound globals, borrowed. The optional ones are null when the
    // compositor does not offer them.
    wl_display* display() const { return display_; }
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* shm() const { return shm_; }
    zwlr_layer_shell_v1* layer_shell() const { return layer_shell_; }
    zxdg_output_manager_v1* xdg_output_manager() const { return xdg_output_manager_; }
    wp_viewporter* viewporter() const { return viewporter_; }
    wp_fractional_scale_manager_v1* fractional_scale_manager() const { return fractional_scale_manager_; }

private:
    static const wl_registry_listener registry_listener;

    explicit Connection(wl_display* display);
    void on_global(std::uint32_t name, std::string_view interface, std::uint32_t version);
    void on_global_remove(std::uint32_t name);
    void on_output_settled(Output& output);
    Status check_required_globals() const;
    // The connection's failure as an error: the protocol error the
    // compositor raised, or the system's reason for the lost socket.
    Error connection_error() const;

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layer_shell_ = nullptr;
    std::uint32_t layer_shell_version_ = 0;
    zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
    wp_viewporter* viewporter_ = nullptr;
    wp_fractional_scale_manager_v1* fractional_scale_manager_ = nullptr;
    std::vector<std::unique_ptr<Output>> outputs_;
    std::vector<OutputEvent> output_events_;
};

}  // namespace orvel::wayland
