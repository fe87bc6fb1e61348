#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// How a daemon started in the background tells the command that started it
// whether it came up: one message on a pipe whose descriptor the starter
// names in ORVEL_READY_FD. Without that variable every report does nothing,
// so a daemon started any other way behaves as before.
namespace orvel::util::readiness {

inline constexpr const char* kVariable = "ORVEL_READY_FD";

// Takes the pipe named by ORVEL_READY_FD out of the environment and keeps it,
// closed on exec, so that nothing this process starts inherits it.
void adopt_from_environment();

// Tells the starter that the daemon answers now, and closes the pipe; later
// reports do nothing.
void report_ready();

// Tells the starter why the daemon did not come up, causes and all.
void report_failure(const Error& error);

// What the starter read: ready, or the daemon's own error.
struct Report {
    bool ready = false;
    std::optional<Error> failure;
};
std::string encode(const Report& report);
Result<Report> decode(std::string_view text);

}  // namespace orvel::util::readiness
