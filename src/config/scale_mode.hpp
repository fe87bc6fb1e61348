#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace orvel::config {

// How an image is fitted to its target rectangle. The order is part of the
// contract: it is the order in which the names are listed to users.
enum class ScaleMode { Fill, Fit, Stretch, Center, Tile };

inline constexpr std::array<ScaleMode, 5> kAllScaleModes{ScaleMode::Fill, ScaleMode::Fit, ScaleMode::Stretch,
                                                         ScaleMode::Center, ScaleMode::Tile};

// The name used in files, JSON and log lines: "fill", "fit", ...
std::string_view to_string(ScaleMode mode);
// The capitalised name the command line prints: "Fill", "Fit", ...
std::string_view debug_name(ScaleMode mode);

// Exact, case-sensitive match of the lower-case name (configuration, JSON).
std::optional<ScaleMode> parse_scale_mode_exact(std::string_view name);

// Command-line parsing: case-insensitive. Fails with
// "Unknown scale mode: {}. Valid modes: fill, fit, stretch, center, tile".
Result<ScaleMode> scale_mode_from_str(std::string_view text);

}  // namespace orvel::config

template <>
struct fmt::formatter<orvel::config::ScaleMode> : fmt::formatter<std::string_view> {
    auto format(orvel::config::ScaleMode mode, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvel::config::to_string(mode), ctx);
    }
};
