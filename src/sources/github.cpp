#include "sources/github.hpp"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "media/loader.hpp"
#include "sources/http.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvel::sources {
namespace {

constexpr log::Target kLog{"orvel::sources::github"};
constexpr std::string_view kScheme = "github://";

// Cuts from the left, and the last piece takes whatever remains: with max_pieces 3,
// "user/repo/a/b" gives "user", "repo" and "a/b". Empty text gives one empty piece. The pieces are
// views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_pieces = SIZE_MAX) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < max_pieces) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    pieces.push_back(text);
    return pieces;
}

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

struct GithubLocation {
    std::string_view user;
    std::string_view repo;
    std::string_view path;
};

std::optional<GithubLocation> parse_location(std::string_view source) {
    auto pieces = split(source.substr(kScheme.size()), '/', 3);
    if (pieces.size() < 2) return std::nullopt;
    return GithubLocation{pieces[0], pieces[1], pieces.size() > 2 ? pieces[2] : std::string_view()};
}

}  // namespace

GithubHosts GithubHosts::from_environment() {
    GithubHosts defaults;
    return GithubHosts{env_or("ORVEL_GITHUB_WEB_HOST", defaults.web_host),
                       env_or("ORVEL_GITHUB_API_URL", defaults.api_base),
                       env_or("ORVEL_GITHUB_RAW_URL", defaults.raw_base)};
}

std::string normalize_github_url(std::string_view source) {
    return normalize_github_url(source, GithubHosts::from_environment());
}

std::string normalize_github_url(std::string_view source, const GithubHosts& hosts) {
    // The closing slash makes the whole host match, so a longer host name that merely begins with
    // web_host is left alone.
    const std::string https_prefix = "https://" + hosts.web_host + "/";
    const std::string http_prefix = "http://" + hosts.web_host + "/";
    if (!source.starts_with(https_prefix) && !source.starts_with(http_prefix)) return std::string(source);

    // The loops strip a prefix as often as it is repeated. They work on a copy of the view,
    // because source itself may still be returned unchanged below.
    std::string_view rest = source;
    while (rest.starts_with(https_prefix)) rest.remove_prefix(https_prefix.size());
    while (rest.starts_with(http_prefix)) rest.remove_prefix(http_prefix.size());

    const auto pieces = split(rest, '/');
    if (pieces.size() < 2) return std::string(source);
    const std::string repository = fmt::format("github://{}/{}", pieces[0], pieces[1]);
    if (pieces.size() >= 4 && (pieces[2] == "tree" || pieces[2] == "blob")) {
        std::string joined;
        for (std::size_t i = 4; i < pieces.size(); ++i) {
            if (i > 4) joined += '/';
            joined += pieces[i];
        }
        if (!joined.empty()) return repository + "/" + joined;
    }
    return repository;
}

bool is_remote_image_name(std::string_view name) {
    const std::filesystem::path path(name);
    return !path.filename().native().starts_with('.') && media::ImageLoader::is_supported_format(path);
}

Result<std::string> github_raw_file_url(std::string_view source, const GithubHosts& hosts) {
    auto pieces = split(source.substr(kScheme.size()), '/', 3);
    if (pieces.size() < 3) return fail("GitHub URI must include a file path: github://user/repo/path/to/file");
    return fmt::format("{}/{}/{}/HEAD/{}", hosts.raw_base, pieces[0], pieces[1], pieces[2]);
}

Result<std::vector<std::string>> list_github_images(std::string_view source, const GithubHosts& hosts) {
    const auto location = parse_location(source);
    if (!location) return fail("GitHub URI must be github://user/repo[/path]");

    // An empty path leaves the URL ending in "contents/", which lists the root of the repository.
    const std::string contents_url =
        fmt::format("{}/repos/{}/{}/contents/{}", hosts.api_base, location->user, location->repo, location->path);
    kLog.debug("Fetching GitHub directory: {}", contents_url);
    auto response = http_get(contents_url);
    if (!response) return forward_error(response);

    // http_get succeeds whatever the status is, so it is judged here. A 403 for "pics/a.png" still
    // yields a raw URL because of the dot, whereas a 403 for "pics" is an error.
    if (response->status < 200 || response->status > 299) {
        // A path the API does not list as a directory is taken to be a file.
        if (response->status == 404 || location->path.find('.') != std::string_view::npos)
            return std::vector<std::string>{
                fmt::format("{}/{}/{}/HEAD/{}", hosts.raw_base, location->user, location->repo, location->path)};
        return fail("GitHub API error {}: {}", status_with_reason(response->status), contents_url);
    }

    const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    return github_images_in_listing(body);
}

Result<std::vector<std::string>> github_images_in_listing(std::string_view body) {
    // The final false makes a syntax error come back as a discarded value instead of an exception.
    const auto listing = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (listing.is_discarded()) return fail_with_cause("Failed to parse GitHub response", "invalid JSON");
    if (!listing.is_array())
        return fail_with_cause("Failed to parse GitHub response",
                               fmt::format("expected a JSON array, found {}", listing.type_name()));

    std::vector<std::string> images;
    for (const auto& entry : listing) {
        if (!entry.is_object()) continue;
        const auto type = entry.find("type");
        const auto name = entry.find("name");
        const auto download = entry.find("download_url");
        if (type == entry.end() || name == entry.end() || download == entry.end()) continue;
        if (!type->is_string() || *type != "file") continue;
        // The is_string test must stay in front, since get_ref throws when the value has another
        // type.
        if (!name->is_string() || !is_remote_image_name(name->get_ref<const std::string&>())) continue;
        if (!download->is_string()) continue;
        images.push_back(download->get<std::string>());
    }
    // A listing without a usable image is a success with an empty vector, not an error.
    return images;
}

}  // namespace orvel::sources
