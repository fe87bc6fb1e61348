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

// How far a local directory is listed: its own files, or those of every
// directory below it as well.
enum class Walk { TopLevel, Recursive };

constexpr Walk walk_for(bool recursive) { return recursive ? Walk::Recursive : Walk::TopLevel; }

// Every image reference a source offers: local paths or downloadable URLs.
// The source is normalised first; "~" is expanded for local sources. `walk`
// applies to a local directory only.
Result<std::vector<std::string>> list_images_from_source(std::string_view source, const GithubHosts& hosts,
                                                         Walk walk = Walk::TopLevel);
Result<std::vector<std::string>> list_images_from_source(std::string_view source, Walk walk = Walk::TopLevel);

// A file is its own one-entry list (whatever its extension); a directory
// lists the files in it whose extension names a format the decoders read,
// in byte order of the whole path. Names starting with "." are skipped, and
// so are directories named so; symbolic links to directories are not walked
// into. `shown` is the text the "not a file or directory" error names.
Result<std::vector<std::string>> list_local_path(const std::filesystem::path& path, std::string_view shown,
                                                 Walk walk = Walk::TopLevel);

// The image links of a directory index page at `url`, which ends with "/".
Result<std::vector<std::string>> list_index_page(const std::string& url);

// The image links of an index page's text, joined to `base`, in page order.
std::vector<std::string> image_links_in_index(std::string_view page, std::string_view base);

}  // namespace orvel::sources
