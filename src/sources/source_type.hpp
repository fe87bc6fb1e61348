#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace orvel::sources {

// What a source string denotes: a local file or directory, a repository path
// on GitHub, an HTTP(S) URL, or one colour that needs no file at all.
enum class SourceType { Local, Github, Http, Colour };

inline constexpr std::array<SourceType, 4> kAllSourceTypes{SourceType::Local, SourceType::Github, SourceType::Http,
                                                           SourceType::Colour};

// The stored name ("local", "github", "http", "colour"). It is written to
// "state.json", so these names must never change.
constexpr std::string_view to_string(SourceType type) {
    switch (type) {
        case SourceType::Local: return "local";
        case SourceType::Github: return "github";
        case SourceType::Http: return "http";
        case SourceType::Colour: return "colour";
    }
    return "local";
}

// The name the command line prints ("Local", "GitHub", "Http", "Colour").
constexpr std::string_view display_name(SourceType type) {
    switch (type) {
        case SourceType::Local: return "Local";
        case SourceType::Github: return "GitHub";
        case SourceType::Http: return "Http";
        case SourceType::Colour: return "Colour";
    }
    return "Local";
}

// Exact, case-sensitive match of the stored name.
constexpr std::optional<SourceType> parse_source_type(std::string_view name) {
    for (SourceType type : kAllSourceTypes)
        if (to_string(type) == name) return type;
    return std::nullopt;
}

}  // namespace orvel::sources

template <>
struct fmt::formatter<orvel::sources::SourceType> : fmt::formatter<std::string_view> {
    auto format(orvel::sources::SourceType type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvel::sources::to_string(type), ctx);
    }
};
