/*
 * Serves encoded bytes front to back, from borrowed memory or from a file descriptor. FileStream
 * keeps a window of unconsumed bytes: next and peek hand out views into it, and fill appends more
 * from the file. rest moves what is left of the window into a separate buffer and reads on to the
 * end.
 */
#include "media/byte_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvel::media {
namespace {

constexpr std::size_t kFileBufferBytes = 128 * 1024;

}  // namespace

// Loops because next may return less than asked for before the end of the data. On an error the
// count is lost, though the bytes already copied stay consumed.
Result<std::size_t> ByteStream::read(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size()) {
        auto piece = next(out.size() - copied);
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        std::memcpy(out.data() + copied, piece->data(), piece->size());
        copied += piece->size();
    }
    return copied;
}

Result<std::span<const std::uint8_t>> MemoryStream::next(std::size_t max) {
    const auto piece = bytes_.subspan(offset_, std::min(max, bytes_.size() - offset_));
    offset_ += piece.size();
    return piece;
}

Result<std::span<const std::uint8_t>> MemoryStream::peek(std::size_t count) {
    return bytes_.subspan(offset_, std::min(count, bytes_.size() - offset_));
}

Result<std::span<const std::uint8_t>> MemoryStream::rest() {
    const auto piece = bytes_.subspan(offset_);
    offset_ = bytes_.size();
    return piece;
}

Result<std::unique_ptr<FileStream>> FileStream::open(util::UniqueFd file) {
    struct stat status {};
    // Only a regular file's size is taken as the hint; anything else gets 0. It merely sizes
    // buffers: the end of the data is where a read returns 0.
    const std::size_t size_hint =
        ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0;
    auto stream = std::unique_ptr<FileStream>(new FileStream(std::move(file), size_hint));
    // An empty file makes fill return false, which is not an error, so the stream still opens.
    if (auto filled = stream->fill(); !filled) return std::unexpected(std::move(filled.error()));
    return stream;
}

FileStream::FileStream(util::UniqueFd fd, std::size_t size_hint) : fd_(std::move(fd)), size_hint_(size_hint) {}

FileStream::~FileStream() = default;

Result<bool> FileStream::fill() {
    // Slides the unconsumed bytes to the front, which overwrites views handed out earlier. With
    // begin_ 100 and end_ 130, 30 bytes move and the window becomes 0 to 30.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (buffer_.size() < kFileBufferBytes)
        buffer_.resize(std::min(kFileBufferBytes, std::max<std::size_t>(size_hint_ + 1, 4096)));
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const ssize_t count = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
        if (count > 0) {
            end_ += static_cast<std::size_t>(count);
            return true;
        }
        if (count == 0) return false;
        // A signal interrupted the read before any data arrived, so it is tried again.
        if (errno == EINTR) continue;
        read_error_ = Error(errno_text(errno));
        return std::unexpected(*read_error_);
    }
}

Result<std::span<const std::uint8_t>> FileStream::next(std::size_t max) {
    // Refills only once the window is empty: with 10 bytes buffered and a max of 100, the caller
    // gets 10.
    if (begin_ == end_) {
        auto filled = fill();
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (!*filled) return std::span<const std::uint8_t>{};
    }
    const std::size_t count = std::min(max, end_ - begin_);
    const std::span<const std::uint8_t> piece(buffer_.data() + begin_, count);
    begin_ += count;
    return piece;
}

Result<std::span<const std::uint8_t>> FileStream::peek(std::size_t count) {
    // One fill may bring fewer bytes than are missing, so this repeats until enough are buffered
    // or the file ends.
    while (end_ - begin_ < count) {
        auto filled = fill();
        if (!filled) return std::unexpected(std::move(filled.error()));
        if (!*filled) break;
    }
    return std::span<const std::uint8_t>(buffer_.data() + begin_, std::min(count, end_ - begin_));
}

Result<std::span<const std::uint8_t>> FileStream::rest() {
    whole_.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    begin_ = end_ = 0;
    buffer_ = {};
    std::size_t size = whole_.size();
    // The byte beyond the hint leaves room for the read that returns 0. With 131072 bytes buffered
    // of a 1000000-byte file, the size is 1000001, so no doubling is needed.
    whole_.resize(std::max(size_hint_ + 1, size + kFileBufferBytes));
    for (;;) {
        if (size == whole_.size()) whole_.resize(whole_.size() * 2);
        const ssize_t count = ::read(fd_.get(), whole_.data() + size, whole_.size() - size);
        if (count > 0) {
            size += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) break;
        if (errno == EINTR) continue;
        read_error_ = Error(errno_text(errno));
        return std::unexpected(*read_error_);
    }
    // Drops the unfilled tail so the view covers only bytes that were read.
    whole_.resize(size);
    return std::span<const std::uint8_t>(whole_);
}

}  // namespace orvel::media
