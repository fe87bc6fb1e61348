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

ScreenCache::ScreenCache(ScreenCache&& other) noexcept
    : budget_bytes_(other.budget_bytes_),
      used_bytes_(std::exchange(other.used_bytes_, 0)),
      link_(std::exchange(other.link_, nullptr)),
      entries_(std::move(other.entries_)) {
    other.entries_.clear();
}

ScreenCache& ScreenCache::operator=(ScreenCache&& other) noexcept {
    if (this != &other) {
        free_all();
        budget_bytes_ = other.budget_bytes_;
        used_bytes_ = std::exchange(other.used_bytes_, 0);
        link_ = std::exchange(other.link_, nullptr);
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

// Without a connection to hand the shown screen to, everything is freed: the
// connection is going too, or it frees nothing it was lent.
ScreenCache::~ScreenCache() { free_all(); }

Result<bool> ScreenCache::show(Connection& connection, const std::string& key) {
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found == entries_.end()) return false;
    entries_.splice(entries_.begin(), entries_, found);
    if (auto shown = connection.show_borrowed(entries_.front().pixmap); !shown) return std::unexpected(shown.error());
    return true;
}

bool ScreenCache::contains(const std::string& key) const {
    return std::ranges::find(entries_, key, &Entry::key) != entries_.end();
}

std::optional<xcb_pixmap_t> ScreenCache::find(const std::string& key) const {
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found == entries_.end()) return std::nullopt;
    return found->pixmap;
}

void ScreenCache::remember(Connection& connection, const std::string& key) {
    const auto [width, height] = connection.screen_dimensions();
    const std::uint64_t bytes = std::uint64_t{width} * height * kBytesPerPixel;
    if (bytes == 0 || bytes > budget_bytes_) return;

    if (const auto stale = std::ranges::find(entries_, key, &Entry::key); stale != entries_.end())
        drop(stale, &connection);
    while (!entries_.empty() && used_bytes_ + bytes > budget_bytes_) drop(std::prev(entries_.end()), &connection);

    // The wallpaper itself is kept, not a copy: no pixels move and the
    // server holds the screen once.
    const auto pixmap = connection.give_up_current();
    if (!pixmap) return;
    link_ = connection.xcb();
    entries_.push_front(Entry{key, *pixmap, bytes});
    used_bytes_ += bytes;
    kLog.debug("Screen kept ({} screens, {} KiB)", entries_.size(), used_bytes_ / 1024);
}

void ScreenCache::drop(std::list<Entry>::iterator entry, Connection* connection) {
    const bool on_screen = connection != nullptr && connection->current_is_borrowed() &&
                           connection->current_pixmap() == entry->pixmap;
    if (on_screen) connection->adopt_current();
    else xcb_free_pixmap(link_, entry->pixmap);
    used_bytes_ -= entry->bytes;
    entries_.erase(entry);
}

void ScreenCache::clear(Connection& connection) {
    while (!entries_.empty()) drop(entries_.begin(), &connection);
    if (link_ != nullptr) xcb_flush(link_);
    link_ = nullptr;
}

void ScreenCache::free_all() {
    // On a broken link the requests go nowhere, which is what a server that
    // has gone with the pixmaps needs anyway.
    while (!entries_.empty()) drop(entries_.begin(), nullptr);
    if (link_ != nullptr) xcb_flush(link_);
    link_ = nullptr;
}

}  // namespace orvel::x11
