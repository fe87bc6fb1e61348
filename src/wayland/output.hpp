#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "wayland/protocols.hpp"

namespace orvel::wayland {

// What the compositor says about one output. Pixel figures (`mode_*`) are
// the output's own; logical ones are in the compositor's layout, where a
// scaled output is smaller than its pixels.
struct OutputInfo {
    std::string name;         // "DP-1", "HEADLESS-2": what users and the configuration call it
    std::string description;  // the compositor's own words for it
    std::string make;
    std::string model;
    std::int32_t logical_x = 0;
    std::int32_t logical_y = 0;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;
    std::int32_t mode_width = 0;
    std::int32_t mode_height = 0;
    std::int32_t refresh_mhz = 0;
    // The integer scale clients should draw at (wl_output.scale).
    std::int32_t scale = 1;
    std::int32_t physical_width_mm = 0;
    std::int32_t physical_height_mm = 0;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;

    bool operator==(const OutputInfo&) const = default;
};

// One wl_output global, bound, with its xdg-output extension when the
// compositor has one. Properties arrive as a burst of events closed by a
// "done"; only then is the description whole, and only then does the owner
// hear of it through `on_settled`.
class Output {
public:
    // Takes ownership of `proxy` (a wl_output bound at `version`).
    // `on_settled` runs after every "done" that leaves a usable description.
    Output(wl_output* proxy, std::uint32_t global, std::uint32_t version, std::function<void(Output&)> on_settled);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Asks `manager` for the output's logical position and size. Needed once;
    // the manager may be announced before or after the output.
    void watch_logical_geometry(zxdg_output_manager_v1* manager);

    wl_output* proxy() const { return proxy_; }
    std::uint32_t global() const { return global_; }
    // The description as of the last "done".
    const OutputInfo& info() const { return settled_; }
    // Whether a description was ever settled (an added output was reported).
    bool announced() const { return announced_; }
    void mark_announced() { announced_ = true; }

private:
    static const wl_output_listener output_listener;
    static const zxdg_output_v1_listener xdg_output_listener;

    void settle();

    wl_output* proxy_;
    zxdg_output_v1* xdg_output_ = nullptr;
    std::uint32_t global_;
    std::uint32_t version_;
    std::function<void(Output&)> on_settled_;
    // Filled by events as they come, copied to `settled_` at "done".
    OutputInfo pending_;
    OutputInfo settled_;
    bool logical_geometry_known_ = false;
    bool announced_ = false;
};

}  // namespace orvel::wayland
