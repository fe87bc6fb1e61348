#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "config/toml_text.hpp"
#include "config/types.hpp"

namespace orvel::config {
namespace {

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(PrepareTomlText, PassesStringsAndCommentsAndRewritesOnlyAfterALineEndingBackslash) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string e = utf8(U'\u00E9');
    const Case cases[] = {
        {"# caf" + e + "\na = '" + e + "'\nb = \"" + e + "\"\nc = '''" + e + "'''\nd = \"\"\"" + e + "\"\"\"\n", ""},
        {"\"cl" + e + "\" = 1\n[t.'" + e + "']\n", ""},
        {"a = \"\\\"" + e + "\"\n", ""},
        {"a = \"\"\"x\"\"\"\"\nb = '" + e + "'\n", ""},
        {"a = \"\"\"x\\\n   " + e + "\"\"\"", "a = \"\"\"x\\\n   \\u00E9\"\"\""},
        {"a = \"\"\"x\\  \r\n\n\t" + utf8(U'\U0001F600') + "y\"\"\"", "a = \"\"\"x\\  \r\n\n\t\\U0001F600y\"\"\""},
        // From the first byte that is not UTF-8 on, the reader refuses the
        // text before it looks at a character.
        {"a = \"\xFF\"\n" + utf8(U'\u02D8'), ""},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_toml_text(c.text);
        ASSERT_TRUE(prepared) << c.text << "\n" << prepared.error().reason;
        EXPECT_EQ(*prepared, c.expected.empty() ? c.text : c.expected);
    }
}

TEST(PrepareTomlText, RefusesCharactersAboveAsciiBetweenTokensWithTheirPosition) {
    struct Case {
        std::string text;
        std::size_t line;
        std::size_t column;
        std::string reason;
    };
    const std::string between = "is not allowed here: outside strings and comments TOML allows ASCII characters only";
    const Case cases[] = {
        {"[" + utf8(U'\u02D8') + "en]", 1, 2, "U+02D8 " + between},
        {"# note\na = 1" + utf8(U'\u00E9'), 2, 6, "U+00E9 " + between},
        {"a =" + utf8(U'\u00A0') + "1", 1, 4, "U+00A0 " + between},
        {"\xEF\xBB\xBF" "a = [1, " + utf8(U'\u3001') + "]", 1, 9, "U+3001 " + between},
        {"a = \"\"\"x\"\"\"\"\nb = " + utf8(U'\uFB30'), 2, 5, "U+FB30 " + between},
        {"a = \"\"\"\\" + utf8(U'\u00E9') + "\"\"\"", 1, 9, "U+00E9 cannot follow a backslash: it is not an escape sequence"},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_toml_text(c.text);
        ASSERT_FALSE(prepared) << c.text;
        EXPECT_EQ(prepared.error().line, c.line) << c.text;
        EXPECT_EQ(prepared.error().column, c.column) << c.text;
        EXPECT_EQ(prepared.error().reason, c.reason);
    }
}

// Every character the reader's whitespace test has no answer for, in the
// places it asks: refused between tokens, read back as written in strings
// and comments (the undefined-behaviour sanitizer would stop at any of them
// that reached the test).
TEST(ConfigParse, CharactersAboveAsciiAreRefusedBetweenTokensAndKeptInStrings) {
    const std::pair<char32_t, char32_t> ranges[] = {{0xA1, 0x499}, {0x2C4E, 0x3057}, {0xFB26, 0xFEFE}};
    for (auto [first, last] : ranges) {
        for (char32_t c = first; c <= last; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const std::string name = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
            for (const std::string& text : {"[" + utf8(c) + "]", "[default]\nsource = '/w'" + utf8(c)}) {
                auto config = Config::parse(text);
                ASSERT_FALSE(config) << name;
                EXPECT_NE(config.error().message().find(name), std::string::npos) << config.error().message();
            }
            auto config = Config::parse("# " + utf8(c) + "\n[default]\nsource = \"\"\"/w/\\\n  " + utf8(c) + "\"\"\"");
            ASSERT_TRUE(config) << name << "\n" << config.error().message();
            EXPECT_EQ(config->default_.source, "/w/" + utf8(c)) << name;
        }
    }
}

// The text a fuzzer found reaching the reader's undefined behaviour.
TEST(ConfigParse, ATableHeaderWithACharacterAboveAsciiIsAReport) {
    auto config = Config::parse("[\xCB\x98" "en]\ndirectory = \"\"\nmax_size_mb = 512\n");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(),
              "TOML parse error at line 1, column 2\n"
              "  |\n"
              "1 | [\xCB\x98" "en]\n"
              "  |  ^\n"
              "U+02D8 is not allowed here: outside strings and comments TOML allows ASCII characters only");
}

}  // namespace
}  // namespace orvel::config
