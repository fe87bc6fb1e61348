#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "sources/curl_library.hpp"
#include "sources/http.hpp"
#include "support/http_server.hpp"

namespace orvel::sources {
namespace {

TEST(CurlLibrary, ALibraryThatCannotServeDownloadsIsNamedWithTheLoadersReason) {
    struct Case {
        const char* soname;
        const char* reason;  // part of the loader's own text
    };
    // Absent altogether, and present but without curl's functions.
    for (const Case& c : {Case{"libcurl-absent.so.4", "cannot open shared object file"},
                          Case{"libz.so.1", "undefined symbol: curl_"}}) {
        auto library = CurlLibrary::open(c.soname);
        ASSERT_FALSE(library) << c.soname;
        EXPECT_EQ(library.error().message(), fmt::format("Cannot load {}, needed to download URLs", c.soname));
        ASSERT_EQ(library.error().causes().size(), 1u) << library.error().report();
        EXPECT_NE(library.error().causes()[0].find(c.reason), std::string::npos) << library.error().report();
    }
}

TEST(CurlLibrary, TheSystemLibraryResolvesEveryFunction) {
    auto library = CurlLibrary::open(kCurlSoname);
    ASSERT_TRUE(library) << library.error().report();
    EXPECT_STREQ(library->functions().easy_strerror(CURLE_OK), "No error");
}

// Each test runs in a process of its own under ctest, so these calls are the
// process's first; under the thread sanitizer they would show a racy load.
TEST(CurlLibrary, ConcurrentFirstDownloadsShareOneLoadedLibrary) {
    testing::HttpServer server;
    server.route("/a", "body");
    constexpr int kThreads = 4;
    std::array<const CurlFunctions*, kThreads> loaded{};
    std::array<bool, kThreads> fetched{};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                auto functions = loaded_curl();
                if (functions) loaded[i] = *functions;
                fetched[i] = fetch_url(server.url("/a")).has_value();
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(loaded[i], nullptr);
        EXPECT_EQ(loaded[i], loaded[0]);
        EXPECT_TRUE(fetched[i]) << i;
    }
}

}  // namespace
}  // namespace orvel::sources
