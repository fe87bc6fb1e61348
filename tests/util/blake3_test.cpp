/*
 * Checks the BLAKE3 code against fixed digests, against the b3sum program on the same bytes, and
 * against itself when input arrives in pieces or through the other overload. The pseudo-random
 * inputs depend on their size alone, so a failing size fails again on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/process.hpp"
#include "util/blake3.hpp"

namespace orvel::util {
namespace {

// Published test vectors of the BLAKE3 reference.
TEST(Blake3, MatchesPublishedVectors) {
    EXPECT_EQ(blake3_hex(std::string_view("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    EXPECT_EQ(blake3_hex(std::string_view("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// The size is the seed, and mt19937 yields the same sequence everywhere. Each 32-bit output is cut
// down to its low byte.
std::string random_bytes(std::size_t size) {
    std::mt19937 generator(static_cast<unsigned>(size));
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// Sizes around the 1 KiB chunk and 64-byte block edges, and one large
// enough to take the many-chunk SIMD paths.
TEST(Blake3, AgreesWithTheB3sumTool) {
    testing::TempDir dir;
    for (std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{300'000}}) {
        std::string bytes = random_bytes(size);
        testing::write_file(dir.file("input"), bytes);
        // With --no-names the tool prints the digest and a newline and no file name, hence the
        // "\n" added to our digest below.
        auto b3sum = testing::run_process("/usr/bin/b3sum", {"--no-names", dir.file("input")});
        ASSERT_EQ(b3sum.status, 0) << b3sum.err;
        EXPECT_EQ(blake3_hex(std::string_view(bytes)) + "\n", b3sum.out) << size << " bytes";
    }
}

TEST(Blake3, FeedingInPiecesGivesTheOneShotDigest) {
    std::string bytes = random_bytes(5000);
    Blake3Hasher hasher;
    // 777 is no multiple of 64 or 1024, so pieces end inside blocks and chunks. 5000 bytes make
    // six full pieces and one of 338, which substr shortens by itself.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 777)
        hasher.update(std::string_view(bytes).substr(offset, 777));
    EXPECT_EQ(to_hex(hasher.finalize()), blake3_hex(std::string_view(bytes)));

    std::span<const std::uint8_t> as_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(blake3_hex(as_bytes), blake3_hex(std::string_view(bytes)));
}

}  // namespace
}  // namespace orvel::util
