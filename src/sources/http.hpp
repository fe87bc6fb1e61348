#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvel::sources {

// The one way this program talks HTTP: a blocking GET with our user agent,
// an overall time limit and a bounded number of redirects. TLS uses the
// system's trusted certificates.
struct HttpOptions {
    std::chrono::milliseconds timeout{30'000};
    long max_redirects = 10;
    // Extra request headers as "Name: value" lines (the daemon's cache sends
    // conditional headers through here).
    std::vector<std::string> headers;
};

inline constexpr std::string_view kUserAgent = "orvel/0.1";

struct HttpResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names lower-cased

    const std::string* header(std::string_view lower_name) const;
};

// The GET itself; any status is a success here. Transport failures
// (resolution, connection, TLS, time-out, too many redirects) are errors.
Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options = {});

// GET that also turns a status outside 200-299 into
// "HTTP error {status} {reason}: {url}".
Result<std::vector<std::uint8_t>> fetch_url(const std::string& url, const HttpOptions& options = {});

// "404 Not Found", "500 Internal Server Error"; a code without a standard
// phrase is shown alone.
std::string status_with_reason(long status);

}  // namespace orvel::sources
