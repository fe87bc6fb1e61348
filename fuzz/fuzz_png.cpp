// Still-image decoding of PNG input, whole and scaled.
#include "still_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvel::fuzz::fuzz_still_image(data, size, orvel::media::FormatHint::Png);
    return 0;
}
