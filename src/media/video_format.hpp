#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace orvel::media {

// How many leading bytes looks_like_video reads; fewer are enough for a
// verdict only when they already rule the containers out.
inline constexpr std::size_t kVideoSignatureBytes = 16;

// Whether `bytes`, a file's beginning, is a container the video decoder
// reads: MP4 or QuickTime (an "ftyp" box, or an old QuickTime file opening
// with "moov", "mdat" or "wide"), Matroska or WebM (the EBML magic
// 1A 45 DF A3), AVI ("RIFF", a size, "AVI "). An "ftyp" whose brand is a
// still-image one (HEIF, AVIF) is not a video: those are pictures.
bool looks_like_video(std::span<const std::uint8_t> bytes);

// Whether a source's name, compared without regard to case, ends with a
// video extension: ".mp4", ".webm", ".mkv", ".avi", ".mov" or ".m4v".
bool has_video_name(std::string_view name);

// Whether the file at `path` begins as a video container does (see
// looks_like_video); false when it cannot be read. Reads its first bytes
// only, without waiting on a named pipe.
bool file_holds_video(const std::filesystem::path& path);

}  // namespace orvel::media
