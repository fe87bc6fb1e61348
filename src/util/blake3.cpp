/*
 * Wraps the BLAKE3 C library in a hasher that takes its input in pieces, and adds one-call helpers
 * that feed it once and return the digest as hex.
 */
#include "util/blake3.hpp"

namespace orvel::util {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest digest{};
    blake3_hasher_finalize(&state_, digest.data(), digest.size());
    return digest;
}

std::string to_hex(const Blake3Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // High half first, so the digits read in the usual order: 0xa7 gives 'a' (10) and then
        // '7'.
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

std::string blake3_hex(std::string_view bytes) {
    Blake3Hasher hasher;
    hasher.update(bytes);
    return to_hex(hasher.finalize());
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
    Blake3Hasher hasher;
    hasher.update(bytes);
    return to_hex(hasher.finalize());
}

}  // namespace orvel::util
