/*
 * Exercises handles that own X resources against a live server, judging them by what the server
 * still knows and not by the handles' own state. A test creates a resource under a fresh id, gives
 * the id to an owner, ends that ownership and then asks about the id: by a geometry query for
 * pixmaps, by a checked request that must be refused for the other kinds. The id is kept in a
 * plain variable, since an emptied owner can no longer give it. Tests share one connection, so a
 * resource that outlives its owner has to be freed by hand.
 */
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <xcb/render.h>
#include <xcb/shm.h>

#include "support/xserver.hpp"
#include "x11/owned.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

using testing::XClient;
using testing::XServer;

// One server and one client for the whole suite: every check is a request
// on the client's own link, which the server answers in order, so a free
// sent before it has been done by the time the answer comes.
class OwnedTest : public ::testing::Test {
protected:
    // The server comes first because the client needs its display name. TearDownTestSuite goes the
    // other way round, so the client closes its link while the server is still running.
    static void SetUpTestSuite() {
        auto server = XServer::start({.width = 64, .height = 48});
        ASSERT_TRUE(server) << server.error().report();
        server_ = std::move(*server);
        auto client = XClient::connect(server_->display());
        ASSERT_TRUE(client) << client.error().report();
        client_ = std::make_unique<XClient>(std::move(*client));
    }
    static void TearDownTestSuite() {
        client_.reset();
        server_.reset();
    }

    static xcb_connection_t* link() { return client_->get(); }

    // The create is unchecked, so a failure raises nothing here; it shows up when pixmap_exists
    // finds no such id.
    static OwnedPixmap new_pixmap() {
        const xcb_pixmap_t id = xcb_generate_id(link());
        xcb_create_pixmap(link(), 24, id, client_->root(), 8, 8);
        return {link(), id};
    }

    // Asking for the geometry of an unknown id yields an error and a null reply. Passing nullptr
    // for the error makes xcb discard it. A broken connection also gives null, and so reads as a
    // missing pixmap.
    static bool pixmap_exists(xcb_pixmap_t pixmap) {
        ReplyPtr<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(link(), xcb_get_geometry(link(), pixmap), nullptr));
        return geometry != nullptr;
    }

    // Whether the server still knows `id`: a checked request on it
    // succeeds.
    static bool accepted(xcb_void_cookie_t cookie) {
        // Only cookies from the _checked request variants may come here; xcb_request_check waits
        // until the server has dealt with the request. The error it returns is the caller's to
        // free, which ErrorPtr does.
        ErrorPtr error(xcb_request_check(link(), cookie));
        return error == nullptr;
    }

    static inline std::unique_ptr<XServer> server_;
    static inline std::unique_ptr<XClient> client_;
};

