// Parsing of the configuration file's text.
#include "config/types.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)orvel::config::Config::parse(orvel::fuzz::as_text(data, size));
    return 0;
}
