#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decoding refuses images whose decoded pixels would need more than this,
// where the whole picture is held at once (interlaced PNG, progressive
// JPEG, GIF, WebP, and any picture kept at its own size).
inline constexpr std::size_t kMaxDecodeBytes = 536870912;  // 512 MiB

// Fails when a width x height RGBA image would exceed kMaxDecodeBytes; run on
// header sizes before anything is allocated for them.
inline Status check_decode_size(std::uint64_t width, std::uint64_t height) {
    const auto bytes = rgba_byte_size(width, height);
    if (!bytes || *bytes > kMaxDecodeBytes)
        return fail("A {}x{} image needs more than the {} bytes allowed for decoding", width, height, kMaxDecodeBytes);
    return {};
}

// A picture streamed into the scaler is held a few rows at a time, so its
// size is bounded by work, not memory: up to this many pixels as the decoder
// delivers them (a JPEG after its scaled decode, so that 65535x65535 serves
// any screen up to 8192 wide), in rows of up to kMaxStreamedRowPixels,
// decoded within kMaxStreamedDecodeTime.
inline constexpr std::uint64_t kMaxStreamedPixels = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxStreamedRowPixels = std::uint64_t{1} << 20;
inline constexpr std::chrono::seconds kMaxStreamedDecodeTime{30};

inline Status check_streamed_size(std::uint64_t width, std::uint64_t height) {
    if (width > kMaxStreamedRowPixels)
        return fail("A {}x{} image has rows longer than the {} pixels allowed for decoding", width, height,
                    kMaxStreamedRowPixels);
    if (width != 0 && height > kMaxStreamedPixels / width)
        return fail("A {}x{} image has more than the {} pixels allowed for decoding", width, height,
                    kMaxStreamedPixels);
    return {};
}

// Decoders hand big images to a worker thread so decoding overlaps the rest
// of the work; below this many pixels a thread costs more than it saves.
inline constexpr std::uint64_t kBackgroundDecodePixels = 1 << 20;

}  // namespace orvel::media
