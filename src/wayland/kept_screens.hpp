#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "wayland/canvas.hpp"

namespace orvel::wayland {

// Composed screens kept in this process's memory, so that showing one again
// (a switch back to a workspace) is a copy instead of a decode and a scale.
// Entries are found by a key the caller derives from everything the pixels
// depend on; the least recently used go first once the byte budget is
// spent. Owns its canvases.
class KeptScreens {
public:
    // `budget_bytes` is what all kept canvases may take together; 0 keeps
    // nothing.
    explicit KeptScreens(std::uint64_t budget_bytes = 0) : budget_bytes_(budget_bytes) {}

    // Keeps a copy of `screen` under `key` (replacing one kept there),
    // evicting the least recently used as the budget needs. A screen
    // larger than the whole budget is not kept.
    void remember(const std::string& key, CanvasView screen);
    // The screen kept under `key`, made the most recently used; nullptr
    // when none is. Borrowed until the next remember or clear.
    const Canvas* find(const std::string& key);
    bool contains(const std::string& key) const;
    // Drops every screen and keeps at most `budget_bytes` from now on.
    void reset(std::uint64_t budget_bytes);

    std::uint64_t used_bytes() const { return used_bytes_; }

private:
    struct Entry {
        std::string key;
        Canvas screen;
    };

    void drop(std::list<Entry>::iterator entry);

    std::uint64_t budget_bytes_ = 0;
    std::uint64_t used_bytes_ = 0;
    // Most recently used first; a handful of entries, so a list is enough.
    std::list<Entry> entries_;
};

}  // namespace orvel::wayland
