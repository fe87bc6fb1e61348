// Decoding of animated GIF input into composed, timed frames.
#include "fuzz_input.hpp"
#include "media/gif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    if (auto animation = media::AnimatedGif::load_from_bytes(fuzz::as_bytes(data, size), fuzz::kAnimationBudget))
        fuzz::require_consistent(*animation);
    return 0;
}
