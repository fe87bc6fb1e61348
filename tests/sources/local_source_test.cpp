#include <gtest/gtest.h>

#include <filesystem>

#include "sources/local_source.hpp"
#include "support/scoped_env.hpp"

namespace orvel::sources {
namespace {

TEST(AbsoluteSource, LocalSourcesBecomeAbsoluteAndNormal) {
    // Relative rows are expected under the directory the test runs in: started in /tmp, "red.png"
    // must give /tmp/red.png.
    const std::string cwd = std::filesystem::current_path().string();
    // A fixed HOME makes the ~ rows the same for each account. Only "~" and "~/" expand; "~other"
    // is taken as an ordinary relative name.
    const config_tests::ScopedEnv home("HOME", "/home/me");
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"red.png", cwd + "/red.png"},
        {"./pics/../walls/", cwd + "/walls"},
        {"/srv//walls/./a.png", "/srv/walls/a.png"},
        {"/", "/"},
        {"~/walls", "/home/me/walls"},
        {"~", "/home/me"},
        {"~other/walls", cwd + "/~other/walls"},
        {"file:///srv/my%20walls/a%2Ejpg", "/srv/my walls/a.jpg"},
        {"file://localhost/srv/a.png", "/srv/a.png"},
        {"file:///srv/caf%C3%A9/", "/srv/caf\xc3\xa9"},
        // Remote sources and nothing at all go on as they are.
        {"https://example.com/walls/", "https://example.com/walls/"},
        {"http://example.com/a.png", "http://example.com/a.png"},
        {"github://user/repo/walls", "github://user/repo/walls"},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto absolute = absolute_source(c.input);
        ASSERT_TRUE(absolute) << c.input << ": " << absolute.error().report();
        EXPECT_EQ(*absolute, c.expected) << c.input;
    }
}

TEST(AbsoluteSource, ForeignOrBrokenFileUrisAreRefused) {
    struct Case {
        std::string input;
        std::string message;
    };
    // The host localhost is accepted with a path but not alone. "%2" lacks its second digit and
    // "%zz" has no hex digits.
    const Case cases[] = {
        {"file://nas/walls/a.png", "Only local file:// URIs are supported: file://nas/walls/a.png"},
        {"file://localhost", "Only local file:// URIs are supported: file://localhost"},
        {"file:///a%2", "Invalid percent-encoding in URI: file:///a%2"},
        {"file:///a%zz.png", "Invalid percent-encoding in URI: file:///a%zz.png"},
    };
    for (const Case& c : cases) {
        auto absolute = absolute_source(c.input);
        ASSERT_FALSE(absolute) << c.input;
        EXPECT_EQ(absolute.error().message(), c.message);
    }
}

}  // namespace
}  // namespace orvel::sources
