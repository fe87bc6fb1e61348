/*
 * Keeps a PID file that tells whether a daemon is running, and a lock on it that settles which of
 * two may run. At start check_stale_pid() comes first, clearing away the file of a dead process,
 * and then PidFileGuard::write_pid_file() takes the lock and records our PID. The guard holds the
 * locked descriptor until it is destroyed, which removes the file. Readers take no lock, so they
 * must expect a file that is still empty.
 */
#include "daemon/pid.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace orvel::daemon {
namespace {

constexpr log::Target kLog{"orvel::daemon::pid"};

// Text of nothing but white space gives an empty view, which read_pid_file() takes as no PID
// recorded. The result points into the caller's text.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // For " 42\n" the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 =
    // 2.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // After the one optional plus sign a digit must follow, which turns away "+", "++5" and "-5".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Both tests are needed: 4294967296 does not fit and sets the error, while "12ab" parses as 12
    // but stops before the end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

// Looks at the name itself and does not follow a link, so a dangling symbolic link counts as a
// file and gets removed like one.
bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

Result<std::filesystem::path> pid_file_path() {
    auto dir = util::private_runtime_dir();
    if (!dir) return forward_error(dir);
    return *dir / "orvel.pid";
}

Result<std::optional<std::uint32_t>> read_pid_file() {
    auto found = pid_file_path();
    if (!found) return forward_error(found);
    const auto& path = *found;
    if (!file_exists(path)) return std::nullopt;
    // Anyone who can write the runtime directory could leave a named pipe
    // here; opening it must not stop the daemon from starting.
    auto file = util::open_regular_file(path, fmt::format("Failed to open PID file: {}", path.string()));
    if (!file) return forward_error(file);
    std::string text;
    if (auto read = util::read_to_end(file->get(), text); !read)
        return forward_error(read, fmt::format("Failed to read PID file: {}", path.string()));
    if (!util::is_valid_utf8(text))
        return fail_with_cause(fmt::format("Failed to read PID file: {}", path.string()),
                               "stream did not contain valid UTF-8");
    const std::string_view trimmed = trim(text);
    // A daemon creates the file and then writes its PID: one starting this
    // very moment leaves it empty, and so does one killed in between. Either
    // way no PID is recorded; the lock taken in write_pid_file tells which.
    if (trimmed.empty()) return std::nullopt;
    auto pid = parse_pid(trimmed);
    // Unlike an empty file, other text is an error, which check_stale_pid() passes on, so the
    // daemon does not start and the file stays.
    if (!pid) return fail("Invalid PID in file: {}", trimmed);
    return pid;
}

Result<std::optional<std::uint32_t>> check_stale_pid() {
    auto recorded = read_pid_file();
    if (!recorded || !*recorded) return recorded;
    const std::uint32_t pid = **recorded;
    // PID 0 or one beyond pid_t would make kill() address a process group.
    if (pid > 0 && pid <= static_cast<std::uint32_t>(INT32_MAX) && ::kill(static_cast<pid_t>(pid), 0) == 0) {
        kLog.debug("Found running daemon with PID: {}", pid);
        return pid;
    }
    kLog.info("Cleaning up stale PID file (pid {} not running)", pid);
    auto path = pid_file_path();
    if (!path) return forward_error(path);
    std::error_code error;
    // A file that has vanished in the meantime is no error here: remove() then reports false and
    // leaves the error code clear.
    std::filesystem::remove(*path, error);
    if (error)
        return fail_with_cause(fmt::format("Failed to remove stale PID file: {}", path->string()), error.message());
    return std::nullopt;
}

Status remove_pid_file() {
    auto found = pid_file_path();
    if (!found) return forward_error(found);
    const auto& path = *found;
    if (!file_exists(path)) return {};
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) return fail_with_cause(fmt::format("Failed to remove PID file: {}", path.string()), error.message());
    kLog.debug("PID file removed: {}", path.string());
    return {};
}

Result<PidFileGuard> PidFileGuard::write_pid_file() {
    auto found = pid_file_path();
    if (!found) return forward_error(found);
    const auto& path = *found;
    // Opened without O_TRUNC, because the lock is not ours yet and truncating would wipe a running
    // daemon's PID. O_CLOEXEC keeps programs we start from inheriting the descriptor and with it
    // the lock.
    util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return fail_with_cause(fmt::format("Failed to create PID file: {}", path.string()), errno_text(errno));
    // LOCK_NB makes a second daemon fail at once instead of waiting for the first to end.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another daemon got here first and holds the file.
        auto other = read_pid_file();
        // The holder may not have written its PID yet, in which case the message says "unknown".
        if (other && *other) return fail("Another daemon is already running (PID: {})", **other);
        return fail("Another daemon is already running (PID: {})", "unknown");
    }
    const std::string pid = std::to_string(::getpid());
    // Old content must go first: writing "678" over "12345" would leave "67845".
    if (::ftruncate(file.get(), 0) != 0 ||
        ::write(file.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        return fail_with_cause(fmt::format("Failed to write PID to: {}", path.string()), errno_text(errno));
    kLog.debug("PID file written: {} (pid: {})", path.string(), pid);
    // The descriptor moves into the guard, since closing it would release the lock.
    return PidFileGuard(std::move(file));
}

PidFileGuard::~PidFileGuard() {
    if (!file_) return;  // moved from
    // The file goes while the lock is still held: `file_` is closed only after this body ends.
    if (auto removed = remove_pid_file(); !removed)
        kLog.warn("Failed to remove PID file on shutdown: {}", removed.error().message());
    else
        kLog.debug("PID file removed on shutdown");
}

}  // namespace orvel::daemon
