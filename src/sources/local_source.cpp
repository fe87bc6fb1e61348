#include "sources/local_source.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "sources/colour.hpp"
#include "util/paths.hpp"

namespace orvel::sources {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileScheme = "file://";

bool is_remote(std::string_view source) {
    return source.starts_with("github://") || source.starts_with("http://") || source.starts_with("https://");
}

std::optional<int> hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return std::nullopt;
}

// Written out rather than taken from libcurl: that library is loaded only
// when something is downloaded, and a local file must not pay for it.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto high = hex_value(text[i + 1]);
        const auto low = hex_value(text[i + 2]);
        if (!high || !low) return std::nullopt;
        decoded += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return decoded;
}

// "file:///p" and "file://localhost/p" name the local path "/p"; any other
// host is another machine's file.
Result<std::string> path_of_file_uri(std::string_view uri) {
    std::string_view rest = uri.substr(kFileScheme.size());
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) return fail("Only local file:// URIs are supported: {}", uri);
    auto decoded = percent_decoded(rest);
    if (!decoded) return fail("Invalid percent-encoding in URI: {}", uri);
    return std::move(*decoded);
}

std::string without_trailing_separator(const fs::path& path) {
    // "/a/b/" keeps an empty last element after normalising; the directory
    // is the same without it.
    if (path.has_relative_path() && !path.has_filename()) return path.parent_path().native();
    return path.native();
}

}  // namespace

Result<std::string> absolute_source(std::string_view source) {
    if (source.empty() || is_remote(source)) return std::string(source);
    if (names_colour(source)) return canonical_colour_source(source);
    fs::path path;
    if (source.starts_with(kFileScheme)) {
        auto local = path_of_file_uri(source);
        if (!local) return forward_error(local);
        path = std::move(*local);
    } else {
        path = util::expand_tilde(source);
    }
    if (path.is_relative()) {
        std::error_code error;
        path = fs::absolute(path, error);
        if (error) return fail_with_cause(fmt::format("Failed to resolve relative path: {}", source), error.message());
    }
    return without_trailing_separator(path.lexically_normal());
}

}  // namespace orvel::sources