TEST_F(OwnedTest, APixmapIsFreedWhenItsOwnerGoesOrResetsAndKeptWhenReleased) {
    struct Case {
        std::string name;
        std::function<void(OwnedPixmap&)> end;
        bool survives;
    };
    const std::array<Case, 4> cases{{
        {"destroyed", [](OwnedPixmap& owner) { OwnedPixmap gone = std::move(owner); }, false},
        {"reset", [](OwnedPixmap& owner) { owner.reset(); }, false},
        {"assigned over", [](OwnedPixmap& owner) { owner = OwnedPixmap(); }, false},
        {"released", [](OwnedPixmap& owner) { static_cast<void>(owner.release()); }, true},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xcb_pixmap_t id = XCB_NONE;
        {
            OwnedPixmap owner = new_pixmap();
            id = owner.get();
            ASSERT_TRUE(pixmap_exists(id));
            c.end(owner);
            // Checked while the owner is still in scope: whichever way it ended, it must be empty,
            // so that its destructor at the end of the block has nothing to free.
            EXPECT_FALSE(owner);
        }
        EXPECT_EQ(pixmap_exists(id), c.survives);
        // The released pixmap has no owner left, and the shared client would carry it into later
        // tests.
        if (c.survives) xcb_free_pixmap(link(), id);
    }
}

TEST_F(OwnedTest, AMovedPixmapLivesAsLongAsItsNewOwner) {
    OwnedPixmap first = new_pixmap();
    const xcb_pixmap_t id = first.get();
    OwnedPixmap second;
    {
        OwnedPixmap moved(std::move(first));
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
        // This empties moved just before its block ends. If it kept the id, its destructor would
        // free the pixmap that second now holds.
        second = std::move(moved);
    }
    // Resetting the moved-from handle must send no free, which the next check confirms.
    first.reset();
    EXPECT_TRUE(pixmap_exists(id));
    EXPECT_EQ(second.get(), id);
    second.reset();
    EXPECT_FALSE(pixmap_exists(id));
}

TEST_F(OwnedTest, ABorrowedPixmapIsNeverFreed) {
    OwnedPixmap owner = new_pixmap();
    const xcb_pixmap_t id = owner.get();
    {
        // One borrower is built from the owner, one copied and one made from the bare id. All
        // three end with the block while the owner lives on, so a missing pixmap afterwards could
        // only be a borrower's doing.
        BorrowedPixmap from_owner(owner);
        BorrowedPixmap copy = from_owner;
        BorrowedPixmap by_id(id);
        EXPECT_EQ(copy.get(), id);
        EXPECT_EQ(by_id, from_owner);
    }
    EXPECT_TRUE(pixmap_exists(id));
}

TEST_F(OwnedTest, EachKindIsFreedWithItsOwnRequest) {
    const xcb_pixmap_t drawable = xcb_generate_id(link());
    xcb_create_pixmap(link(), 24, drawable, client_->root(), 8, 8);

    const xcb_gcontext_t gc = xcb_generate_id(link());
    xcb_create_gc(link(), gc, drawable, 0, nullptr);
    const std::uint32_t foreground = 1;
    { const OwnedGc owner(link(), gc); }
    // Had the owner sent the free request of another kind, the server would have refused it and
    // the context would still accept this change.
    EXPECT_FALSE(accepted(xcb_change_gc_checked(link(), gc, XCB_GC_FOREGROUND, &foreground)));

    ReplyPtr<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(link(), xcb_render_query_pict_formats(link()), nullptr));
    ASSERT_TRUE(formats);
    // A picture's format must have the depth of its drawable, here 24, so the loop looks for a
    // direct-colour format of that depth. If several match, the last one is used.
    xcb_render_pictformat_t format = XCB_NONE;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
         xcb_render_pictforminfo_next(&it))
        if (it.data->depth == 24 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT) format = it.data->id;
    ASSERT_NE(format, XCB_NONE);
    const xcb_render_picture_t picture = xcb_generate_id(link());
    // Creation is checked first, because a picture that never existed would also make the later
    // refusal come true.
    ASSERT_TRUE(accepted(xcb_render_create_picture_checked(link(), picture, drawable, format, 0, nullptr)));
    const std::uint32_t repeat = 1;
    { const OwnedPicture owner(link(), picture); }
    EXPECT_FALSE(accepted(xcb_render_change_picture_checked(link(), picture, XCB_RENDER_CP_REPEAT, &repeat)));

    const int shm_id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(shm_id, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(link());
    // Waiting for the answer matters: the segment is marked for removal next, and it must stay
    // attached to the server to outlive that.
    const bool attached = accepted(xcb_shm_attach_checked(link(), segment, static_cast<std::uint32_t>(shm_id), 1));
    ::shmctl(shm_id, IPC_RMID, nullptr);
    // Asserted only after the removal, so that a failed attach does not leave the shared memory
    // behind in the system.
    ASSERT_TRUE(attached);
    { const OwnedShmSegment owner(link(), segment); }
    // A second detach of a segment already let go is refused.
    EXPECT_FALSE(accepted(xcb_shm_detach_checked(link(), segment)));

    xcb_free_pixmap(link(), drawable);
}

}  // namespace
}  // namespace orvel::x11
