#include "util/error.hpp"

#include <cstring>

namespace orvel {

Error Error::context(std::string outer) && {
    Error wrapped(std::move(outer));
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) wrapped.causes_.push_back(std::move(cause));
    return wrapped;
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

namespace {

// A cause may span several lines (a parser's report with a caret under the
// offending column); every line keeps the cause's indentation.
std::string indent_continuation(const std::string& cause, std::string_view indent) {
    std::string indented;
    for (char c : cause) {
        indented += c;
        if (c == '\n') indented += indent;
    }
    return indented;
}

}  // namespace

std::string Error::report() const {
    std::string text = message_;
    if (causes_.empty()) return text;
    text += "\n\nCaused by:";
    if (causes_.size() == 1) {
        text += "\n    " + indent_continuation(causes_.front(), "    ");
        return text;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i)
        text += fmt::format("\n    {}: {}", i, indent_continuation(causes_[i], "       "));
    return text;
}

std::string Error::one_line() const {
    std::string text = message_;
    for (const auto& cause : causes_) text += ": " + cause;
    return text;
}

std::string errno_text(int code) {
    // Same wording as the system's own tools, with the code for searching.
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace orvel
