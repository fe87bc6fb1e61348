#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "util/error.hpp"

namespace orvel::x11 {

class Connection;

// One lit RandR output (one that drives an active CRTC, even while the
// driver still reports it disconnected) and the rectangle of the root window it shows. A plain
// value, copied freely. Outputs that mirror one CRTC each get their own
// Monitor with the same geometry.
struct Monitor {
    // The output's name as the server reports it, with invalid UTF-8
    // replaced by U+FFFD.
    std::string name;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool primary = false;

    friend bool operator==(const Monitor&, const Monitor&) = default;

    // The outputs that drive an active CRTC, sorted by x (stable, so outputs
    // with equal x stay in the server's order). Asks the server afresh on
    // every call and blocks for 3 round trips plus up to 2 per output; an
    // output whose requests fail is logged and left out rather than failing
    // the call. An empty list is a success. The requests go over
    // `connection`'s link, which stays usable whatever happens here.
    static Result<std::vector<Monitor>> get_all(const Connection& connection);
};

// Whether `inner`'s rectangle lies within `outer`'s: a clone (the same
// rectangle) or a mirror of another size at the same place.
bool shows_within(const Monitor& inner, const Monitor& outer);
bool shows_same_area(const Monitor& a, const Monitor& b);

// The monitors in the order their pictures are painted into the root: by
// area, smallest first (stable otherwise), so that where two overlap the
// larger one's picture shows. A projector mirroring the top-left part of a
// laptop's screen then shows that part of the laptop's picture instead of
// its own picture pasted as a block into the laptop's corner.
std::vector<Monitor> in_paint_order(std::vector<Monitor> monitors);

// The object under which clients see a monitor: the keys "height", "name",
// "primary", "width", "x" and "y". The ADL form lets a whole list convert
// with nlohmann::json(monitors).
void to_json(nlohmann::json& out, const Monitor& monitor);
nlohmann::json to_json(const Monitor& monitor);

namespace detail {

// The Monitor of each lit output among `outputs`, in the given order and
// unsorted; the last stage of Monitor::get_all. An output whose info or CRTC
// request fails is logged at WARN and skipped. Public so that tests can hand
// it output ids the server has never heard of.
std::vector<Monitor> describe_outputs(xcb_connection_t* link, std::span<const xcb_randr_output_t> outputs,
                                      xcb_timestamp_t config_timestamp, xcb_randr_output_t primary);

}  // namespace detail

}  // namespace orvel::x11
