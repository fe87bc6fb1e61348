#include "wayland/kept_screens.hpp"

#include <algorithm>

namespace orvel::wayland {

void KeptScreens::remember(const std::string& key, CanvasView screen) {
    if (auto kept = std::ranges::find(entries_, key, &Entry::key); kept != entries_.end()) drop(kept);
    const std::uint64_t bytes = screen.pixels.size();
    if (bytes == 0 || bytes > budget_bytes_) return;
    while (used_bytes_ + bytes > budget_bytes_) drop(std::prev(entries_.end()));
    entries_.push_front(Entry{key, Canvas{screen.size, {screen.pixels.begin(), screen.pixels.end()}}});
    used_bytes_ += bytes;
}

const Canvas* KeptScreens::find(const std::string& key) {
    auto kept = std::ranges::find(entries_, key, &Entry::key);
    if (kept == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, kept);
    return &entries_.front().screen;
}

bool KeptScreens::contains(const std::string& key) const {
    return std::ranges::find(entries_, key, &Entry::key) != entries_.end();
}

void KeptScreens::reset(std::uint64_t budget_bytes) {
    entries_.clear();
    used_bytes_ = 0;
    budget_bytes_ = budget_bytes;
}

void KeptScreens::drop(std::list<Entry>::iterator entry) {
    used_bytes_ -= entry->screen.pixels.size();
    entries_.erase(entry);
}

}  // namespace orvel::wayland
