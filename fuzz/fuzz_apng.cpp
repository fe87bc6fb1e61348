// Decoding of APNG input into composed, timed frames.
#include "fuzz_input.hpp"
#include "media/apng.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    if (auto animation = media::AnimatedPng::load_from_bytes(fuzz::as_bytes(data, size), fuzz::kAnimationBudget))
        fuzz::require_consistent(*animation);
    return 0;
}
