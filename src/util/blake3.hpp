#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "blake3.h"

namespace orvel::util {

using Blake3Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

// Incremental BLAKE3 in its default (unkeyed) mode with the standard 32-byte
// output. The state is a plain value with no resources, so copies are cheap
// snapshots of the bytes fed so far.
class Blake3Hasher {
public:
    Blake3Hasher();

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);

    // Does not disturb the state: more input may follow.
    Blake3Digest finalize() const;

private:
    blake3_hasher state_;
};

// The digest as 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

// One-shot hashing straight to hex.
std::string blake3_hex(std::string_view bytes);
std::string blake3_hex(std::span<const std::uint8_t> bytes);

}  // namespace orvel::util
