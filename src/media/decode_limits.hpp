#pragma once

#include <cstddef>
#include <cstdint>

#include "media/image.hpp"
#include "util/error.hpp"

namespace orvel::media {

// Decoding refuses images whose decoded pixels would need more than this.
inline constexpr std::size_t kMaxDecodeBytes = 536870912;  // 512 MiB

// Fails when a width x height RGBA image would exceed kMaxDecodeBytes; run on
// header sizes before anything is allocated for them.
inline Status check_decode_size(std::uint64_t width, std::uint64_t height) {
    const auto bytes = rgba_byte_size(width, height);
    if (!bytes || *bytes > kMaxDecodeBytes)
        return fail("A {}x{} image needs more than the {} bytes allowed for decoding", width, height, kMaxDecodeBytes);
    return {};
}

// Decoders hand big images to a worker thread so decoding overlaps the rest
// of the work; below this many pixels a thread costs more than it saves.
inline constexpr std::uint64_t kBackgroundDecodePixels = 1 << 20;

}  // namespace orvel::media
