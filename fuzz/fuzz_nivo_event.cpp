// Parsing of the window manager's event lines.
#include "fuzz_input.hpp"
#include "ipc/nivo_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)orvel::ipc::NivoEvent::parse(orvel::fuzz::as_text(data, size));
    return 0;
}
