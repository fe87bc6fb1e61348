#include "util/atomic_file.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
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

// Two processes (the daemon and the command line) may write the same file at
// once, so each temporary gets its own random name and is created exclusively.
Result<std::pair<UniqueFd, fs::path>> create_temporary_beside(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    constexpr int kAttempts = 16;
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fs::path candidate =
            directory / fmt::format(".{}.tmp-{:016x}", target.filename().string(), random());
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

Status write_file_atomically(const fs::path& path, std::span<const std::uint8_t> contents) {
    const fs::path target = resolve_target(path);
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
