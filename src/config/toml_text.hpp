#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::config {

// Where the text cannot go to the TOML reader, and why. Lines and columns
// count from 1, columns in characters, as the reader's own reports do.
struct TomlTextIssue {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string reason;
};

// The configuration's text as the TOML reader is given it: ASCII only. The
// reader asks "is this whitespace?" of characters between tokens, and of
// many more while it reads ahead over a value or reports an error, and its
// answer for most characters above ASCII (U+00A1 to U+0499 among them) is
// undefined behaviour. So no such character reaches it:
// - between tokens, where TOML allows ASCII only, one is refused;
// - in a basic string it is written as its \u escape, and a literal string
//   holding one becomes the basic string of the same text;
// - in a comment, which is read for its end only, it becomes 'x'.
// What was ASCII is handed on as it was. Text that is not UTF-8 is refused
// where it stops being so.
class TomlText {
public:
    static std::expected<TomlText, TomlTextIssue> prepare(std::string_view original);

    const std::string& ascii() const { return ascii_; }

    // The column of the original text that a column of ascii() on `line`
    // shows; a column inside an escape is the escaped character's.
    std::size_t original_column(std::size_t line, std::size_t column) const;

private:
    friend class TomlTextScanner;

    // A character of the original written as more than one.
    struct Widened {
        std::size_t line;
        std::size_t original_column;
        std::size_t column;  // in ascii()
        std::size_t width;
    };

    std::string ascii_;
    std::vector<Widened> widened_;
};

}  // namespace orvel::config
