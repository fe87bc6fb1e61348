#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "util/error.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

class Connection;

// Composed screens kept on the X server, so that showing a wallpaper again
// (a switch back to a workspace) is one server-side copy instead of a decode
// and a scale. Entries are found by a key the caller derives from everything
// the pixels depend on; the least recently used go first once the memory
// budget is spent.
//
// A kept pixmap is never the one the root's properties name: other programs
// take that pixmap as theirs to draw into (xwallpaper paints its picture into
// the pixmap _XROOTPMAP_ID names), which would change a kept screen for good.
// The wallpaper on show is always the connection's own copy, which costs one
// screen of server memory beside the kept ones.
//
// Owns its pixmaps and frees them when evicted or destroyed, on the link of
// the connection they were made on, so it must go before that Connection.
// Use from the connection's thread. Move-only.
class ScreenCache {
public:
    // `budget_bytes` is the server memory all entries may take together,
    // counted as 4 bytes a pixel; 0 keeps nothing.
    explicit ScreenCache(std::uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

    // Shows a copy of the screen kept under `key` as `connection`'s wallpaper
    // and makes it the most recently used. False when there is none (nothing
    // is sent); an error when the link cannot take the requests.
    Result<bool> show(Connection& connection, const std::string& key);

    // Keeps a copy of the wallpaper `connection` shows now under `key`,
    // evicting the least recently used screens as the budget needs. A screen
    // larger than the whole budget is not kept.
    void remember(Connection& connection, const std::string& key);

    // Drops every screen now; the one on show is the connection's own.
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const;
    // The pixmap kept under `key`, still the cache's, without showing it.
    std::optional<xcb_pixmap_t> find(const std::string& key) const;
    std::uint64_t used_bytes() const { return used_bytes_; }

private:
    struct Entry {
        std::string key;
        OwnedPixmap pixmap;
        std::uint64_t bytes = 0;
    };

    void drop(std::list<Entry>::iterator entry);

    std::uint64_t budget_bytes_ = 0;
    std::uint64_t used_bytes_ = 0;
    // Most recently used first; a handful of entries, so a list is enough.
    std::list<Entry> entries_;
};

}  // namespace orvel::x11
