/*
 * Performs one blocking GET through the libcurl function table and gathers status, headers and
 * body in memory. http_get keeps a Transfer on its stack, and the callbacks reach it through a raw
 * pointer while easy_perform runs. A callback stops the transfer through its return value and
 * leaves a flag saying why, which http_get examines before curl's own result code. An HTTP error
 * status still counts as a response in http_get; fetch_url is the variant that turns it into a
 * failure.
 */
#include "sources/http.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include "sources/curl_library.hpp"

namespace orvel::sources {
namespace {

// The deleters carry the function pointer because libcurl is loaded at run time and there is no
// linked symbol to call.
struct CurlDeleter {
    decltype(&::curl_easy_cleanup) cleanup;
    void operator()(CURL* handle) const { cleanup(handle); }
};
struct SlistDeleter {
    decltype(&::curl_slist_free_all) free_all;
    void operator()(curl_slist* list) const { free_all(list); }
};

// What the callbacks of one transfer share.
struct Transfer {
    // The body and cancelled pointers are borrowed: http_get points them at its own response and
    // at the caller's options, which both outlive the transfer.
    std::vector<std::uint8_t>* body = nullptr;
    std::uint64_t max_body_bytes = 0;
    const std::function<bool()>* cancelled = nullptr;
    bool too_large = false;
    bool was_cancelled = false;
};

// The announced length is checked by curl before the body starts; a body
// without one (chunked, or ended by closing) is only stopped here.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    // Subtracting on the limit's side avoids overflow, and the difference cannot wrap because this
    // check keeps the body within the limit. With a limit of 10 and 8 bytes held, 2 more are
    // accepted and 3 are refused.
    if (bytes > transfer->max_body_bytes - transfer->body->size()) {
        transfer->too_large = true;
        return 0;  // anything short of `bytes` aborts the transfer
    }
    transfer->body->insert(transfer->body->end(), reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + bytes);
    return bytes;
}

int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    // The function must not be empty; http_get registers this callback only when it is set. A
    // non-zero return makes curl abort.
    if (!(*transfer->cancelled)()) return 0;
    transfer->was_cancelled = true;
    return 1;
}

// Headers of every response in a redirect chain arrive here; a status line
// starts a new response, so only the final one's headers are kept.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return bytes;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon. It must still be reported as consumed,
    // since a smaller count would abort the transfer.
    if (colon == std::string_view::npos) return bytes;
    std::string name(line.substr(0, colon));
    // Lower-case names let HttpResponse::header compare exactly. The lambda takes unsigned char
    // because tolower is undefined for negative values.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // curl passes the line with its line ending, so a "Content-Type: image/png" line is stored as
    // "content-type" and "image/png".
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    headers->emplace_back(std::move(name), std::string(value));
    return bytes;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
    // When a name occurs twice the first one received wins. The pointer refers into headers and is
    // valid while that vector is unchanged.
    for (const auto& [name, value] : headers)
        if (name == lower_name) return &value;
    return nullptr;
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options) {
    auto loaded = loaded_curl();
    if (!loaded) return forward_error(loaded);
    const CurlFunctions& api = **loaded;
    std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{api.easy_cleanup});
    if (!curl) return fail("Failed to create HTTP client");

    HttpResponse response;
    Transfer transfer{&response.body, options.max_body_bytes, &options.cancelled};
    // Zeroed so that an empty string after the transfer means curl wrote no message of its own.
    char error_text[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> header_list(nullptr, SlistDeleter{api.slist_free_all});
    for (const auto& header : options.headers) {
        // On failure the old list is untouched and still owned by header_list, so the early return
        // frees it.
        curl_slist* grown = api.slist_append(header_list.get(), header.c_str());
        if (grown == nullptr) return fail("Failed to create HTTP client");
        // Appending to a non-empty list returns the same head pointer. Without this release, reset
        // would free the very list it is about to hold.
        header_list.release();
        header_list.reset(grown);
    }

    CURL* handle = curl.get();
    api.easy_setopt(handle, CURLOPT_URL, url.c_str());
    // curl copies string options, so the temporary may die at the end of this statement.
    api.easy_setopt(handle, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
    // This limits the whole transfer, redirects included; to curl, 0 means no limit.
    api.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Only web protocols: a redirect must not lead to file:// or anything else.
    api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
    api.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // curl_off_t is signed, so a very large limit is clamped rather than turning negative. To curl
    // 0 means unlimited; append_body still refuses the first byte in that case.
    const auto announced_limit = static_cast<curl_off_t>(
        std::min<std::uint64_t>(options.max_body_bytes, std::numeric_limits<curl_off_t>::max()));
    api.easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, announced_limit);
    // curl leaves progress callbacks off by default, so NOPROGRESS must be cleared or
    // check_cancelled would not run.
    if (options.cancelled) {
        api.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_cancelled);
        api.easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        api.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    api.easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
    api.easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
    // Unlike strings, the list is not copied, so header_list must stay alive until easy_perform
    // has returned.
    if (header_list) api.easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = api.easy_perform(handle);
    // The flags are tested first because an abort from a callback reaches code as a general write
    // or callback error, which would hide the reason. CURLE_FILESIZE_EXCEEDED covers the announced
    // length.
    if (transfer.was_cancelled) return fail("Download cancelled: {}", url);
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("Download larger than {} bytes: {}", options.max_body_bytes, url);
    if (code != CURLE_OK) {
        std::string cause = error_text[0] != '\0' ? std::string(error_text) : api.easy_strerror(code);
        return fail_with_cause(fmt::format("Request failed for url ({})", url), std::move(cause));
    }
    // getinfo is variadic and writes through a pointer to long, so status must have exactly that
    // type.
    api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Result<std::vector<std::uint8_t>> fetch_url(const std::string& url, const HttpOptions& options) {
    auto response = http_get(url, options);
    if (!response) return forward_error(response);
    if (response->status < 200 || response->status > 299)
        return fail("HTTP error {}: {}", status_with_reason(response->status), url);
    // Moves the bytes out instead of copying them; the rest of the response is dropped.
    return std::move(response->body);
}

std::string status_with_reason(long status) {
    static constexpr std::pair<long, std::string_view> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // A code without an entry is given as the bare number: 404 becomes "404 Not Found", 599 just
    // "599".
    for (const auto& [code, phrase] : kPhrases)
        if (code == status) return fmt::format("{} {}", status, phrase);
    return fmt::format("{}", status);
}

}  // namespace orvel::sources
