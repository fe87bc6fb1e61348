// Decoding of control requests as the daemon reads them off the socket. A
// request that decodes must encode again and decode to the same request.
#include "fuzz_input.hpp"
#include "ipc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto command = ipc::decode_command(fuzz::as_text(data, size));
    if (!command) return 0;
    // Decoded text fields came out of a JSON parser and are valid UTF-8, so
    // the encoder has no reason to refuse them.
    auto encoded = ipc::encode_command(*command);
    fuzz::require(encoded.has_value(), "a decoded command encodes");
    auto again = ipc::decode_command(*encoded);
    fuzz::require(again.has_value(), "an encoded command decodes");
    fuzz::require(*again == *command, "decode(encode(command)) == command");
    return 0;
}
