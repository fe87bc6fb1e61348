#include "util/paths.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orvel::util {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> home_from_user_database() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    // The suggested size is only a hint; entries with long fields need more.
    constexpr std::size_t kMaxBuffer = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        return std::filesystem::path(found->pw_dir);
    }
}

// An XDG base directory variable counts only when it is absolute; the
// standard says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> xdg_dir(const char* variable, std::string_view fallback_under_home) {
    if (auto value = non_empty_env(variable)) {
        std::filesystem::path path(*value);
        if (path.is_absolute()) return path;
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_under_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto home = non_empty_env("HOME")) return std::filesystem::path(*home);
    return home_from_user_database();
}

std::filesystem::path expand_tilde(std::string_view text) {
    bool expandable = text == "~" || text.starts_with("~/");
    if (!expandable) return std::filesystem::path(text);
    auto home = home_dir();
    if (!home) return std::filesystem::path(text);
    // Plain concatenation, not operator/: "~//x" must stay under home rather
    // than turn into the absolute "/x".
    std::string expanded = home->native();
    expanded.append(text.substr(1));
    return std::filesystem::path(std::move(expanded));
}

std::optional<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path runtime_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && is_valid_utf8(runtime)) {
        std::filesystem::path candidate(runtime);
        if (candidate.is_absolute()) return candidate;
    }
    return "/tmp";
}

}  // namespace orvel::util
