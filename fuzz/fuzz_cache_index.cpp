// Reading of the cache's index file. An index that reads must write and read
// back unchanged, and its total must be the sum of its entries.
#include "cache/disk.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto index = cache::decode_index(fuzz::as_text(data, size));
    if (!index) return 0;
    std::uint64_t total = 0;
    for (const auto& [hash, entry] : index->entries) {
        fuzz::require(hash == entry.uri_hash, "an entry is filed under its own hash");
        total += entry.size;
    }
    fuzz::require(total == index->total_size, "total_size is the sum of the entries");
    auto text = cache::encode_index(*index);
    fuzz::require(text.has_value(), "a read index writes");
    auto again = cache::decode_index(*text);
    fuzz::require(again.has_value(), "a written index reads");
    fuzz::require(*again == *index, "decode_index(encode_index(index)) == index");
    return 0;
}
