/*
 * Tells video containers from other input by leading bytes, and video names by their ending,
 * without decoding anything. The file check reads a short head from disk and passes it to the byte
 * check, which tries EBML and AVI before the ISO media family. A name is judged apart from
 * content, so the two answers can differ for the same file.
 */
#include "media/video_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace orvel::media {
namespace {

bool bytes_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view expected) {
    // The length test must come first: it stops memcmp from reading past a short head. Finding
    // "AVI " at offset 8, for example, takes at least 12 bytes.
    return bytes.size() >= offset + expected.size() &&
           std::memcmp(bytes.data() + offset, expected.data(), expected.size()) == 0;
}

// The major brands of ISO base media files that hold pictures, which the
// image path reads (or refuses) rather than the video decoder.
constexpr std::array<std::string_view, 6> kStillImageBrands{"heic", "heix", "mif1", "msf1", "avif", "avis"};

bool is_iso_media_video(std::span<const std::uint8_t> bytes) {
    if (bytes_at(bytes, 4, "ftyp")) {
        // The brand fills bytes 8 to 11. With fewer than 12 bytes a still image cannot be ruled
        // out, so the answer is no.
        if (bytes.size() < 12) return false;
        const std::string_view brand(reinterpret_cast<const char*>(bytes.data()) + 8, 4);
        return std::ranges::find(kStillImageBrands, brand) == kStillImageBrands.end();
    }
    // QuickTime files older than the "ftyp" box open with the movie itself.
    return bytes_at(bytes, 4, "moov") || bytes_at(bytes, 4, "mdat") || bytes_at(bytes, 4, "wide");
}

}  // namespace

bool looks_like_video(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kEbmlMagic{"\x1a\x45\xdf\xa3", 4};
    if (bytes_at(bytes, 0, kEbmlMagic)) return true;
    if (bytes_at(bytes, 0, "RIFF") && bytes_at(bytes, 8, "AVI ")) return true;
    return is_iso_media_video(bytes);
}

bool has_video_name(std::string_view name) {
    constexpr std::array<std::string_view, 6> kSuffixes{".mp4", ".webm", ".mkv", ".avi", ".mov", ".m4v"};
    const std::string lowered = util::to_lower_ascii(name);
    return std::ranges::any_of(kSuffixes, [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

bool file_holds_video(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would block here.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    std::array<std::uint8_t, kVideoSignatureBytes> head{};
    std::size_t got = 0;
    // A read may return less than asked, so this gathers bytes until the head is full, the file
    // ends or an error other than EINTR occurs.
    while (got < head.size()) {
        const ssize_t read = ::read(fd.get(), head.data() + got, head.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    // Only the bytes read are judged, not the zero fill behind them.
    return looks_like_video(std::span<const std::uint8_t>(head.data(), got));
}

}  // namespace orvel::media
