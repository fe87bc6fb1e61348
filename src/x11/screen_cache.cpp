/*
 * Keeps server-side copies of wallpapers in a list ordered by use, with used_bytes_ as the running
 * total of the entries' sizes. remember copies the current wallpaper in at the front and drops
 * entries from the back to stay within the budget. show moves a match to the front and installs a
 * fresh copy of it, so the kept pixmap itself is never published.
 */
#include "x11/screen_cache.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "util/log.hpp"
#include "x11/connection.hpp"

namespace orvel::x11 {
namespace {

constexpr orvel::log::Target kLog{"orvel::x11::screen_cache"};

// What the server holds for one screen-sized pixmap of the root's depth.
constexpr std::uint64_t kBytesPerPixel = 4;

}  // namespace

Result<bool> ScreenCache::show(Connection& connection, const std::string& key) {
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found == entries_.end()) return false;
    // Splicing relinks the node without moving the entry, so its pixmap handle is untouched.
    entries_.splice(entries_.begin(), entries_, found);
    auto copy = connection.copy_screen(entries_.front().pixmap.get());
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto shown = connection.install_wallpaper(*copy); !shown) return std::unexpected(std::move(shown.error()));
    return true;
}

bool ScreenCache::contains(const std::string& key) const {
    return std::ranges::find(entries_, key, &Entry::key) != entries_.end();
}

std::optional<xcb_pixmap_t> ScreenCache::find(const std::string& key) const {
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found == entries_.end()) return std::nullopt;
    return found->pixmap.get();
}

void ScreenCache::remember(Connection& connection, const std::string& key) {
    const auto [width, height] = connection.screen_dimensions();
    // Widened to 64 bits before multiplying. A 1920x1080 screen counts as 8294400 bytes, so a 64
    // MiB budget holds eight.
    const std::uint64_t bytes = std::uint64_t{width} * height * kBytesPerPixel;
    // Refusing an oversized screen here also lets the eviction loop below end: an emptied cache
    // always has room for what passes.
    if (bytes == 0 || bytes > budget_bytes_) return;

    const auto current = connection.current_pixmap();
    if (!current) return;
    // The old copy under this key goes first, so its bytes count as free before other screens are
    // evicted. Eviction precedes the copy, so the kept screens do not exceed the budget meanwhile;
    // if the copy then fails, the dropped ones stay gone.
    if (const auto stale = std::ranges::find(entries_, key, &Entry::key); stale != entries_.end()) drop(stale);
    while (!entries_.empty() && used_bytes_ + bytes > budget_bytes_) drop(std::prev(entries_.end()));

    auto pixmap = connection.copy_screen(*current);
    if (!pixmap) {
        kLog.debug("Screen not kept: {}", pixmap.error().message());
        return;
    }
    entries_.push_front(Entry{key, OwnedPixmap(connection.xcb(), *pixmap), bytes});
    used_bytes_ += bytes;
    kLog.debug("Screen kept ({} screens, {} KiB)", entries_.size(), used_bytes_ / 1024);
}

void ScreenCache::drop(std::list<Entry>::iterator entry) {
    // The size is read before erase destroys the entry.
    used_bytes_ -= entry->bytes;
    entries_.erase(entry);
}

void ScreenCache::clear() {
    // On a broken link the requests go nowhere, which is what a server that
    // has gone with the pixmaps needs anyway.
    entries_.clear();
    used_bytes_ = 0;
}

}  // namespace orvel::x11
