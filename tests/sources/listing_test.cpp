/*
 * Checks how a source string becomes a list of images, whether it names a GitHub folder, a web
 * index page or a local path, and how sources are labelled by type. GitHub and web cases run
 * against a local server; hosts_on points the GitHub addresses at it, so the real service is never
 * asked. Local cases build real directory trees, and the one that changes HOME puts it back before
 * it checks anything.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sources/listing.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace orvel::sources {
namespace {

using testing::HttpServer;
using testing::TempDir;
using testing::write_file;

// The second address serves folder listings under /repos and the third serves single files, so a
// request's path shows which of the two was used.
GithubHosts hosts_on(const HttpServer& server) { return GithubHosts{"github.com", server.url(""), server.url("/raw")}; }

TEST(NormalizeGithubUrl, RewritesWebUrlsAndLeavesTheRestAlone) {
    const GithubHosts hosts;
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // The branch is dropped along with tree or blob, so tree/dev/a/b keeps only a/b. A pasted
    // double prefix is reduced to one, an address with a user but no repository stays as it is,
    // and the scheme is matched in lower case only.
    const Case cases[] = {
        {"https://github.com/user/repo/tree/main/walls", "github://user/repo/walls"},
        {"https://github.com/user/repo/blob/main/img/a.png", "github://user/repo/img/a.png"},
        {"https://github.com/user/repo", "github://user/repo"},
        {"https://github.com/user/repo/", "github://user/repo"},
        {"https://github.com/user/repo/issues", "github://user/repo"},
        {"https://github.com/user/repo/tree/main", "github://user/repo"},
        {"http://github.com/user/repo/tree/dev/a/b", "github://user/repo/a/b"},
        {"https://github.com/https://github.com/user/repo", "github://user/repo"},
        {"https://github.com/user", "https://github.com/user"},
        {"github://user/repo", "github://user/repo"},
        {"/home/me/walls", "/home/me/walls"},
        {"https://example.com/user/repo", "https://example.com/user/repo"},
        {"HTTPS://github.com/user/repo", "HTTPS://github.com/user/repo"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_github_url(c.input, hosts), c.expected) << c.input;
}

TEST(ListGithub, ListsImageFilesInArrayOrder) {
    HttpServer server;
    // Two entries survive. The extension is compared without regard to case, a directory is left
    // out whatever its name, and entries with a null address, a numeric name or no object at all
    // are skipped without failing the whole list. The result has b before a, so it is not sorted.
    server.route("/repos/user/repo/contents/walls", R"([
        {"type": "file", "name": "b.PNG", "download_url": "https://raw/b.PNG"},
        {"type": "dir", "name": "sub.png", "download_url": null},
        {"type": "file", "name": "notes.txt", "download_url": "https://raw/notes.txt"},
        {"type": "file", "name": "a.jpg", "download_url": "https://raw/a.jpg"},
        {"type": "file", "name": "c.gif", "download_url": null},
        {"type": "file", "name": 7},
        "garbage"
    ])");
    auto images = list_images_from_source("github://user/repo/walls", hosts_on(server));
    ASSERT_TRUE(images) << images.error().report();
    EXPECT_EQ(*images, (std::vector<std::string>{"https://raw/b.PNG", "https://raw/a.jpg"}));
    EXPECT_NE(server.requests()[0].raw.find("User-Agent: orvel/0.1"), std::string::npos);
}

TEST(ListGithub, RepositoryRootUsesAnEmptyPath) {
    HttpServer server;
    // The root is asked for with a trailing slash and nothing after it.
    server.route("/repos/user/repo/contents/", R"([{"type":"file","name":"x.webp","download_url":"u"}])");
    auto images = list_images_from_source("github://user/repo", hosts_on(server));
    ASSERT_TRUE(images) << images.error().report();
    EXPECT_EQ(*images, std::vector<std::string>{"u"});
}

TEST(ListGithub, NotFoundOrDottedPathMeansASingleFile) {
    HttpServer server;
    // A 403 is an error for a folder, as the next test shows, but a last part with a dot is taken
    // as a file and still gives one address.
    server.route("/repos/user/repo/contents/dir/a.png", HttpServer::Reply{403, "rate limited", {}});
    auto dotted = list_images_from_source("github://user/repo/dir/a.png", hosts_on(server));
    ASSERT_TRUE(dotted) << dotted.error().report();
    EXPECT_EQ(*dotted, std::vector<std::string>{server.url("/raw/user/repo/HEAD/dir/a.png")});

    // No route exists for this folder, so the server answers 404 and the path is taken as a single
    // file. HEAD in the address stands for the default branch, so no branch name is needed.
    auto missing = list_images_from_source("github://user/repo/folder", hosts_on(server));
    ASSERT_TRUE(missing) << missing.error().report();
    EXPECT_EQ(*missing, std::vector<std::string>{server.url("/raw/user/repo/HEAD/folder")});
}

TEST(ListGithub, ErrorsNameTheProblem) {
    HttpServer server;
    server.route("/repos/user/repo/contents/walls", HttpServer::Reply{403, "rate limited", {}});
    // Valid JSON that is no array and text that is no JSON both have to fail rather than give an
    // empty list.
    server.route("/repos/user/repo/contents/object", R"({"type": "file"})");
    server.route("/repos/user/repo/contents/junk", "<html>");

    auto forbidden = list_images_from_source("github://user/repo/walls", hosts_on(server));
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().message(),
              "GitHub API error 403 Forbidden: " + server.url("/repos/user/repo/contents/walls"));
    EXPECT_FALSE(list_images_from_source("github://user/repo/object", hosts_on(server)));
    EXPECT_FALSE(list_images_from_source("github://user/repo/junk", hosts_on(server)));

    for (const char* bad : {"github://user", "github://"}) {
        auto result = list_images_from_source(bad, hosts_on(server));
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().message(), "GitHub URI must be github://user/repo[/path]");
    }
}

TEST(ListIndexPage, KeepsImageLinksInPageOrder) {
    HttpServer server;
    // Only a.PNG and d.jpeg are kept. The others go for a parent or root-relative link, a sort
    // query, another file type, single quotes, a leading dot, or a quote that is never closed.
    // Kept names are joined to the page's own address.
    server.route("/walls/", R"(<a href="a.PNG">a</a> <a href="../">up</a> <a href="/icons/b.png">
        <a href="?C=N;O=D">sort</a> <a href="c.txt">c</a> <a href="d.jpeg">d</a> <a href='e.png'> <a href="g.bmp">
        <a href="h.tiff"> <a href=".i.png"> <a href="f.gif)");
    auto images = list_images_from_source(server.url("/walls/"));
    ASSERT_TRUE(images) << images.error().report();
    EXPECT_EQ(*images, (std::vector<std::string>{server.url("/walls/a.PNG"), server.url("/walls/d.jpeg")}));
}

TEST(ListIndexPage, UrlWithoutSlashIsTheImageItselfWithoutARequest) {
    HttpServer server;
    auto images = list_images_from_source(server.url("/walls/a.png"));
    ASSERT_TRUE(images);
    EXPECT_EQ(*images, std::vector<std::string>{server.url("/walls/a.png")});
    // Only a trailing slash marks an index page, so this address is returned without asking
    // whether the image exists.
    EXPECT_EQ(server.request_count(), 0u);

    auto missing = list_images_from_source(server.url("/gone/"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "HTTP error 404 Not Found: " + server.url("/gone/"));
}

// A folder as people keep them: pictures in formats with and without a
// decoder, a viewer's dot files and dot directory, subfolders, and links to
// files, to a folder and back up to the folder itself.
TEST(ListLocal, DirectoryListsDecodableImageFilesInByteOrder) {
    TempDir dir;
    namespace fs = std::filesystem;
    // One directory has an image's name, to show that the entry's type counts and not just its
    // extension.
    for (const char* dir_name : {"x.png", "sub/deeper", ".thumbs"}) fs::create_directories(dir.file(dir_name));
    for (const char* name : {"b.png", "A.jpg", "notes.txt", ".hidden.png", "c.TIFF", "old.bmp", "sub/d.png",
                             "sub/deeper/f.webp", "sub/.e.png", "sub/scan.tif", ".thumbs/g.png"})
        write_file(dir.file(name), "x");
    fs::create_symlink(dir.file("b.png"), dir.file("link.png"));
    fs::create_symlink(dir.file("missing.png"), dir.file("dangling.png"));
    // This link leads back to the top, so a recursive walk that followed directory links would go
    // round in circles; following alias would list the pictures of sub twice.
    fs::create_directory_symlink(dir.path(), dir.file("sub/loop"));
    fs::create_directory_symlink(dir.file("sub"), dir.file("alias"));

    auto top = list_images_from_source(dir.path());
    ASSERT_TRUE(top) << top.error().report();
    // A link to a file is listed under its own path, while the dangling one is dropped. Byte order
    // puts the capital A before b.
    EXPECT_EQ(*top, (std::vector<std::string>{dir.file("A.jpg"), dir.file("b.png"), dir.file("link.png")}));

    auto all = list_images_from_source(dir.path(), Walk::Recursive);
    ASSERT_TRUE(all) << all.error().report();
    EXPECT_EQ(*all, (std::vector<std::string>{dir.file("A.jpg"), dir.file("b.png"), dir.file("link.png"),
                                              dir.file("sub/d.png"), dir.file("sub/deeper/f.webp")}));
}

TEST(ListLocal, FileIsItsOwnListAndMissingPathsFail) {
    TempDir dir;
    write_file(dir.file("notes.txt"), "x");
    auto file = list_images_from_source(dir.file("notes.txt"));
    ASSERT_TRUE(file);
    // A file named directly is returned whatever its extension; the filter applies to directory
    // contents.
    EXPECT_EQ(*file, std::vector<std::string>{dir.file("notes.txt")});

    auto missing = list_images_from_source(dir.file("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Path does not exist: " + dir.file("nope"));
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

TEST(ListLocal, TildeExpandsToHome) {
    TempDir home;
    std::filesystem::create_directory(home.file("walls"));
    write_file(home.file("walls/a.png"), "x");
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string old_home = saved ? saved : "";
    setenv("HOME", home.path().c_str(), 1);
    auto images = list_images_from_source("~/walls");
    auto other = list_images_from_source("~other/walls");
    // HOME is restored before the first assertion, since a fatal one returns at once and would
    // leave the process with a directory that is about to be deleted.
    if (saved)
        setenv("HOME", old_home.c_str(), 1);
    else
        unsetenv("HOME");
    ASSERT_TRUE(images) << images.error().report();
    EXPECT_EQ(*images, std::vector<std::string>{home.file("walls/a.png")});
    // Only the user's own tilde is expanded; a tilde with another user's name gives an error.
    ASSERT_FALSE(other);
}

}  // namespace
}  // namespace orvel::sources

namespace orvel::sources {
namespace {

TEST(DetectSourceType, LabelsByPrefixAndWebHost) {
    const GithubHosts hosts;
    struct Case {
        std::string_view source;
        SourceType expected;
    };
    // Colours are recognised in either case, but web schemes only in lower case, so HTTPS falls
    // through to a local path. A path that contains github.com is labelled Github even without a
    // scheme.
    const Case cases[] = {
        {"github://user/repo", SourceType::Github},
        {"https://github.com/user/repo", SourceType::Github},
        {"/home/me/github.com/walls", SourceType::Github},
        {"https://example.com/a.png", SourceType::Http},
        {"http://example.com/", SourceType::Http},
        {"HTTPS://example.com/a.png", SourceType::Local},
        {"/home/me/walls", SourceType::Local},
        {"walls/a.png", SourceType::Local},
        {"#1e1e2e", SourceType::Colour},
        {"RGB:1e/1e/2e", SourceType::Colour},
        {"./#notes.png", SourceType::Local},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_source_type(c.source, hosts), c.expected) << c.source;
}

}  // namespace
}  // namespace orvel::sources
