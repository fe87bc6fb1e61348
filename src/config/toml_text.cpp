#include "config/toml_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace orvel::config {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ascii_whitespace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

std::string code_point_name(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

std::string escape(char32_t c) {
    const auto value = static_cast<std::uint32_t>(c);
    return value > 0xFFFF ? fmt::format("\\U{:08X}", value) : fmt::format("\\u{:04X}", value);
}

bool has_non_ascii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Walks the text as the TOML reader tokenises it, as far as telling strings
// and comments from the rest, and writes it out in ASCII.
class TomlTextScanner {
public:
    explicit TomlTextScanner(std::string_view text) : text_(text) {}

    std::expected<TomlText, TomlTextIssue> run() {
        // The reader skips the mark by its bytes.
        if (text_.starts_with(kByteOrderMark)) {
            at_ = kByteOrderMark.size();
            out_.ascii_.assign(kByteOrderMark);
        }
        while (!issue_ && at_ < text_.size()) {
            auto c = peek();
            if (!c) {
                issue_ = TomlTextIssue{line_, column_ + 1, "the text is not valid UTF-8 here"};
                break;
            }
            switch (state_) {
                case State::Between: between(*c); break;
                case State::Comment: comment(*c); break;
                case State::Basic: basic(*c); break;
                case State::Literal: literal(*c); break;
                case State::MultiLineBasic: multi_line_basic(*c); break;
                case State::MultiLineLiteral: multi_line_literal(*c); break;
            }
        }
        if (issue_) return std::unexpected(std::move(*issue_));
        return std::move(out_);
    }

private:
    enum class State { Between, Comment, Basic, Literal, MultiLineBasic, MultiLineLiteral };

    std::optional<char32_t> peek(std::size_t ahead = 0) const {
        std::size_t at = at_;
        for (std::size_t i = 0; i < ahead; ++i)
            if (!util::next_code_point(text_, at)) return std::nullopt;
        return util::next_code_point(text_, at);
    }

    // Moves past the next character, writing `written` for it (or the
    // character itself).
    void take(std::optional<std::string_view> written = std::nullopt) {
        const std::size_t start = at_;
        const char32_t c = *util::next_code_point(text_, at_);
        if (c == U'\n') {
            out_.ascii_ += '\n';
            ++line_;
            column_ = out_column_ = 0;
            return;
        }
        const std::string_view text = written ? *written : text_.substr(start, at_ - start);
        ++column_;
        if (text.size() > 1) out_.widened_.push_back({line_, column_, out_column_ + 1, text.size()});
        out_column_ += text.size();
        out_.ascii_.append(text);
    }

    void take_escaped(char32_t c) {
        if (c < 0x80) return take();
        take(escape(c));
    }

    void refuse(char32_t c, std::string_view reason) {
        issue_ = TomlTextIssue{line_, column_ + 1, fmt::format("{} {}", code_point_name(c), reason)};
    }

    // The quotes that open a string: one, or three for a multi-line one.
    bool opens_multi_line(char32_t quote) const { return peek(1) == quote && peek(2) == quote; }

    void between(char32_t c) {
        if (c >= 0x80)
            return refuse(c, "is not allowed here: outside strings and comments TOML allows ASCII characters only");
        if (c == U'#') {
            state_ = State::Comment;
        } else if (c == U'"') {
            const bool multi_line = opens_multi_line(c);
            if (multi_line) {
                take();
                take();
            }
            state_ = multi_line ? State::MultiLineBasic : State::Basic;
        } else if (c == U'\'') {
            return open_literal();
        }
        take();
    }

    void comment(char32_t c) {
        if (c == U'\n') state_ = State::Between;
        take(c >= 0x80 ? std::optional<std::string_view>("x") : std::nullopt);
    }

    void basic(char32_t c) {
        if (c == U'\\') {
            take();
            return escaped_character();
        }
        if (c == U'"' || c == U'\n') state_ = State::Between;
        take_escaped(c);
    }

    // The character after a backslash in a basic string: never one above
    // ASCII in an escape TOML knows.
    void escaped_character() {
        auto c = peek();
        if (!c) return;
        if (*c >= 0x80) return refuse(*c, "cannot follow a backslash: it is not an escape sequence");
        take();
    }

    void multi_line_basic(char32_t c) {
        if (c == U'"') return close_multi_line(U'"', "\"");
        if (c == U'\\') {
            take();
            auto next = peek();
            // A line-ending backslash: the whitespace after it is copied as
            // it is, and the reader drops it.
            if (next && is_ascii_whitespace(*next)) return;
            return escaped_character();
        }
        take_escaped(c);
    }

    // A literal string holding characters above ASCII is handed on as the
    // basic string of the same text; others as they are.
    void open_literal() {
        const bool multi_line = opens_multi_line(U'\'');
        const std::size_t body = at_ + (multi_line ? 3 : 1);
        const std::size_t end = multi_line ? text_.find("'''", body) : text_.find_first_of("'\n", body);
        converting_ = has_non_ascii(text_.substr(body, end == std::string_view::npos ? end : end - body));
        const std::string_view quote = converting_ ? "\"" : "'";
        for (int i = 0; i < (multi_line ? 3 : 1); ++i) take(quote);
        state_ = multi_line ? State::MultiLineLiteral : State::Literal;
    }

    // A character of a literal string's text, escaped where it is being
    // made a basic string.
    void literal_character(char32_t c) {
        if (!converting_) return take();
        if (c == U'\\') return take("\\\\");
        if (c == U'"') return take("\\\"");
        take_escaped(c);
    }

    void literal(char32_t c) {
        if (c == U'\n') {
            state_ = State::Between;
            return take();
        }
        if (c == U'\'') {
            state_ = State::Between;
            return take(converting_ ? "\"" : "'");
        }
        literal_character(c);
    }

    void multi_line_literal(char32_t c) {
        if (c == U'\'') return close_multi_line(U'\'', converting_ ? "\"" : "'");
        literal_character(c);
    }

    // At a quote inside a multi-line string: three in a row end it, and up
    // to two more before them belong to the text.
    void close_multi_line(char32_t quote, std::string_view closing) {
        std::size_t run = 1;
        while (run < 5 && peek(run) == quote) ++run;
        const std::size_t in_text = run < 3 ? run : run - 3;
        for (std::size_t i = 0; i < in_text; ++i) {
            if (state_ == State::MultiLineBasic)
                take();
            else
                literal_character(quote);
        }
        if (run < 3) return;
        for (int i = 0; i < 3; ++i) take(closing);
        state_ = State::Between;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    TomlText out_;
    State state_ = State::Between;
    bool converting_ = false;
    std::size_t line_ = 1;
    std::size_t column_ = 0;      // of the last character taken, in the original
    std::size_t out_column_ = 0;  // the same in the output
    std::optional<TomlTextIssue> issue_;
};

std::expected<TomlText, TomlTextIssue> TomlText::prepare(std::string_view original) {
    return TomlTextScanner(original).run();
}

std::size_t TomlText::original_column(std::size_t line, std::size_t column) const {
    // The last widened character on the line that starts at or before the
    // column decides.
    auto after = std::upper_bound(widened_.begin(), widened_.end(), std::pair{line, column},
                                  [](const std::pair<std::size_t, std::size_t>& at, const Widened& widened) {
                                      return at < std::pair{widened.line, widened.column};
                                  });
    if (after == widened_.begin()) return column;
    const Widened& last = *std::prev(after);
    if (last.line != line) return column;
    if (column < last.column + last.width) return last.original_column;
    return last.original_column + 1 + (column - (last.column + last.width));
}

}  // namespace orvel::config
