// Reading of the screen record. A record that reads must write and read back
// unchanged, or the daemon's next save would alter what it restores.
#include "fuzz_input.hpp"
#include "state/screen_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto record = state::ScreenRecord::from_json(fuzz::as_text(data, size));
    if (!record) return 0;
    auto text = record->to_json();
    fuzz::require(text.has_value(), "a read record writes");
    auto again = state::ScreenRecord::from_json(*text);
    fuzz::require(again.has_value(), "a written record reads");
    fuzz::require(*again == *record, "from_json(to_json(record)) == record");
    return 0;
}
