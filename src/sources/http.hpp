#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvel::sources {

// Largest body taken from one transfer. A server that sends without end
// would otherwise grow the buffer until the process runs out of memory; no
// wallpaper or listing comes near this.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{256} << 20;

// The one way this program talks HTTP: a blocking GET with our user agent,
// an overall time limit, a bounded number of redirects and a bounded body.
// TLS uses the system's trusted certificates.
struct HttpOptions {
    std::chrono::milliseconds timeout{30'000};
    long max_redirects = 10;
    // Extra request headers as "Name: value" lines (the daemon's cache sends
    // conditional headers through here).
    std::vector<std::string> headers;
    std::uint64_t max_body_bytes = kMaxDownloadBytes;
    // Asked at least once a second while the transfer runs, also while it
    // waits on a silent server; true gives up at once. The daemon stops a
    // download this way when it is told to shut down.
    std::function<bool()> cancelled;
};

inline constexpr std::string_view kUserAgent = "orvel/0.1";

struct HttpResponse {
    long status = 0;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names lower-cased

    const std::string* header(std::string_view lower_name) const;
};

// The GET itself; any status is a success here. Transport failures
// (resolution, connection, TLS, time-out, too many redirects) are errors, and
// so are "Download larger than {max_body_bytes} bytes: {url}" and
// "Download cancelled: {url}".
Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options = {});

// GET that also turns a status outside 200-299 into
// "HTTP error {status} {reason}: {url}".
Result<std::vector<std::uint8_t>> fetch_url(const std::string& url, const HttpOptions& options = {});

// "404 Not Found", "500 Internal Server Error"; a code without a standard
// phrase is shown alone.
std::string status_with_reason(long status);

}  // namespace orvel::sources
