#include "util/regular_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::util {
namespace {

// How a refusal names what was found instead of a regular file.
std::string_view kind_of_file(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO: return "a named pipe";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        default: return "a special file";
    }
}

std::unexpected<Error> system_failure(int code, std::string_view context) {
    return std::unexpected(in_context(Error(errno_text(code)), context));
}

}  // namespace

Error not_a_regular_file(const std::filesystem::path& path, mode_t mode) {
    return Error(fmt::format("Not a regular file: {} ({})", path.string(), kind_of_file(mode)));
}

Error in_context(Error error, std::string_view context) {
    if (context.empty()) return error;
    return std::move(error).context(std::string(context));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, std::string_view context) {
    // O_NONBLOCK only for the open itself: a named pipe's open waits for a
    // writer, a device's may wait on its hardware.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!fd) {
        const int error = errno;
        // A socket cannot be opened at all; it is refused as what it is.
        if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode))
            return std::unexpected(not_a_regular_file(path, status.st_mode));
        return system_failure(error, context);
    }
    if (::fstat(fd.get(), &status) != 0) return system_failure(errno, context);
    // A directory is refused as reading it always was, in the system's words.
    if (S_ISDIR(status.st_mode)) return system_failure(EISDIR, context);
    if (!S_ISREG(status.st_mode)) return std::unexpected(not_a_regular_file(path, status.st_mode));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_failure(errno, context);
    return fd;
}

Result<std::size_t> read_some(int fd, std::span<std::byte> into) {
    for (;;) {
        const ssize_t got = ::read(fd, into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(errno_text(errno));
    }
}

}  // namespace orvel::util
