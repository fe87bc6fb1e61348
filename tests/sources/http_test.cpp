/*
 * Runs fetch_url against a local test server and checks the body, the request sent and the error
 * for each kind of failure. The server's routes are set up before the request that needs them, and
 * the expected messages are built from the server's own URL.
 */
#include <gtest/gtest.h>

#include "sources/http.hpp"
#include "support/http_server.hpp"

namespace orvel::sources {
namespace {

using testing::HttpServer;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FetchUrl, ReturnsBodyAndSendsOurUserAgent) {
    HttpServer server;
    server.route("/a.png", "image bytes");
    auto body = fetch_url(server.url("/a.png"));
    ASSERT_TRUE(body) << body.error().report();
    EXPECT_EQ(text_of(*body), "image bytes");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_NE(server.requests()[0].raw.find("User-Agent: orvel/0.1\r\n"), std::string::npos);
}

TEST(FetchUrl, StatusOutsideSuccessNamesStatusReasonAndUrl) {
    HttpServer server;
    struct Case {
        int status;
        const char* shown;
    };
    for (const Case& c :
         {Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"}, Case{403, "403 Forbidden"}}) {
        server.route("/x", HttpServer::Reply{c.status, "no", {}});
        auto body = fetch_url(server.url("/x"));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message(), fmt::format("HTTP error {}: {}", c.shown, server.url("/x")));
    }
}

TEST(FetchUrl, FollowsUpToTenRedirectsAndNoMore) {
    HttpServer server;
    // Links /r0 to /r1 and so on up to /r10 to /r11, so the starting point sets the number of
    // redirects.
    for (int i = 0; i < 11; ++i) server.redirect(fmt::format("/r{}", i), fmt::format("/r{}", i + 1));
    server.route("/r11", "end");
    server.route("/r1-final", "end");
    // /r1 reaches /r11 after ten redirects; /r0 would need eleven.
    auto ten = fetch_url(server.url("/r1"));
    ASSERT_TRUE(ten) << ten.error().report();
    EXPECT_EQ(text_of(*ten), "end");
    auto eleven = fetch_url(server.url("/r0"));
    ASSERT_FALSE(eleven);
    // Looking for the word redirect shows that the limit ended the download and not some other
    // failure.
    EXPECT_NE(eleven.error().report().find("redirect"), std::string::npos) << eleven.error().report();
}

TEST(FetchUrl, TransportFailuresAreErrors) {
    HttpServer server;
    server.route("/slow", HttpServer::Reply{200, "late", {}, std::chrono::milliseconds(1500)});
    server.route("/cut", HttpServer::Reply{200, std::string(10000, 'x'), {}, {}, true});

    // The reply is held back for 1500 ms, five times the timeout, so a slow machine does not blur
    // the result.
    auto slow = fetch_url(server.url("/slow"), HttpOptions{.timeout = std::chrono::milliseconds(300)});
    EXPECT_FALSE(slow);
    auto cut = fetch_url(server.url("/cut"));
    EXPECT_FALSE(cut);
    auto refused = fetch_url("http://127.0.0.1:1/nothing");
    ASSERT_FALSE(refused);
    // No HTTP status exists when the connection itself fails, so the reason has to be among the
    // causes.
    EXPECT_FALSE(refused.error().causes().empty());
}

TEST(FetchUrl, RedirectToAnotherSchemeIsRefused) {
    HttpServer server;
    // This file exists on ordinary systems, so following the redirect would succeed and fail the
    // test.
    server.redirect("/evil", "file:///etc/passwd");
    EXPECT_FALSE(fetch_url(server.url("/evil")));
}

TEST(StatusWithReason, UnknownCodeStandsAlone) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    // A code without a known reason gives the bare number, with no space left after it.
    EXPECT_EQ(status_with_reason(599), "599");
}

}  // namespace
}  // namespace orvel::sources
