/*
 * Converts scale modes to and from their names. Both parsers rest on `to_string`, so its spellings
 * are also the accepted input; the tolerant one lower-cases its text first.
 */
#include "config/scale_mode.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvel::config {

std::string_view to_string(ScaleMode mode) {
    switch (mode) {
        case ScaleMode::Fill: return "fill";
        case ScaleMode::Fit: return "fit";
        case ScaleMode::Stretch: return "stretch";
        case ScaleMode::Center: return "center";
        case ScaleMode::Tile: return "tile";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "fill";
}

std::string_view debug_name(ScaleMode mode) {
    switch (mode) {
        case ScaleMode::Fill: return "Fill";
        case ScaleMode::Fit: return "Fit";
        case ScaleMode::Stretch: return "Stretch";
        case ScaleMode::Center: return "Center";
        case ScaleMode::Tile: return "Tile";
    }
    return "Fill";
}

std::optional<ScaleMode> parse_scale_mode_exact(std::string_view name) {
    for (ScaleMode mode : kAllScaleModes)
        if (to_string(mode) == name) return mode;
    return std::nullopt;
}

Result<ScaleMode> scale_mode_from_str(std::string_view text) {
    std::string lowered(text);
    // Taking `unsigned char` matters: `std::tolower` is undefined for negative values, which bytes
    // above 127 can be as plain `char`.
    std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto mode = parse_scale_mode_exact(lowered)) return *mode;
    return fail("Unknown scale mode: {}. Valid modes: fill, fit, stretch, center, tile", text);
}

}  // namespace orvel::config
