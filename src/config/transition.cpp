/*
 * Turns the one-word text of a transition style into a value and back, and bounds a whole
 * transition. The parser splits at the first colon, takes the kind from the part before it and
 * reads the rest as a direction or a point. Writing looks directions up in the table that parsing
 * uses, so both agree on the words. Parsing a style does not check duration or step rate; that is
 * a separate call.
 */
#include "config/transition.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace orvel::config {
namespace {

constexpr std::string_view kAccepted =
    "expected none, fade, wipe, wipe:left, wipe:right, wipe:up, wipe:down, grow or grow:X,Y";

constexpr std::array<std::pair<std::string_view, WipeDirection>, 4> kDirections{{{"left", WipeDirection::Left},
                                                                                 {"right", WipeDirection::Right},
                                                                                 {"up", WipeDirection::Up},
                                                                                 {"down", WipeDirection::Down}}};

std::optional<std::uint32_t> parse_coordinate(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits: a sign or a blank in front fails at once, a number above
    // 4294967295 is out of range, and `12px` reads as 12 but ends at the p.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<TransitionPoint> parse_point(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto x = parse_coordinate(text.substr(0, comma));
    // Only the first comma splits, so `1,2,3` leaves `2,3` for y, which is refused.
    const auto y = parse_coordinate(text.substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return TransitionPoint{*x, *y};
}

}  // namespace

Result<TransitionStyle> parse_transition_style(std::string_view text) {
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    // Kept apart from the parameter's text because `wipe` takes the default direction, while
    // `wipe:` has an empty word that matches none and is refused.
    const bool has_parameter = colon != std::string_view::npos;
    const std::string_view parameter = has_parameter ? text.substr(colon + 1) : std::string_view{};
    TransitionStyle style;
    if (name == "none" || name == "fade") {
        if (has_parameter) return fail("unknown transition `{}`, {}", text, kAccepted);
        style.kind = name == "none" ? TransitionKind::None : TransitionKind::Fade;
        return style;
    }
    if (name == "wipe") {
        style.kind = TransitionKind::Wipe;
        if (!has_parameter) return style;
        for (const auto& [word, direction] : kDirections) {
            if (parameter != word) continue;
            style.direction = direction;
            return style;
        }
        return fail("unknown wipe direction `{}`, expected left, right, up or down", parameter);
    }
    if (name == "grow") {
        style.kind = TransitionKind::Grow;
        if (!has_parameter) return style;
        style.origin = parse_point(parameter);
        // An empty origin stands for the monitor's centre, so a point that did not parse must stop
        // here; otherwise `grow:a` would pass as plain `grow`.
        if (!style.origin) return fail("bad grow origin `{}`, expected X,Y in pixels of the monitor", parameter);
        return style;
    }
    return fail("unknown transition `{}`, {}", text, kAccepted);
}

std::string to_string(const TransitionStyle& style) {
    switch (style.kind) {
        case TransitionKind::None: return "none";
        case TransitionKind::Fade: return "fade";
        case TransitionKind::Wipe:
            // A plain `wipe` is written back as `wipe:left`, which reads as the same value.
            for (const auto& [word, direction] : kDirections)
                if (direction == style.direction) return fmt::format("wipe:{}", word);
            return "wipe";
        case TransitionKind::Grow:
            if (style.origin) return fmt::format("grow:{},{}", style.origin->x, style.origin->y);
            return "grow";
    }
    return "none";
}

Status check_transition(const Transition& transition) {
    if (transition.duration > kMaxTransitionDuration)
        return fail("transition duration {} is longer than {}", transition.duration, kMaxTransitionDuration);
    // Zero steps per second is refused, whereas a duration of zero passes the check above and
    // makes the change instant.
    if (transition.step_rate == 0 || transition.step_rate > kMaxTransitionStepRate)
        return fail("transition step rate {} is not between 1 and {}", transition.step_rate, kMaxTransitionStepRate);
    return {};
}

}  // namespace orvel::config
