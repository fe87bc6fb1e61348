#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvel {

// The one error type of the program: an outermost message and the chain of
// causes beneath it, outermost first. Each layer that lets an error through
// adds the action that failed with `context`, so the front end can print the
// whole story and the daemon can reply with the outermost message alone.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // An error rebuilt from its parts, as another process reported it.
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    // Causes from the one just below the message down to the root.
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error under a new outermost message.
    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    // "message", then a blank line, "Caused by:" and one indented line per cause.
    std::string report() const;
    // The message and its causes on one line, joined by ": ", for a log line.
    std::string one_line() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return fail(fmt::format(format, std::forward<Args>(args)...));
}

// An error with a context message over a lower-level cause text (an errno
// string, a library's message).
inline std::unexpected<Error> fail_with_cause(std::string message, std::string cause) {
    return std::unexpected<Error>(Error(std::move(cause)).context(std::move(message)));
}

// Forwards the error of `result` with `message` wrapped around it.
template <class T>
std::unexpected<Error> forward_error(Result<T>& result, std::string message) {
    return std::unexpected<Error>(std::move(result.error()).context(std::move(message)));
}

template <class T>
std::unexpected<Error> forward_error(Result<T>& result) {
    return std::unexpected<Error>(std::move(result.error()));
}

// The text of errno value `code`, as the operating system words it.
std::string errno_text(int code);

}  // namespace orvel
