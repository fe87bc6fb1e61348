#include "util/atomic_file.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fd.hpp"
#include "util/regular_file.hpp"

namespace orvel::util {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> os_error(int code) { return std::unexpected<Error>(Error(errno_text(code))); }

// Replacing a symbolic link would cut it loose from the file it points at.
fs::path resolve_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

// A temporary is named ".{file}.tmp-{pid}-{16 hex digits}": the writer's
// process ID tells a leftover of a dead writer from the file of a live one.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kRandomDigits = 16;

fs::path directory_of(const fs::path& target) {
    return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

bool is_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The writer's process ID if `name` is one of our temporaries (of the file
// `of_file`, unless that is empty).
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view of_file) {
    const std::size_t mark = name.rfind(kTemporaryMark);
    if (!name.starts_with('.') || mark == std::string_view::npos || mark <= 1) return std::nullopt;
    if (!of_file.empty() && name.substr(1, mark - 1) != of_file) return std::nullopt;
    const std::string_view tail = name.substr(mark + kTemporaryMark.size());
    const std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos || tail.size() - dash - 1 != kRandomDigits) return std::nullopt;
    if (!is_hex(tail.substr(dash + 1))) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + dash, pid);
    if (error != std::errc() || end != tail.data() + dash || pid <= 0) return std::nullopt;
    return pid;
}

// Only "no such process" proves the writer gone; a process of another user
// answers EPERM and keeps its file.
bool writer_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Two processes (the daemon and the command line) may write the same file at
// once, so each temporary gets its own random name and is created exclusively.
Result<std::pair<UniqueFd, fs::path>> create_temporary_beside(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path directory = directory_of(target);
    constexpr int kAttempts = 16;
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path candidate = directory / fmt::format(".{}{}{}-{:0{}x}", target.filename().string(), kTemporaryMark,
                                                     ::getpid(), random(), kRandomDigits);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{UniqueFd(fd), std::move(candidate)};
        last_error = errno;
        if (last_error != EEXIST) break;
    }
    return os_error(last_error);
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Makes the rename itself durable. Best effort: some file systems refuse
// fsync on a directory, and the new content is already in place by then.
void sync_directory(const fs::path& directory) {
    UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Removes the temporary unless the rename consumed it.
class TemporaryGuard {
public:
    explicit TemporaryGuard(fs::path path) : path_(std::move(path)) {}
    ~TemporaryGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void release() { path_.clear(); }

private:
    fs::path path_;
};

}  // namespace

void remove_stale_temporaries(const fs::path& directory, std::string_view of_file) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const auto writer = temporary_writer(name, of_file);
        if (writer && writer_is_gone(*writer)) ::unlink(entries->path().c_str());
    }
}

Status write_file_atomically(const fs::path& path, std::span<const std::uint8_t> contents) {
    const fs::path target = resolve_target(path);
    remove_stale_temporaries(directory_of(target), target.filename().string());
    auto temporary = create_temporary_beside(target);
    if (!temporary) return forward_error(temporary);
    auto& [fd, temporary_path] = *temporary;
    TemporaryGuard guard(temporary_path);

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
        return os_error(errno);
    if (auto written = write_all(fd.get(), contents); !written) return written;
    if (::fsync(fd.get()) != 0) return os_error(errno);
    // Delayed write errors of some file systems only surface here.
    if (::close(fd.release()) != 0) return os_error(errno);
    if (::rename(temporary_path.c_str(), target.c_str()) != 0) return os_error(errno);
    guard.release();
    sync_directory(target.parent_path());
    return {};
}

Status write_file_atomically(const fs::path& path, std::string_view contents) {
    return write_file_atomically(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}

Result<std::string> read_file(const fs::path& path, std::string_view context) {
    auto fd = open_regular_file(path, context);
    if (!fd) return forward_error(fd);
    std::string text;
    if (auto read = read_to_end(fd->get(), text); !read)
        return std::unexpected(in_context(std::move(read.error()), context));
    return text;
}

}  // namespace orvel::util
