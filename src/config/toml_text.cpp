#include "config/toml_text.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace orvel::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_ascii_whitespace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

std::string code_point_name(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// Walks the text as the TOML reader tokenises it, only as far as telling
// strings and comments from the rest.
class TomlTextScanner {
public:
    explicit TomlTextScanner(std::string_view text) : text_(text) {}

    std::expected<std::string, TomlTextIssue> run() {
        if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
        out_.assign(text_.substr(0, at_));
        while (auto c = take()) {
            switch (state_) {
                case State::Between: between(*c); break;
                case State::Comment:
                    if (*c == U'\n') state_ = State::Between;
                    break;
                case State::Basic: basic(*c); break;
                case State::Literal:
                    if (*c == U'\'' || *c == U'\n') state_ = State::Between;
                    break;
                case State::MultiLineBasic: multi_line_basic(*c); break;
                case State::MultiLineLiteral:
                    if (*c == U'\'') close_multi_line(U'\'');
                    break;
            }
            if (issue_) return std::unexpected(std::move(*issue_));
        }
        // From an invalid byte on the reader stops with its own report.
        out_.append(text_.substr(at_));
        return std::move(out_);
    }

private:
    enum class State { Between, Comment, Basic, Literal, MultiLineBasic, MultiLineLiteral };

    // The next character, copied to the output; line and column follow it.
    std::optional<char32_t> take() {
        std::size_t start = at_;
        auto c = util::next_code_point(text_, at_);
        if (!c) return std::nullopt;
        out_.append(text_.substr(start, at_ - start));
        advance_position(*c);
        return c;
    }

    // Like take(), but hands a character above ASCII on as its escape.
    std::optional<char32_t> take_escaped() {
        std::size_t start = at_;
        auto c = util::next_code_point(text_, at_);
        if (!c) return std::nullopt;
        if (*c < 0x80) {
            out_.append(text_.substr(start, at_ - start));
        } else {
            out_ += *c > 0xFFFF ? fmt::format("\\U{:08X}", static_cast<std::uint32_t>(*c))
                                : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(*c));
        }
        advance_position(*c);
        return c;
    }

    std::optional<char32_t> peek(std::size_t ahead = 0) const {
        std::size_t at = at_;
        for (std::size_t i = 0; i < ahead; ++i)
            if (!util::next_code_point(text_, at)) return std::nullopt;
        return util::next_code_point(text_, at);
    }

    void advance_position(char32_t c) {
        column_ = c == U'\n' ? 0 : column_ + 1;
        if (c == U'\n') ++line_;
    }

    void refuse(char32_t c, std::string reason) {
        issue_ = TomlTextIssue{line_, column_, fmt::format("{} {}", code_point_name(c), reason)};
    }

    void between(char32_t c) {
        if (c == U'#') {
            state_ = State::Comment;
        } else if (c == U'"' || c == U'\'') {
            bool multi_line = peek() == c && peek(1) == c;
            if (multi_line) {
                take();
                take();
            }
            if (c == U'"') state_ = multi_line ? State::MultiLineBasic : State::Basic;
            else state_ = multi_line ? State::MultiLineLiteral : State::Literal;
        } else if (c >= 0x80) {
            refuse(c, "is not allowed here: outside strings and comments TOML allows ASCII characters only");
        }
    }

    void basic(char32_t c) {
        if (c == U'\\') take();
        else if (c == U'"' || c == U'\n') state_ = State::Between;
    }

    void multi_line_basic(char32_t c) {
        if (c == U'\\') {
            auto escaped = peek();
            if (!escaped) return;
            if (*escaped >= 0x80) {
                take();
                refuse(*escaped, "cannot follow a backslash: it is not an escape sequence");
            } else if (is_ascii_whitespace(*escaped)) {
                skip_line_continuation();
            } else {
                take();
            }
        } else if (c == U'"') {
            close_multi_line(U'"');
        }
    }

    // A line-ending backslash drops the whitespace and line breaks after it.
    void skip_line_continuation() {
        while (auto c = peek()) {
            if (is_ascii_whitespace(*c)) {
                take();
            } else {
                if (*c >= 0x80) take_escaped();
                return;
            }
        }
    }

    // `quote` has just been taken inside a multi-line string: three in a row
    // end it, and up to two more before them belong to the string.
    void close_multi_line(char32_t quote) {
        std::size_t run = 1;
        while (run < 5 && peek() == quote) {
            take();
            ++run;
        }
        if (run >= 3) state_ = State::Between;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string out_;
    State state_ = State::Between;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    std::optional<TomlTextIssue> issue_;
};

}  // namespace

std::expected<std::string, TomlTextIssue> prepare_toml_text(std::string_view text) {
    return TomlTextScanner(text).run();
}

}  // namespace orvel::config
