// Reading of the playlist file. A playlist that reads must write and read
// back unchanged, or a save would alter what the other process sees.
#include "fuzz_input.hpp"
#include "state/playlist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto playlist = state::PlaylistState::from_json(fuzz::as_text(data, size));
    if (!playlist) return 0;
    // Exercise the stepping too: a hand-edited index must stay in bounds.
    auto stepped = *playlist;
    (void)stepped.prev();
    (void)stepped.next();
    auto text = playlist->to_json();
    fuzz::require(text.has_value(), "a read playlist writes");
    auto again = state::PlaylistState::from_json(*text);
    fuzz::require(again.has_value(), "a written playlist reads");
    fuzz::require(*again == *playlist, "from_json(to_json(playlist)) == playlist");
    return 0;
}
