#pragma once

#include <cstdint>
#include <utility>

#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace orvel::x11 {

// The kinds of server resource this program creates, each with the request
// that gives it back. A kind names the id's type and how to free one.
struct PixmapKind {
    using Id = xcb_pixmap_t;
    static void free(xcb_connection_t* link, Id id) { xcb_free_pixmap(link, id); }
};
struct PictureKind {
    using Id = xcb_render_picture_t;
    static void free(xcb_connection_t* link, Id id) { xcb_render_free_picture(link, id); }
};
struct GcKind {
    using Id = xcb_gcontext_t;
    static void free(xcb_connection_t* link, Id id) { xcb_free_gc(link, id); }
};
// The server's attachment of a shared-memory segment; the local mapping is
// this process's own (see SharedMapping).
struct ShmSegmentKind {
    using Id = xcb_shm_seg_t;
    static void free(xcb_connection_t* link, Id id) { xcb_shm_detach(link, id); }
};

// A server resource this program made and must give back: the id and the
// link it was made on. Destruction (or reset()) sends the free request and
// flushes it, so the server reclaims the memory at once rather than at the
// next request; release() hands the id on without freeing it, for whoever
// takes ownership next. Move-only. The link must outlive it; on a broken
// link the free is a no-op, and the server has dropped the resource anyway.
template <class Kind>
class Owned {
public:
    using Id = typename Kind::Id;

    Owned() = default;
    // Takes ownership of `id`, made on `link`.
    Owned(xcb_connection_t* link, Id id) : link_(link), id_(id) {}
    Owned(Owned&& other) noexcept
        : link_(std::exchange(other.link_, nullptr)), id_(std::exchange(other.id_, XCB_NONE)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            link_ = std::exchange(other.link_, nullptr);
            id_ = std::exchange(other.id_, XCB_NONE);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    // The id, still owned here; XCB_NONE when empty.
    Id get() const { return id_; }
    explicit operator bool() const { return id_ != XCB_NONE; }
    xcb_connection_t* link() const { return link_; }

    // Hands the id on: this owner forgets it, and nothing is freed.
    [[nodiscard]] Id release() {
        link_ = nullptr;
        return std::exchange(id_, XCB_NONE);
    }

    // Frees the resource now (when there is one) and holds nothing after.
    void reset() {
        if (id_ != XCB_NONE && link_ != nullptr) {
            Kind::free(link_, id_);
            xcb_flush(link_);
        }
        link_ = nullptr;
        id_ = XCB_NONE;
    }

private:
    xcb_connection_t* link_ = nullptr;
    Id id_ = XCB_NONE;
};

// A server id this program uses but never frees: another program's (the
// root pixmap a foreign setter published, an earlier run's retained
// wallpaper) or one another owner keeps. Copyable; it never sends anything.
template <class Kind>
class Borrowed {
public:
    using Id = typename Kind::Id;

    Borrowed() = default;
    explicit Borrowed(Id id) : id_(id) {}
    // Borrows what `owner` holds; the owner must outlive every use.
    Borrowed(const Owned<Kind>& owner) : id_(owner.get()) {}  // NOLINT(google-explicit-constructor)

    Id get() const { return id_; }
    explicit operator bool() const { return id_ != XCB_NONE; }
    bool operator==(const Borrowed&) const = default;

private:
    Id id_ = XCB_NONE;
};

using OwnedPixmap = Owned<PixmapKind>;
using OwnedPicture = Owned<PictureKind>;
using OwnedGc = Owned<GcKind>;
using OwnedShmSegment = Owned<ShmSegmentKind>;
using BorrowedPixmap = Borrowed<PixmapKind>;

}  // namespace orvel::x11
