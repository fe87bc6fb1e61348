/*
 * Checks the rewriting of TOML text into pure ASCII and the error positions that must survive it.
 * The tests on TomlText::prepare look at the rewritten text or at the refusal with its line,
 * column and reason. The tests on Config::parse go through the whole reader, so they show that a
 * rewritten string reads back as the same characters and that columns still refer to the text as
 * written. Inputs are built with the utf8 helper, which keeps the source itself ASCII.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "config/toml_text.hpp"
#include "config/types.hpp"

namespace orvel::config {
namespace {

// Encodes one code point as one to four UTF-8 bytes, chosen by its size. U+00E9 takes the second
// branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9. Surrogates and values
// above U+10FFFF are not rejected, so callers must pass real characters.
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

bool is_ascii(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(TomlText, WritesCharactersAboveAsciiInStringsAsEscapesAndInCommentsAsX) {
    struct Case {
        std::string text;
        std::string expected;  // empty: the text as it is
    };
    const std::string e = utf8(U'\u00E9');
    // The cases cover each kind of string. In the ones ending in five single quotes, the first two
    // belong to the content and the last three close the string. A character above U+FFFF needs
    // the eight-digit \U form, as U+1F600 shows.
    const Case cases[] = {
        {"[general]\nmode = 'fit' # \"quoted\"\n'k' = \"\\\"\\u00E9\"\n", ""},
        {"# caf" + e + "\na = 1 # " + e + e + "\n", "# cafx\na = 1 # xx\n"},
        {"a = \"" + e + "\"\n\"cl" + e + "\" = \"\\\"" + e + "\"", "a = \"\\u00E9\"\n\"cl\\u00E9\" = \"\\\"\\u00E9\""},
        // A literal string holding such a character becomes a basic one.
        {"a = 'C:\\dir \"" + e + "\"'\nb = 'C:\\dir'", "a = \"C:\\\\dir \\\"\\u00E9\\\"\"\nb = 'C:\\dir'"},
        {"a = '''x\\''" + e + "'''''", "a = \"\"\"x\\\\''\\u00E9''\"\"\""},
        {"a = '''x\\''y'''''", ""},
        {"a = \"\"\"x\"\"\"\"\nb = '" + e + "'\n", "a = \"\"\"x\"\"\"\"\nb = \"\\u00E9\"\n"},
        {"a = \"\"\"x\\  \r\n\n\t" + utf8(U'\U0001F600') + "y\"\"\"", "a = \"\"\"x\\  \r\n\n\t\\U0001F600y\"\"\""},
    };
    for (const Case& c : cases) {
        auto text = TomlText::prepare(c.text);
        ASSERT_TRUE(text) << c.text << "\n" << text.error().reason;
        EXPECT_EQ(text->ascii(), c.expected.empty() ? c.text : c.expected);
        // Holds for the unchanged cases too, so an input with a stray non-ASCII byte cannot slip
        // through as its own expectation.
        EXPECT_TRUE(is_ascii(text->ascii())) << text->ascii();
    }
}

TEST(TomlText, RefusesCharactersAboveAsciiBetweenTokensWithTheirPosition) {
    struct Case {
        std::string text;
        // Lines and columns count from 1, and columns count characters: in `a = 1` followed by
        // U+00E9 the character is at column 6. A leading byte order mark takes up no column, which
        // is why the case with U+3001 expects 9.
        std::size_t line;
        std::size_t column;
        std::string reason;
    };
    // The two reasons separate a character between tokens from one right after a backslash inside
    // a basic string, where turning it into an escape would change what the backslash means.
    const std::string between = "is not allowed here: outside strings and comments TOML allows ASCII characters only";
    const std::string escape = "cannot follow a backslash: it is not an escape sequence";
    const Case cases[] = {
        {"[" + utf8(U'\u02D8') + "en]", 1, 2, "U+02D8 " + between},
        {"# note\na = 1" + utf8(U'\u00E9'), 2, 6, "U+00E9 " + between},
        {"a =" + utf8(U'\u00A0') + "1", 1, 4, "U+00A0 " + between},
        {"\xEF\xBB\xBF"
         "a = [1, " +
             utf8(U'\u3001') + "]",
         1, 9, "U+3001 " + between},
        {"a = \"\"\"x\"\"\"\"\nb = " + utf8(U'\uFB30'), 2, 5, "U+FB30 " + between},
        {"a = \"\\" + utf8(U'\u00E9') + "\"", 1, 7, "U+00E9 " + escape},
        {"a = \"\"\"\\" + utf8(U'\u00E9') + "\"\"\"", 1, 9, "U+00E9 " + escape},
        {"a = 1\nb = \"x\xFF\"", 2, 7, "the text is not valid UTF-8 here"},
    };
    for (const Case& c : cases) {
        auto text = TomlText::prepare(c.text);
        ASSERT_FALSE(text) << c.text;
        EXPECT_EQ(text.error().line, c.line) << c.text;
        EXPECT_EQ(text.error().column, c.column) << c.text;
        EXPECT_EQ(text.error().reason, c.reason);
    }
}

// A report of the reader, or of a value, after an escape on the same line
// points at the character as the user wrote it.
TEST(ConfigParse, ReportsPointPastEscapesAsTheTextWasWritten) {
    // The stray x is the 17th character as written. With U+00E9 spelled as the six characters of
    // its escape it would be the 22nd, so an untranslated column would show here.
    const std::string e = utf8(U'\u00E9');
    auto after_escape = Config::parse("[default]\nsource = '/w/" + e + "' x\n");
    ASSERT_FALSE(after_escape);
    EXPECT_TRUE(after_escape.error().message().starts_with("TOML parse error at line 2, column 17\n"))
        << after_escape.error().message();
    // Here the complaint is about a value, not the syntax. The two characters before it would push
    // the -1 from column 36 to 46 if their escapes were counted.
    auto value = Config::parse("workspaces = [{source = '" + e + e + "', id = -1 }]\n");
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("TOML parse error at line 1, column 36\n"))
        << value.error().message();
}

// Every character the reader's whitespace test has no answer for: refused
// between tokens, read back as written in strings and comments (the
// undefined-behaviour sanitizer would stop at any of them that reached the
// test).
TEST(ConfigParse, CharactersAboveAsciiAreRefusedBetweenTokensAndKeptInStrings) {
    // Both ends of each range are included. The ranges hold two-byte and three-byte characters and
    // stay clear of the surrogates, which utf8 would encode without complaint.
    const std::pair<char32_t, char32_t> ranges[] = {{0xA1, 0x499}, {0x2C4E, 0x3057}, {0xFB26, 0xFEFE}};
    for (auto [first, last] : ranges) {
        for (char32_t c = first; c <= last; ++c) {
            const std::string name = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
            // One text puts the character inside a table header, the other directly after a
            // finished value.
            for (const std::string& text : {"[" + utf8(c) + "]", "[default]\nsource = '/w'" + utf8(c)}) {
                auto config = Config::parse(text);
                ASSERT_FALSE(config) << name;
                EXPECT_NE(config.error().message().find(name), std::string::npos) << config.error().message();
            }
            // In the first text the backslash at the line end removes the newline and the
            // indentation after it, so all three sources read as /w/ plus the character.
            for (const std::string& text :
                 {"# " + utf8(c) + "\n[default]\nsource = \"\"\"/w/\\\n  " + utf8(c) + "\"\"\"",
                  "[default]\nsource = '/w/" + utf8(c) + "'",
                  "[default] # " + utf8(c) + "\nsource = \"/w/" + utf8(c) + "\""}) {
                auto config = Config::parse(text);
                ASSERT_TRUE(config) << name << "\n" << config.error().message();
                EXPECT_EQ(config->default_.source, "/w/" + utf8(c)) << name;
            }
        }
    }
}

// Texts the fuzzer found reaching the reader's undefined behaviour: a table
// header, and a value the reader reads ahead over, past quotes, when it
// cannot tell what the value is.
TEST(ConfigParse, TextsThatReachedTheReadersUndefinedBehaviourAreReports) {
    auto header = Config::parse(
        "[\xCB\x98"
        "en]\ndirectory = \"\"\nmax_size_mb = 512\n");
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(),
              "TOML parse error at line 1, column 2\n"
              "  |\n"
              "1 | [\xCB\x98"
              "en]\n"
              "  |  ^\n"
              "U+02D8 is not allowed here: outside strings and comments TOML allows ASCII characters only");
    // The length is given because the text holds NUL bytes, at which a plain C string would end.
    // The literal is split after \x14 since the d that follows would otherwise be taken as another
    // hex digit.
    const std::string read_ahead(
        "g= 0\0\0\0:gen\"\"\"[general\xC3\x9A\x7F\x14"
        "dU\0\0recl]\nmo7general]\n",
        39);
    auto value = Config::parse(read_ahead);
    // Column 5 is the first NUL, right after `g= 0`, so the report comes before the quotes further
    // on are reached.
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("TOML parse error at line 1, column 5\n"))
        << value.error().message();
}

}  // namespace
}  // namespace orvel::config
