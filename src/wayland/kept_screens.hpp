#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "wayland/canvas.hpp"

namespace orvel::wayland {

// Composed screens kept in this process's memory, so that showing one again
// (a switch back to a workspace) is a copy instead of a decode and a scale.
// Entries are found by a key the caller derives from everything the pixels
// depend on; the least recently used go first once the byte budget is
// spent. Owns its canvases.
//
// The screen on show is not among them: its pixels live in the outputs'
// buffers, and it joins the kept ones only once something replaces it. Room
// is reserved for it meanwhile, so that the budget holds it as though it
// were kept.
class KeptScreens {
public:
    // `budget_bytes` is what all kept canvases may take together; 0 keeps
    // nothing.
    explicit KeptScreens(std::uint64_t budget_bytes = 0) : budget_bytes_(budget_bytes) {}

    // Keeps `screen` under `key` (replacing one kept there), evicting the
    // least recently used as the budget needs. A screen larger than what
    // the budget leaves beside the reserved room is not kept.
    void remember(const std::string& key, Canvas screen);
    // Takes the screen kept under `key` out, when one is kept at `size`.
    std::optional<Canvas> take(const std::string& key, backend::Size size);
    bool contains(const std::string& key) const;
    // Holds room for a screen of `bytes` beside the kept ones, evicting as
    // the budget needs; 0 frees the room. A screen larger than the whole
    // budget is never kept, so no room is held for it.
    void reserve(std::uint64_t bytes);
    // Whether room is held (the screen on show will be kept).
    bool reserving() const { return reserved_bytes_ > 0; }
    // Drops every screen and keeps at most `budget_bytes` from now on; no
    // room stays reserved.
    void reset(std::uint64_t budget_bytes);

    std::uint64_t used_bytes() const { return used_bytes_; }

private:
    struct Entry {
        std::string key;
        Canvas screen;
    };

    void drop(std::list<Entry>::iterator entry);
    // Evicts the least recently used until `more` bytes fit beside the rest.
    void make_room(std::uint64_t more);

    std::uint64_t budget_bytes_ = 0;
    std::uint64_t used_bytes_ = 0;
    std::uint64_t reserved_bytes_ = 0;
    // Most recently used first; a handful of entries, so a list is enough.
    std::list<Entry> entries_;
};

}  // namespace orvel::wayland
