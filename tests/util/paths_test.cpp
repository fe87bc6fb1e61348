/*
 * Checks how the home, configuration and cache directories are found from environment variables,
 * with the user database as the fallback for the home directory. The tests set the variables
 * through ScopedEnv before each lookup, so the lookups have to read the environment at every call
 * and not remember an earlier answer.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "util/paths.hpp"

namespace orvel::util {
namespace {

using orvel::config_tests::ScopedEnv;

// Asks the user database directly and never looks at HOME, which makes it an independent
// expectation. The entry lives in storage that a later getpwuid may overwrite, so the path is
// copied out at once.
std::filesystem::path user_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? std::filesystem::path(entry->pw_dir) : std::filesystem::path();
}

TEST(HomeDir, PrefersHomeVariable) {
    ScopedEnv home("HOME", "/srv/someone");
    EXPECT_EQ(home_dir(), std::filesystem::path("/srv/someone"));
}

TEST(HomeDir, FallsBackToUserDatabaseWhenHomeIsEmptyOrUnset) {
    std::filesystem::path expected = user_database_home();
    ASSERT_FALSE(expected.empty()) << "the current user has no entry in the user database";
    // Set but empty and not set at all are different states to getenv; both must lead to the
    // database.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv home("HOME", value);
        EXPECT_EQ(home_dir(), expected) << "HOME=" << value.value_or("<unset>");
    }
}

TEST(ExpandTilde, ReplacesOnlyALeadingTildeAloneOrBeforeASlash) {
    ScopedEnv home("HOME", "/home/ada");
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"~", "/home/ada"},
        {"~/", "/home/ada/"},
        {"~/walls/a.png", "/home/ada/walls/a.png"},
        // Concatenated, never joined: a second slash must not make it absolute.
        {"~//etc", "/home/ada//etc"},
        {"~ada/walls", "~ada/walls"},
        {"~walls", "~walls"},
        {"walls/~/a.png", "walls/~/a.png"},
        {"/abs/~", "/abs/~"},
        {"", ""},
    };
    // Paths compare element by element, so the doubled slash itself makes no difference here. A
    // join would still fail: "/home/ada" / "/etc" is "/etc".
    for (const Case& c : cases) EXPECT_EQ(expand_tilde(c.text), std::filesystem::path(c.expected)) << c.text;
}

TEST(ExpandTilde, UsesUserDatabaseWhenHomeIsUnset) {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(expand_tilde("~/x"), std::filesystem::path(user_database_home().string() + "/x"));
}

// Both XDG lookups obey the same rule, so one table covers both.
TEST(XdgDirs, UseAbsoluteVariableElseHomeSubdirectory) {
    ScopedEnv home("HOME", "/home/ada");
    struct Case {
        std::optional<std::string> value;
        std::string_view expected_config;
        std::string_view expected_cache;
    };
    // The one value goes into both variables. Only an absolute path is taken, and then as it
    // stands; a relative one is ignored just like an empty or unset variable.
    const Case cases[] = {
        {"/xdg/base", "/xdg/base", "/xdg/base"},
        {std::nullopt, "/home/ada/.config", "/home/ada/.cache"},
        {"", "/home/ada/.config", "/home/ada/.cache"},
        {"relative/base", "/home/ada/.config", "/home/ada/.cache"},
    };
    for (const Case& c : cases) {
        // Names the value in failure messages, since the rows share the two checks below.
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv config("XDG_CONFIG_HOME", c.value);
        ScopedEnv cache("XDG_CACHE_HOME", c.value);
        EXPECT_EQ(config_dir(), std::filesystem::path(c.expected_config));
        EXPECT_EQ(cache_dir(), std::filesystem::path(c.expected_cache));
    }
}

}  // namespace
}  // namespace orvel::util
