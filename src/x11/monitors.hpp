#pragma once

#include <span>
#include <string>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "display/output.hpp"
#include "util/error.hpp"

namespace orvel::x11 {

class Connection;

// The lit RandR outputs: those that drive an active CRTC, even while the
// driver still reports them disconnected, each with the rectangle of the root
// window it shows, sorted by x (stable, so outputs with equal x stay in the
// server's order). Outputs that mirror one CRTC each get their own entry with
// the same geometry. Asks the server afresh on every call and blocks for 3
// round trips plus up to 2 per output; an output whose requests fail is
// logged and left out rather than failing the call. An empty list is a
// success. The requests go over `connection`'s link, which stays usable
// whatever happens here.
Result<std::vector<display::Output>> get_outputs(const Connection& connection);

namespace detail {

// The description of each lit output among `outputs`, in the given order
// and unsorted; the last stage of get_outputs. An output whose info or CRTC
// request fails is logged at WARN and skipped. Public so that tests can hand
// it output ids the server has never heard of.
std::vector<display::Output> describe_outputs(xcb_connection_t* link, std::span<const xcb_randr_output_t> outputs,
                                              xcb_timestamp_t config_timestamp, xcb_randr_output_t primary);

}  // namespace detail

}  // namespace orvel::x11
