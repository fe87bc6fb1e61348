#include "wayland/output.hpp"

#include <utility>

namespace orvel::wayland {

namespace {

Output& self(void* data) { return *static_cast<Output*>(data); }

}  // namespace

// The listeners are initialisers of the class's own members, so they may
// write the pending description directly; each "done" settles it.
const wl_output_listener Output::output_listener = {
    .geometry =
        [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t physical_width,
           std::int32_t physical_height, std::int32_t, const char* make, const char* model, std::int32_t transform) {
            OutputInfo& info = self(data).pending_;
            info.physical_width_mm = physical_width;
            info.physical_height_mm = physical_height;
            info.make = make ? make : "";
            info.model = model ? model : "";
            info.transform = transform;
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t refresh) {
            // Older compositors list every mode; only the current one matters.
            if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
            OutputInfo& info = self(data).pending_;
            info.mode_width = width;
            info.mode_height = height;
            info.refresh_mhz = refresh;
        },
    .done = [](void* data, wl_output*) { self(data).settle(); },
    .scale = [](void* data, wl_output*, std::int32_t factor) { self(data).pending_.scale = factor; },
    .name = [](void* data, wl_output*, const char* name) { self(data).pending_.name = name; },
    .description = [](void* data, wl_output*,
                      const char* description) { self(data).pending_.description = description; },
};

const zxdg_output_v1_listener Output::xdg_output_listener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
            OutputInfo& info = self(data).pending_;
            info.logical_x = x;
            info.logical_y = y;
            self(data).logical_geometry_known_ = true;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
            OutputInfo& info = self(data).pending_;
            info.logical_width = width;
            info.logical_height = height;
            self(data).logical_geometry_known_ = true;
        },
    // From version 3 on the compositor closes xdg-output bursts with
    // wl_output.done instead; older ones send this, and both settle.
    .done = [](void* data, zxdg_output_v1*) { self(data).settle(); },
    // wl_output carries these from version 4 on; before it, xdg-output's are
    // the only names an output has.
    .name =
        [](void* data, zxdg_output_v1*, const char* name) {
            OutputInfo& info = self(data).pending_;
            if (info.name.empty()) info.name = name;
        },
    .description =
        [](void* data, zxdg_output_v1*, const char* description) {
            OutputInfo& info = self(data).pending_;
            if (info.description.empty()) info.description = description;
        },
};

Output::Output(wl_output* proxy, std::uint32_t global, std::uint32_t version, std::function<void(Output&)> on_settled)
    : proxy_(proxy), global_(global), version_(version), on_settled_(std::move(on_settled)) {
    wl_output_add_listener(proxy_, &output_listener, this);
}

Output::~Output() {
    if (xdg_output_) zxdg_output_v1_destroy(xdg_output_);
    if (version_ >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(proxy_);
    } else {
        wl_output_destroy(proxy_);
    }
}

void Output::watch_logical_geometry(zxdg_output_manager_v1* manager) {
    if (xdg_output_ || !manager) return;
    xdg_output_ = zxdg_output_manager_v1_get_xdg_output(manager, proxy_);
    zxdg_output_v1_add_listener(xdg_output_, &xdg_output_listener, this);
}

void Output::settle() {
    OutputInfo info = pending_;
    // Without xdg-output the layout is not told; the pixels divided by the
    // scale are what a compositor lays out in the common unrotated case.
    if (!logical_geometry_known_ && info.scale > 0) {
        info.logical_width = info.mode_width / info.scale;
        info.logical_height = info.mode_height / info.scale;
    }
    if (info.name.empty()) info.name = "wl_output-" + std::to_string(global_);
    // An xdg-output asked for after the output's first burst is still on its
    // way: reporting the output now would give it a size it does not have.
    if (xdg_output_ && !logical_geometry_known_) return;
    if (info.mode_width <= 0 || info.mode_height <= 0) return;
    // A "done" also closes bursts that changed nothing.
    if (announced_ && info == settled_) return;
    settled_ = std::move(info);
    on_settled_(*this);
}

}  // namespace orvel::wayland
