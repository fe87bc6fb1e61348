#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "util/error.hpp"

namespace orvel::x11 {

class Connection;

// Composed screens kept on the X server, so that showing a wallpaper again
// (a switch back to a workspace) is a change of the root's pixmap instead of
// a decode and a scale: the kept pixmap itself is lent to the connection as
// the wallpaper. Entries are found by a key the caller derives from everything
// the pixels depend on; the least recently used go first once the memory
// budget is spent.
//
// Owns its pixmaps and frees them when evicted or destroyed, except that the
// one on screen is handed over to the connection when it is evicted or
// cleared (see Connection::show_borrowed). It keeps the link of the
// connection they were made on and must therefore go before that
// Connection. Use from the connection's thread. Move-only.
class ScreenCache {
public:
    // `budget_bytes` is the server memory all entries may take together,
    // counted as 4 bytes a pixel; 0 keeps nothing.
    explicit ScreenCache(std::uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}
    ScreenCache(ScreenCache&& other) noexcept;
    ScreenCache& operator=(ScreenCache&& other) noexcept;
    ScreenCache(const ScreenCache&) = delete;
    ScreenCache& operator=(const ScreenCache&) = delete;
    ~ScreenCache();

    // Lends the screen kept under `key` to `connection` as its wallpaper and
    // makes it the most recently used. False when there is none (nothing is
    // sent); an error when the link cannot take the requests.
    Result<bool> show(Connection& connection, const std::string& key);

    // Keeps the wallpaper `connection` shows now under `key` (the connection
    // gives it up and goes on showing it), evicting the least recently used
    // screens as the budget needs. A screen larger than the whole budget, or
    // one the connection does not own, is not kept.
    void remember(Connection& connection, const std::string& key);

    // Drops every screen now, handing the one on screen (if any) over to
    // `connection`, which then frees it when it is replaced.
    void clear(Connection& connection);

    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const;
    // The pixmap kept under `key`, still the cache's, without showing it.
    std::optional<xcb_pixmap_t> find(const std::string& key) const;
    std::uint64_t used_bytes() const { return used_bytes_; }

private:
    struct Entry {
        std::string key;
        xcb_pixmap_t pixmap = XCB_NONE;
        std::uint64_t bytes = 0;
    };

    // Frees the entry's pixmap, or hands it to `connection` when it is that
    // connection's lent wallpaper.
    void drop(std::list<Entry>::iterator entry, Connection* connection);
    void free_all();

    std::uint64_t budget_bytes_ = 0;
    std::uint64_t used_bytes_ = 0;
    xcb_connection_t* link_ = nullptr;
    // Most recently used first; a handful of entries, so a list is enough.
    std::list<Entry> entries_;
};

}  // namespace orvel::x11
