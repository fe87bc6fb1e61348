/*
 * Checks how paths are derived from the environment and the user database, and which directories
 * are accepted as private to the user. The lookup tests set HOME or the XDG variables through
 * ScopedEnv objects and compare the results with fixed paths. The directory tests prepare real
 * file system entries, then check either the refusal's wording or the type, mode and owner of what
 * was made. Handing a directory to another user needs root, so that one case depends on who runs
 * the tests.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "util/paths.hpp"

namespace orvel::util {
namespace {

using orvel::config_tests::ScopedEnv;

// What the password database says for the real user id, or an empty path if it has no entry. The
// fallback test asserts that it is not empty before comparing against it.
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
    // An empty HOME must count as no HOME at all, so both values lead to the same directory.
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
    // Only "~" alone or "~/" is replaced: "~ada" stays as it is even though HOME ends in "ada".
    // Paths are compared element by element, so "//" equals "/", but a trailing slash makes a
    // difference. In the "~//etc" row this tells /home/ada/etc from a bare /etc.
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
    for (const Case& c : cases) EXPECT_EQ(expand_tilde(c.text), std::filesystem::path(c.expected)) << c.text;
}

TEST(ExpandTilde, UsesUserDatabaseWhenHomeIsUnset) {
    ScopedEnv home("HOME", std::nullopt);
    // Joined as strings, because the path operator / would drop the home directory in front of the
    // absolute "/x".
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
    // A relative value is treated just like an empty or unset one: "relative/base" gives
    // /home/ada/.config, not a path below the working directory.
    const Case cases[] = {
        {"/xdg/base", "/xdg/base", "/xdg/base"},
        {std::nullopt, "/home/ada/.config", "/home/ada/.cache"},
        {"", "/home/ada/.config", "/home/ada/.cache"},
        {"relative/base", "/home/ada/.config", "/home/ada/.cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Both variables get the row's value, and the two expected columns differ only where the
        // fallback below HOME applies.
        ScopedEnv config("XDG_CONFIG_HOME", c.value);
        ScopedEnv cache("XDG_CACHE_HOME", c.value);
        EXPECT_EQ(config_dir(), std::filesystem::path(c.expected_config));
        EXPECT_EQ(cache_dir(), std::filesystem::path(c.expected_cache));
    }
}

TEST(PrivateRuntimeDir, IsMadeOwnerOnlyAndRefusedWhenAnotherUserCouldReachIt) {
    orvel::testing::TempDir base;
    // The target of the link case. It would pass on its own, being ours with mode 0700, so being a
    // link is the only ground for refusing that case.
    const std::filesystem::path ours = std::filesystem::path(base.path()) / "ours";
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    const auto me = std::to_string(::geteuid());
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> prepare;
        // Empty when the directory must be accepted; otherwise the one cause the error has to
        // carry.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"missing", [](const auto&) {}, std::nullopt},
        {"ours already", [](const auto& dir) { ::mkdir(dir.c_str(), 0700); }, std::nullopt},
        {"open to others",
         [](const auto& dir) {
             ::mkdir(dir.c_str(), 0700);
             ::chmod(dir.c_str(), 0755);
         },
         "other users may use it (mode 0755, 0700 wanted)"},
        {"a link to ours", [&](const auto& dir) { ASSERT_EQ(::symlink(ours.c_str(), dir.c_str()), 0); },
         "it is a symbolic link"},
        {"a file", [](const auto& dir) { orvel::testing::write_file(dir.string(), ""); }, "it is not a directory"},
        {"another user's",
         [](const auto& dir) {
             ::mkdir(dir.c_str(), 0700);
             // The mode stays 0700, so the owner alone is what gets this directory refused.
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << "needs root to give a directory away";
         },
         "it belongs to user 65534, not to user " + me},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case has its own name below `base`, so nothing one case prepares is found by
        // another.
        const std::filesystem::path dir = std::filesystem::path(base.path()) / ("orvel-" + test.name);
        test.prepare(dir);
        auto ensured = ensure_private_dir(dir);
        if (test.refusal) {
            ASSERT_FALSE(ensured);
            EXPECT_EQ(ensured.error().message(), "Cannot use runtime directory " + dir.string());
            EXPECT_EQ(ensured.error().causes(), std::vector<std::string>{*test.refusal});
            continue;
        }
        ASSERT_TRUE(ensured) << ensured.error().report();
        struct stat info {};
        // lstat does not follow links, so a link to a good directory could not pass for one.
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of those may be
        // set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

TEST(PrivateRuntimeDir, IsTheRuntimeDirectoryOrOneOfOurOwnInTmp) {
    {
        // Kept in a block of its own, so this value's scope ends before the variable is unset
        // below.
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(private_runtime_dir(), std::filesystem::path("/run/user/1000"));
        // The window manager's socket stays where it puts it.
        EXPECT_EQ(runtime_dir(), std::filesystem::path("/run/user/1000"));
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    // User 1000 would get /tmp/orvel-1000. This is the real /tmp and the test leaves the directory
    // there, so a later run may find it already made.
    const std::filesystem::path expected = "/tmp/orvel-" + std::to_string(::geteuid());
    auto dir = private_runtime_dir();
    ASSERT_TRUE(dir) << dir.error().report();
    EXPECT_EQ(*dir, expected);
    struct stat info {};
    ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Without the variable the two functions differ: this one gives plain /tmp, not our own
    // directory in it.
    EXPECT_EQ(runtime_dir(), std::filesystem::path("/tmp"));
}

}  // namespace
}  // namespace orvel::util
