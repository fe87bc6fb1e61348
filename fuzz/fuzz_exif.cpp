// The EXIF orientation reader, on the blocks the three containers hand it.
#include <algorithm>
#include <iterator>
#include <vector>

#include "fuzz_input.hpp"
#include "media/exif.hpp"

namespace {

using orvel::fuzz::require;

// Spelled as single characters so that sizeof gives exactly six; a string literal would add a
// terminating zero and the comparison would want a seventh byte.
constexpr std::uint8_t kApp1Prefix[] = {'E', 'x', 'i', 'f', 0, 0};

// The length is tested first, since std::equal walks all six prefix bytes and would read past the
// end of a shorter input.
bool has_app1_prefix(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kApp1Prefix &&
           std::equal(std::begin(kApp1Prefix), std::end(kApp1Prefix), bytes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = orvel::fuzz::as_bytes(data, size);
    const auto result = orvel::media::read_exif_orientation(bytes);
    if (result.found) {
        const auto value = static_cast<unsigned>(result.orientation);
        require(value >= 1 && value <= 8, "a found orientation is one of the eight");
        require(result.reason.empty(), "a found orientation comes without a reason");
    } else {
        require(result.orientation == orvel::media::Orientation::Normal, "nothing found reads as Normal");
        require(!result.reason.empty(), "nothing found comes with a reason");
    }

    // JPEG's form is the same block behind a prefix, and must read the same.
    if (!has_app1_prefix(bytes)) {
        // Input that already has the prefix is skipped, so the second read sees one prefix and not
        // two. Only the flag and the orientation must agree; the reason texts are not compared.
        std::vector<std::uint8_t> prefixed(std::begin(kApp1Prefix), std::end(kApp1Prefix));
        prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
        const auto again = orvel::media::read_exif_orientation(prefixed);
        require(again.found == result.found && again.orientation == result.orientation,
                "the APP1 prefix changes nothing");
    }
    return 0;
}
