#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orvel::sources {

// Where GitHub lives. The defaults are the public service; the environment
// variables ORVEL_GITHUB_WEB_HOST, ORVEL_GITHUB_API_URL and
// ORVEL_GITHUB_RAW_URL point them elsewhere (a mirror, or a test server).
// The API and raw settings carry their scheme so that such a server can
// speak plain HTTP; the public defaults are HTTPS.
struct GithubHosts {
    std::string web_host = "github.com";
    std::string api_base = "https://api.github.com";
    std::string raw_base = "https://raw.githubusercontent.com";

    static GithubHosts from_environment();
};

// Turns a GitHub web URL into "github://user/repo[/path]"; anything else is
// returned unchanged.
std::string normalize_github_url(std::string_view source, const GithubHosts& hosts);
std::string normalize_github_url(std::string_view source);

// The image URLs a "github://user/repo[/path]" location offers.
Result<std::vector<std::string>> list_github_images(std::string_view source, const GithubHosts& hosts);

// The download URLs of the image files in a contents listing's body, in
// listing order; entries of another type, name or shape are skipped.
// Errors: "Failed to parse GitHub response" over "invalid JSON" or the kind
// of document found where an array belongs.
Result<std::vector<std::string>> github_images_in_listing(std::string_view body);

// "{raw}/{user}/{repo}/HEAD/{path}" for a github:// URI naming one file.
Result<std::string> github_raw_file_url(std::string_view source, const GithubHosts& hosts);

// The remote image filter: a name whose extension is of a format the
// decoders read (media::ImageLoader::is_supported_format), so that a listing
// never offers what cannot be shown, and that is no dot file.
bool is_remote_image_name(std::string_view name);

}  // namespace orvel::sources
