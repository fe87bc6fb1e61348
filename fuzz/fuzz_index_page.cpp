// Link extraction from a fetched directory index page.
#include "fuzz_input.hpp"
#include "sources/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    constexpr std::string_view kBase = "http://127.0.0.1:8080/walls/";
    for (const auto& link : sources::image_links_in_index(fuzz::as_text(data, size), kBase)) {
        // A link equal to the base passes starts_with, so the strict size test is what ensures
        // that substr below leaves a name of at least one character.
        fuzz::require(link.starts_with(kBase) && link.size() > kBase.size(), "a link lies below the page");
        fuzz::require(sources::is_remote_image_name(link.substr(kBase.size())), "a link names an image");
    }
    return 0;
}
