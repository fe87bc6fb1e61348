/*
 * Passes a daemon's start-up result to its starter as one JSON message over an inherited pipe. The
 * daemon calls adopt_from_environment first, then the first report sends the message and closes
 * the pipe. The starter turns the text it read back into a Report with decode.
 */
#include "util/readiness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/fd.hpp"
#include "util/json.hpp"

namespace orvel::util::readiness {
namespace {

UniqueFd& channel() {
    static UniqueFd pipe;
    return pipe;
}

void send(const Report& report) {
    UniqueFd& pipe = channel();
    if (!pipe) return;
    const std::string text = encode(report);
    // The message is far below the pipe's atomic size; a starter that gave
    // up waiting has closed its end, and the error is nothing to act on.
    ssize_t written = 0;
    // Retries just when a signal interrupted the write; any other error ends the loop.
    do written = ::write(pipe.get(), text.data(), text.size());
    while (written < 0 && errno == EINTR);
    // Closing gives the reader its end of file and makes later calls return at the check above.
    pipe.reset();
}

}  // namespace

void adopt_from_environment() {
    const char* value = std::getenv(kVariable);
    if (value == nullptr) return;
    const std::string_view text = value;
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(kVariable);
    // The whole value must be a number: "7" is accepted, "7x" stops early and is refused, and "-1"
    // parses but is negative. The variable is already gone by then, so refused values are not
    // inherited either.
    if (error != std::errc() || end != text.data() + text.size() || fd < 0) return;
    // This also fails for a number that is no open descriptor, which is then not adopted.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
    channel().reset(fd);
}

void report_ready() { send(Report{true, std::nullopt}); }

void report_failure(const Error& error) { send(Report{false, error}); }

std::string encode(const Report& report) {
    if (report.ready || !report.failure) return nlohmann::json{{"ready", true}}.dump();
    // Error text may hold bytes that are not UTF-8, on which dump would throw by default; the
    // replace handler substitutes them so the report still goes out.
    return nlohmann::json{{"error", report.failure->message()}, {"causes", report.failure->causes()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Report> decode(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return forward_error(parsed);
    if (!parsed->is_object()) return fail("expected a JSON object");
    if (parsed->contains("ready")) return Report{true, std::nullopt};
    auto message = string_member(*parsed, "error");
    if (!message) return forward_error(message);
    std::vector<std::string> causes;
    // Causes are optional, and entries that are not strings are skipped: ["a", 3, "b"] yields "a"
    // and "b".
    if (auto listed = parsed->find("causes"); listed != parsed->end() && listed->is_array())
        for (const auto& cause : *listed)
            if (cause.is_string()) causes.push_back(cause.get<std::string>());
    return Report{false, Error(std::move(*message), std::move(causes))};
}

}  // namespace orvel::util::readiness
