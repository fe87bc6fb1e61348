#include "util/paths.hpp"
#include "util/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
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

namespace {

std::optional<std::filesystem::path> runtime_dir_from_environment() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && is_valid_utf8(runtime)) {
        std::filesystem::path candidate(runtime);
        if (candidate.is_absolute()) return candidate;
    }
    return std::nullopt;
}

// Why `info`, the directory's own metadata (not a link's target), does not
// make a private directory; nothing when it does.
std::optional<std::string> unsafe_because(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(info.st_mode)) return "it is not a directory";
    if (info.st_uid != ::geteuid())
        return fmt::format("it belongs to user {}, not to user {}", info.st_uid, ::geteuid());
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fmt::format("other users may use it (mode {:04o}, 0700 wanted)", info.st_mode & 07777);
    return std::nullopt;
}

}  // namespace

std::filesystem::path runtime_dir() { return runtime_dir_from_environment().value_or("/tmp"); }

Status ensure_private_dir(const std::filesystem::path& dir) {
    const std::string context = fmt::format("Cannot use runtime directory {}", dir.string());
    // Whoever made it first owns it: an existing one is fine only if the
    // checks below pass, which is why mkdir's EEXIST is not an error here.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail_with_cause(context, errno_text(errno));
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return fail_with_cause(context, errno_text(errno));
    if (auto reason = unsafe_because(info)) return fail_with_cause(context, *reason);
    return {};
}

Result<std::filesystem::path> private_runtime_dir() {
    if (auto runtime = runtime_dir_from_environment()) return *runtime;
    std::filesystem::path dir = fmt::format("/tmp/orvel-{}", ::geteuid());
    if (auto ensured = ensure_private_dir(dir); !ensured) return forward_error(ensured);
    return dir;
}

}  // namespace orvel::util
