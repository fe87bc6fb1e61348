#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvel::config {

// Where the text cannot go to the TOML reader, and why. Lines and columns
// count from 1, columns in characters, as the reader's own reports do.
struct TomlTextIssue {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string reason;
};

// The text the TOML reader may be given. The reader asks "is this
// whitespace?" of characters between tokens, and its answer for many
// characters above ASCII (U+00A1 to U+0499 among them) is undefined
// behaviour. Between tokens TOML allows ASCII only, so such a character
// there is refused here with its position. Inside a multi-line string, right
// after a line-ending backslash, the reader asks the same question of
// characters TOML does allow; there the character is handed on as its
// \u escape, which reads back as the same text. Comments and strings are
// otherwise passed through untouched, and so is everything from the first
// byte that is not UTF-8 on, which the reader refuses before looking at it.
std::expected<std::string, TomlTextIssue> prepare_toml_text(std::string_view text);

}  // namespace orvel::config
