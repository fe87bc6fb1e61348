/*
 * Eviction compares a running byte count with the budget, so list changes adjust that count too.
 * Order of use comes from take() removing an entry and remember() putting it in front. contains()
 * reorders nothing.
 */
#include "wayland/kept_screens.hpp"

#include <algorithm>

namespace orvel::wayland {

void KeptScreens::remember(const std::string& key, Canvas screen) {
    if (auto kept = std::ranges::find(entries_, key, &Entry::key); kept != entries_.end()) drop(kept);
    const std::uint64_t bytes = screen.pixels.size();
    // With a budget of 100 and 40 reserved, 70 bytes are refused here, before make_room() could
    // evict everything in vain.
    if (bytes == 0 || bytes + reserved_bytes_ > budget_bytes_) return;
    make_room(bytes);
    entries_.push_front(Entry{key, std::move(screen)});
    used_bytes_ += bytes;
}

std::optional<Canvas> KeptScreens::take(const std::string& key, backend::Size size) {
    auto kept = std::ranges::find(entries_, key, &Entry::key);
    // One kept at another layout's size would be cut wrong.
    if (kept == entries_.end() || kept->screen.size != size) return std::nullopt;
    Canvas screen = std::move(kept->screen);
    // Counted on the new canvas, since the moved-from one may already be empty.
    used_bytes_ -= screen.pixels.size();
    entries_.erase(kept);
    return screen;
}

bool KeptScreens::contains(const std::string& key) const {
    return std::ranges::find(entries_, key, &Entry::key) != entries_.end();
}

void KeptScreens::reserve(std::uint64_t bytes) {
    // Holding more than the budget would make make_room() evict every entry.
    reserved_bytes_ = bytes <= budget_bytes_ ? bytes : 0;
    make_room(0);
}

void KeptScreens::reset(std::uint64_t budget_bytes) {
    entries_.clear();
    used_bytes_ = 0;
    reserved_bytes_ = 0;
    budget_bytes_ = budget_bytes;
}

void KeptScreens::make_room(std::uint64_t more) {
    while (!entries_.empty() && used_bytes_ + more + reserved_bytes_ > budget_bytes_) drop(std::prev(entries_.end()));
}

void KeptScreens::drop(std::list<Entry>::iterator entry) {
    // Must come before the erase, which invalidates `entry`.
    used_bytes_ -= entry->screen.pixels.size();
    entries_.erase(entry);
}

}  // namespace orvel::wayland
