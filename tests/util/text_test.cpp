#include <gtest/gtest.h>

#include "util/text.hpp"

namespace orvel::util {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9.png", "caf\xEF\xBF\xBD.png"},
        // A truncated three-byte sequence is one replacement, not two.
        {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
        // Surrogates and overlong forms are invalid byte by byte.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"end\xF0\x9F", "end\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
    }
}

}  // namespace
}  // namespace orvel::util
