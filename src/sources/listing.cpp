/*
 * Turns a source string into the list of images it offers. The text is normalised first, and its
 * prefix then picks one of three ways: a GitHub listing, an HTTP URL or the local file system. An
 * HTTP URL is read as an index page when it ends with "/" and otherwise stands for itself. Results
 * are plain strings, local paths or URLs, and failures travel up as error results. Labelling a
 * source is a separate path that judges the text alone.
 */
#include "sources/listing.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "media/loader.hpp"
#include "sources/colour.hpp"
#include "sources/http.hpp"
#include "util/paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace orvel::sources {
namespace {

namespace fs = std::filesystem;

// A dangling link or an unreadable target gives a status that is not a regular file, so such an
// entry is left out of the list instead of throwing out of the walk.
bool is_regular_file_following_links(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

// Dot files are what a program keeps beside the pictures (thumbnails,
// caches, a file manager's notes), never a wallpaper.
bool is_hidden(const fs::path& path) { return path.filename().native().starts_with('.'); }

Result<std::vector<std::string>> list_directory(const fs::path& directory, Walk walk) {
    const auto failed = [&](const std::error_code& error) {
        return fail_with_cause(fmt::format("Failed to read directory: {}", directory.string()), error.message());
    };
    std::error_code error;
    // Symbolic links to directories are not walked into, so no link can
    // lead the walk around in a circle; links to files are followed.
    fs::recursive_directory_iterator entries(directory, error);
    if (error) return failed(error);
    std::vector<std::string> images;
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done; only the check of `error` after it tells a broken walk from a finished one.
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        const fs::path& path = entries->path();
        // This has to come before the `continue` below, or a hidden directory would be skipped by
        // name while the next increment still went down into it.
        if (walk == Walk::TopLevel || is_hidden(path)) entries.disable_recursion_pending();
        if (is_hidden(path)) continue;
        if (is_regular_file_following_links(path) && media::ImageLoader::is_supported_format(path))
            images.push_back(util::lossy_utf8(path.native()));
    }
    if (error) return failed(error);
    std::ranges::sort(images);
    return images;
}

}  // namespace

Result<std::vector<std::string>> list_local_path(const fs::path& path, std::string_view shown, Walk walk) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_regular_file(status)) return std::vector<std::string>{path.native()};
    if (fs::is_directory(status)) return list_directory(path, walk);
    // fs::status sets `error` for a missing path too, so this test must stand before the general
    // one, which would otherwise report a failed read.
    if (status.type() == fs::file_type::not_found)
        return fail_with_cause(fmt::format("Path does not exist: {}", shown), errno_text(ENOENT));
    if (error) return fail_with_cause(fmt::format("Failed to read path: {}", shown), errno_text(error.value()));
    // A named pipe or a device is there but can never be a picture; saying
    // what it is beats saying nothing is there.
    struct stat special {};
    // The path may vanish between the two calls; then stat fails and the general message below is
    // used.
    if (fs::exists(status) && ::stat(path.c_str(), &special) == 0)
        return std::unexpected(util::not_a_regular_file(std::string(shown), special.st_mode));
    return fail("Path is not a file or directory: {}", shown);
}

// Cuts the page at each marker and takes the text up to the next quote as the link. With base
// "B/", the text `href="../"> href="a.png">` gives the links `../`, which is dropped, and `a.png`,
// which becomes "B/a.png" if its name passes for an image.
std::vector<std::string> image_links_in_index(std::string_view page, std::string_view base) {
    constexpr std::string_view kMarker = "href=\"";
    std::vector<std::string> images;
    std::size_t start = 0;
    while (true) {
        const std::size_t next = page.find(kMarker, start);
        const std::string_view piece = page.substr(start, next == std::string_view::npos ? page.npos : next - start);
        const std::size_t quote = piece.find('"');
        if (quote != std::string_view::npos) {
            const std::string_view link = piece.substr(0, quote);
            const bool navigational = link == "../" || link.starts_with('/') || link.starts_with('?');
            if (!navigational && !link.empty() && is_remote_image_name(link))
                images.push_back(std::string(base) + std::string(link));
        }
        // Tested only after the piece is handled, since the last link has no marker behind it.
        if (next == std::string_view::npos) break;
        start = next + kMarker.size();
    }
    return images;
}

Result<std::vector<std::string>> list_index_page(const std::string& url) {
    auto body = fetch_url(url);
    if (!body) return forward_error(body);
    const std::string_view page(reinterpret_cast<const char*>(body->data()), body->size());
    return image_links_in_index(page, url);
}

SourceType detect_source_type(std::string_view source) {
    return detect_source_type(source, GithubHosts::from_environment());
}

SourceType detect_source_type(std::string_view source, const GithubHosts& hosts) {
    if (names_colour(source)) return SourceType::Colour;
    if (source.starts_with("github://")) return SourceType::Github;
    if (source.find(hosts.web_host) != std::string_view::npos) return SourceType::Github;
    if (source.starts_with("http://") || source.starts_with("https://")) return SourceType::Http;
    return SourceType::Local;
}

Result<std::vector<std::string>> list_images_from_source(std::string_view source, Walk walk) {
    return list_images_from_source(source, GithubHosts::from_environment(), walk);
}

Result<std::vector<std::string>> list_images_from_source(std::string_view source, const GithubHosts& hosts, Walk walk) {
    const std::string normalized = normalize_github_url(source, hosts);
    if (normalized.starts_with("github://")) return list_github_images(normalized, hosts);
    if (normalized.starts_with("http://") || normalized.starts_with("https://")) {
        // No request is made here, so a wrong address shows only when the image is downloaded.
        if (!normalized.ends_with('/')) return std::vector<std::string>{normalized};
        return list_index_page(normalized);
    }
    return list_local_path(util::expand_tilde(normalized), normalized, walk);
}

}  // namespace orvel::sources
