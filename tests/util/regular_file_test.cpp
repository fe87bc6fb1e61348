/*
 * Checks that opening a path yields a descriptor only for regular files, directly or through a
 * link, and that reading stops at a given limit. The first test fills a temporary directory with
 * different kinds of entry and runs one table over them, comparing either the flags of the opened
 * descriptor or the message and causes of the error. The named pipe and the socket are held by
 * objects that live until the test ends, so their names exist while the table runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/process.hpp"
#include "support/unwritten_fifo.hpp"
#include "util/regular_file.hpp"

namespace orvel::util {
namespace {

// A listening socket's name in the file system, as a window manager leaves one.
class BoundSocket {
public:
    // bind() alone creates the name in the file system, which is all the test needs; nothing
    // connects to it.
    explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The struct is zeroed and its last byte left alone, so the path stays terminated. It has
        // to fit in sun_path, or the name would be cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

private:
    UniqueFd fd_;
};

TEST(OpenRegularFile, RefusesWhatIsNotAFileWithoutWaitingOnIt) {
    testing::TempDir dir;
    testing::write_file(dir.file("plain.txt"), "text");
    std::filesystem::create_symlink(dir.file("plain.txt"), dir.file("link.txt"));
    std::filesystem::create_directory(dir.file("folder"));
    testing::UnwrittenFifo pipe(dir.file("pipe"));
    BoundSocket socket(dir.file("socket"));
    std::filesystem::create_symlink(dir.file("pipe"), dir.file("link-to-pipe"));
    struct Case {
        std::string path;
        std::string message;  // empty: opens
        std::vector<std::string> causes;
    };
    // Two kinds of error: a wrong file type is named in the message itself and has no cause, while
    // a failed system call has the caller's "Reading" as its message and the system's text as its
    // cause.
    const Case cases[] = {
        {dir.file("plain.txt"), "", {}},
        {dir.file("link.txt"), "", {}},
        {dir.file("pipe"), "Not a regular file: " + dir.file("pipe") + " (a named pipe)", {}},
        {dir.file("link-to-pipe"), "Not a regular file: " + dir.file("link-to-pipe") + " (a named pipe)", {}},
        {"/dev/null", "Not a regular file: /dev/null (a character device)", {}},
        {dir.file("folder"), "Reading", {"Is a directory (os error 21)"}},
        // A socket, which cannot even be opened.
        {dir.file("socket"), "Not a regular file: " + dir.file("socket") + " (a socket)", {}},
        {dir.file("missing"), "Reading", {"No such file or directory (os error 2)"}},
    };
    for (const Case& c : cases) {
        auto opened = open_regular_file(c.path, "Reading");
        if (c.message.empty()) {
            ASSERT_TRUE(opened) << c.path << ": " << opened.error().report();
            // Reads wait for data again, as every reader expects.
            EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
            EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0) << c.path;
            continue;
        }
        ASSERT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error().message(), c.message) << c.path;
        EXPECT_EQ(opened.error().causes(), c.causes) << c.path;
    }
    // Asked after the loop, so it covers both rows that lead to the pipe, the direct one and the
    // link.
    EXPECT_FALSE(pipe.held_a_reader());
}

TEST(ReadToEnd, StopsAtTheLimitItIsGiven) {
    testing::TempDir dir;
    testing::write_file(dir.file("big"), std::string(200 * 1024, 'x'));
    auto fd = open_regular_file(dir.file("big"));
    ASSERT_TRUE(fd);
    std::vector<std::uint8_t> bytes;
    // The file holds 204,800 bytes. The limit of 70,000 is no multiple of 4096 (17 * 4096 =
    // 69,632), so reading whole blocks of that size would miss it.
    ASSERT_TRUE(read_to_end(fd->get(), bytes, 70'000));
    EXPECT_EQ(bytes.size(), 70'000u);
}

}  // namespace
}  // namespace orvel::util
