/*
 * Pins the names of each source type listed here: the stored name must survive a trip through
 * to_string, parse_source_type and fmt, and the display name is checked apart.
 */
#include <gtest/gtest.h>

#include "sources/source_type.hpp"

namespace orvel::sources {
namespace {

TEST(SourceType, StoredAndDisplayNames) {
    struct Case {
        SourceType type;
        std::string_view stored;
        std::string_view shown;
    };
    for (const Case& c : {Case{SourceType::Local, "local", "Local"}, Case{SourceType::Github, "github", "GitHub"},
                          Case{SourceType::Http, "http", "Http"}, Case{SourceType::Colour, "colour", "Colour"}}) {
        EXPECT_EQ(to_string(c.type), c.stored);
        EXPECT_EQ(display_name(c.type), c.shown);
        EXPECT_EQ(parse_source_type(c.stored), c.type);
        EXPECT_EQ(fmt::format("{}", c.type), c.stored);
    }
}

// The parser neither folds case nor trims, and it takes no aliases, so even the display name
// "GitHub" is refused.
TEST(SourceType, ParsingIsExact) {
    for (std::string_view name : {"Local", "GitHub", "HTTP", "https", "", " local"})
        EXPECT_EQ(parse_source_type(name), std::nullopt) << name;
}

}  // namespace
}  // namespace orvel::sources
