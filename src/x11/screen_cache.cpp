#include "x11/screen_cache.hpp"

#include <algorithm>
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
        clear();
        budget_bytes_ = other.budget_bytes_;
        used_bytes_ = std::exchange(other.used_bytes_, 0);
        link_ = std::exchange(other.link_, nullptr);
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

ScreenCache::~ScreenCache() { clear(); }

Result<bool> ScreenCache::show(Connection& connection, const std::string& key) {
    const auto found = std::ranges::find(entries_, key, &Entry::key);
    if (found == entries_.end()) return false;
    entries_.splice(entries_.begin(), entries_, found);
    if (auto shown = connection.show_copy_of(entries_.front().pixmap); !shown) return std::unexpected(shown.error());
    return true;
}

void ScreenCache::remember(Connection& connection, const std::string& key) {
    const auto [width, height] = connection.screen_dimensions();
    const std::uint64_t bytes = std::uint64_t{width} * height * kBytesPerPixel;
    if (bytes == 0 || bytes > budget_bytes_) return;

    if (const auto stale = std::ranges::find(entries_, key, &Entry::key); stale != entries_.end()) {
        xcb_free_pixmap(link_, stale->pixmap);
        used_bytes_ -= stale->bytes;
        entries_.erase(stale);
    }
    while (!entries_.empty() && used_bytes_ + bytes > budget_bytes_) evict_oldest();

    auto copy = connection.copy_current_wallpaper();
    if (!copy) {
        kLog.debug("Screen not kept: {}", copy.error().message());
        return;
    }
    link_ = connection.xcb();
    entries_.push_front(Entry{key, *copy, bytes});
    used_bytes_ += bytes;
    kLog.debug("Screen kept ({} screens, {} KiB)", entries_.size(), used_bytes_ / 1024);
}

void ScreenCache::evict_oldest() {
    xcb_free_pixmap(link_, entries_.back().pixmap);
    used_bytes_ -= entries_.back().bytes;
    entries_.pop_back();
}

void ScreenCache::clear() {
    // On a broken link the requests go nowhere, which is what a server that
    // has gone with the pixmaps needs anyway.
    while (!entries_.empty()) evict_oldest();
    if (link_ != nullptr) xcb_flush(link_);
    link_ = nullptr;
}

}  // namespace orvel::x11
