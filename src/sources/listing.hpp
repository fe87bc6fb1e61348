#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sources/github.hpp"
#include "sources/source_type.hpp"
#include "util/error.hpp"

namespace orvel::sources {

// What a source string denotes. Only a label: nothing branches on it.
SourceType detect_source_type(std::string_view source, const GithubHosts& hosts);
SourceType detect_source_type(std::string_view source);

// Every image reference a source offers: local paths or downloadable URLs.
// The source is normalised first; "~" is expanded for local sources.
Result<std::vector<std::string>> list_images_from_source(std::string_view source, const GithubHosts& hosts);
Result<std::vector<std::string>> list_images_from_source(std::string_view source);

// A file is its own one-entry list (whatever its extension); a directory
// lists the files in it whose extension names an image format, in byte
// order. `shown` is the text the "not a file or directory" error names.
Result<std::vector<std::string>> list_local_path(const std::filesystem::path& path, std::string_view shown);

// The image links of a directory index page at `url`, which ends with "/".
Result<std::vector<std::string>> list_index_page(const std::string& url);

// The image links of an index page's text, joined to `base`, in page order.
std::vector<std::string> image_links_in_index(std::string_view page, std::string_view base);

}  // namespace orvel::sources
