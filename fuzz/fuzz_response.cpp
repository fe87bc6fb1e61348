// Decoding of control replies as the command-line client reads them. A reply
// that decodes must survive encoding and decoding unchanged.
#include "fuzz_input.hpp"
#include "ipc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto response = ipc::decode_response(fuzz::as_text(data, size));
    if (!response) return 0;
    const std::string encoded = ipc::encode_response(*response);
    auto again = ipc::decode_response(encoded);
    fuzz::require(again.has_value(), "an encoded response decodes");
    fuzz::require(*again == *response, "decode(encode(response)) == response");
    return 0;
}
