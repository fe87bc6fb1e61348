#include "x11/monitors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "util/log.hpp"
#include "util/text.hpp"
#include "x11/connection.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::monitors"};

// A request that could not be sent, or whose reply never came, fails with the
// link's own complaint and nothing around it: callers report it as it is.
Error link_failure(xcb_connection_t* link) {
    const int code = xcb_connection_has_error(link);
    return Error(code != 0 ? connection_error_text(code) : "no reply from the X server");
}

// Waits for the reply to `cookie`. An error reply becomes `error_message`; a
// missing reply without an error means the link broke.
template <class Reply, class Cookie, class Wait>
Result<ReplyPtr<Reply>> await_reply(xcb_connection_t* link, Cookie cookie, Wait wait, std::string_view error_message) {
    xcb_generic_error_t* raw_error = nullptr;
    ReplyPtr<Reply> reply(wait(link, cookie, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return fail(std::string(error_message));
    if (!reply) return std::unexpected(link_failure(link));
    return reply;
}

// Whether `count` items starting at `list` inside `reply` lie within the
// bytes the reply really has. The counts come from the server, and the X
// client library does not check them against the reply's length.
template <class Reply, class Item>
bool within_reply(const Reply& reply, const Item* list, int count) {
    // Every reply is 32 bytes and `length` more 4-byte units.
    constexpr std::size_t kReplyHeader = 32;
    const std::size_t size = kReplyHeader + std::size_t{reply.length} * 4;
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(list) - reinterpret_cast<std::uintptr_t>(&reply);
    return count >= 0 && offset <= size && std::size_t(count) <= (size - offset) / sizeof(Item);
}

// Without this check the X client library would not refuse the request
// quietly: it shuts the whole link down, which would cost the daemon its
// connection for asking a question.
Status require_randr(xcb_connection_t* link) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(link, &xcb_randr_id);
    if (extension == nullptr) return std::unexpected(link_failure(link));
    if (!extension->present) return fail("RANDR extension not supported by the X server");
    return {};
}

Status query_version(xcb_connection_t* link) {
    if (auto present = require_randr(link); !present) return present;
    // 1.5 is what we speak; the server's answer is only of interest in a log.
    auto version = await_reply<xcb_randr_query_version_reply_t>(
        link, xcb_randr_query_version(link, 1, 5), xcb_randr_query_version_reply, "RandR extension not available");
    if (!version) return std::unexpected(std::move(version.error()));
    kLog.debug("RandR version: {}.{}", (*version)->major_version, (*version)->minor_version);
    return {};
}

struct ScreenResources {
    std::vector<xcb_randr_output_t> outputs;
    xcb_timestamp_t config_timestamp = XCB_CURRENT_TIME;
};

// The current configuration as the server knows it; unlike GetScreenResources
// this does not make the server poll the hardware.
Result<ScreenResources> get_screen_resources(xcb_connection_t* link, xcb_window_t root) {
    constexpr std::string_view kFailed = "Failed to get screen resources";
    auto reply = await_reply<xcb_randr_get_screen_resources_current_reply_t>(
        link, xcb_randr_get_screen_resources_current(link, root), xcb_randr_get_screen_resources_current_reply,
        kFailed);
    if (!reply) return forward_error(reply);
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply->get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(reply->get());
    if (!within_reply(**reply, outputs, count)) return fail(std::string(kFailed));
    return ScreenResources{{outputs, outputs + count}, (*reply)->config_timestamp};
}

Result<xcb_randr_output_t> get_output_primary(xcb_connection_t* link, xcb_window_t root) {
    auto reply = await_reply<xcb_randr_get_output_primary_reply_t>(link, xcb_randr_get_output_primary(link, root),
                                                                   xcb_randr_get_output_primary_reply,
                                                                   "Failed to get primary output");
    if (!reply) return forward_error(reply);
    return (*reply)->output;
}

// The description of one output, or nothing for an output that is not lit. An
// output counts by its CRTC alone: some drivers go on reporting a freshly
// lit output as disconnected until the next probe of the hardware, and a
// monitor that shows pixels must get its share of the wallpaper.
Result<std::optional<display::Output>> describe_output(xcb_connection_t* link, xcb_randr_output_t output,
                                                       xcb_timestamp_t config_timestamp, xcb_randr_output_t primary) {
    constexpr std::string_view kInfoFailed = "Failed to get output info";
    auto info = await_reply<xcb_randr_get_output_info_reply_t>(
        link, xcb_randr_get_output_info(link, output, config_timestamp), xcb_randr_get_output_info_reply, kInfoFailed);
    if (!info) return forward_error(info);
    if ((*info)->crtc == XCB_NONE) return std::nullopt;

    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info->get()));
    const int name_length = xcb_randr_get_output_info_name_length(info->get());
    if (!within_reply(**info, name, name_length)) return fail(std::string(kInfoFailed));

    auto crtc = await_reply<xcb_randr_get_crtc_info_reply_t>(
        link, xcb_randr_get_crtc_info(link, (*info)->crtc, config_timestamp), xcb_randr_get_crtc_info_reply,
        "Failed to get CRTC info");
    if (!crtc) return forward_error(crtc);
    if ((*crtc)->mode == XCB_NONE || (*crtc)->width == 0 || (*crtc)->height == 0) return std::nullopt;

    display::Output monitor{util::lossy_utf8(std::string_view(name, static_cast<std::size_t>(name_length))),
                            (*crtc)->x,
                            (*crtc)->y,
                            (*crtc)->width,
                            (*crtc)->height,
                            output == primary};
    kLog.debug("Found monitor: {} ({}x{} at {},{}{})", monitor.name, monitor.width, monitor.height, monitor.x,
               monitor.y, monitor.primary ? ", primary" : "");
    return monitor;
}

}  // namespace

namespace detail {

std::vector<display::Output> describe_outputs(xcb_connection_t* link, std::span<const xcb_randr_output_t> outputs,
                                              xcb_timestamp_t config_timestamp, xcb_randr_output_t primary) {
    std::vector<display::Output> monitors;
    for (const xcb_randr_output_t output : outputs) {
        auto monitor = describe_output(link, output, config_timestamp, primary);
        // One output that cannot be read must not cost the user the others.
        if (!monitor) {
            kLog.warn("Failed to get output info: {}", monitor.error().message());
            continue;
        }
        if (*monitor) monitors.push_back(std::move(**monitor));
    }
    return monitors;
}

}  // namespace detail

Result<std::vector<display::Output>> get_outputs(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    if (link == nullptr) return std::unexpected(X11Error::protocol("the connection was moved away"));

    if (auto version = query_version(link); !version) return std::unexpected(std::move(version.error()));
    auto resources = get_screen_resources(link, connection.root());
    if (!resources) return forward_error(resources);
    auto primary = get_output_primary(link, connection.root());
    if (!primary) return forward_error(primary);

    std::vector<display::Output> monitors =
        detail::describe_outputs(link, resources->outputs, resources->config_timestamp, *primary);
    // No secondary key: monitors stacked at the same x keep the server's order.
    std::ranges::stable_sort(monitors, std::ranges::less{}, &display::Output::x);
    return monitors;
}

}  // namespace orvel::x11
