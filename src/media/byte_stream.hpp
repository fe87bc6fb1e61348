#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::media {

// Encoded image data read front to back. Files are streamed through a small
// buffer rather than read whole: untouched memory is expensive to fault in,
// and mapping the file instead would turn a file truncated under us into a
// crash. Not safe for concurrent use.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Consumes and returns between 1 and `max` of the next bytes; empty only
    // at the end of the data. Valid until the next call on the stream.
    virtual Result<std::span<const std::uint8_t>> next(std::size_t max) = 0;
    // The next `count` bytes (fewer only at the end) without consuming them.
    // Valid until the next call on the stream.
    virtual Result<std::span<const std::uint8_t>> peek(std::size_t count) = 0;
    // Consumes everything left and returns it in one piece, valid as long as
    // the stream; for decoders that need the whole file at once.
    virtual Result<std::span<const std::uint8_t>> rest() = 0;

    // Copies up to out.size() bytes; fewer only at the end of the data.
    Result<std::size_t> read(std::span<std::uint8_t> out);
};

// Borrows bytes already in memory; never copies them.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result<std::span<const std::uint8_t>> next(std::size_t max) override;
    Result<std::span<const std::uint8_t>> peek(std::size_t count) override;
    Result<std::span<const std::uint8_t>> rest() override;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// Owns an open file and reads it in pieces.
class FileStream final : public ByteStream {
public:
    // Takes over `file`, open for reading, and reads its first piece, so
    // that a file that cannot be read fails here. The error is the operating
    // system's.
    static Result<std::unique_ptr<FileStream>> open(util::UniqueFd file);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    Result<std::span<const std::uint8_t>> next(std::size_t max) override;
    Result<std::span<const std::uint8_t>> peek(std::size_t count) override;
    Result<std::span<const std::uint8_t>> rest() override;

    // The operating system's error, if a read failed; decoders only see
    // missing data, the loader reports the failure as a read error.
    const std::optional<Error>& read_error() const { return read_error_; }

private:
    FileStream(util::UniqueFd fd, std::size_t size_hint);
    // Reads more data after what is buffered; false at the end of the file.
    Result<bool> fill();

    util::UniqueFd fd_;
    std::size_t size_hint_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;  // unconsumed bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
    std::vector<std::uint8_t> whole_;  // what rest() returned
    std::optional<Error> read_error_;
};

}  // namespace orvel::media
