// Reading of a fetched GitHub contents listing.
#include "fuzz_input.hpp"
#include "sources/github.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)orvel::sources::github_images_in_listing(orvel::fuzz::as_text(data, size));
    return 0;
}
