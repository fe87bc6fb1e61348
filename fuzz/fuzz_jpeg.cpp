// Still-image decoding of JPEG input, whole and scaled.
#include "still_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvel::fuzz::fuzz_still_image(data, size, orvel::media::FormatHint::Jpeg);
    return 0;
}
