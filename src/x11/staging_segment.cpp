/*
 * Sets up memory shared with the X server: it asks whether the server answers MIT-SHM requests,
 * then maps a segment and attaches it to the connection. Each resource goes to its owner inside
 * StagingSegment as soon as it exists, so an early return cleans up.
 */
#include "x11/staging_segment.hpp"

#include <xcb/shm.h>

#include "media/shared_memory.hpp"
#include "x11/requests.hpp"
#include "x11/xcb_reply.hpp"

namespace orvel::x11 {
namespace {

bool server_offers_shared_memory(xcb_connection_t* link) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(link, &xcb_shm_id);
    // This data belongs to xcb's own cache and must not be freed, unlike the version reply below.
    if (extension == nullptr || !extension->present) return false;
    ReplyPtr<xcb_shm_query_version_reply_t> version(
        xcb_shm_query_version_reply(link, xcb_shm_query_version(link), nullptr));
    return version != nullptr;
}

}  // namespace

bool offers_shared_memory(const Connection& connection) { return server_offers_shared_memory(connection.xcb()); }

void UnmapSharedMemory::operator()(std::uint8_t* mapping) const { media::unmap_shared_memory(mapping); }

Result<StagingSegment> StagingSegment::create(const Connection& connection, std::size_t size) {
    auto shm = media::map_shared_memory(size);
    if (!shm) return fail("No shared memory of {} bytes", size);
    StagingSegment staging;
    // Owned before the attach is tried, so a refusal unmaps the memory on return.
    staging.mapping_.reset(shm->mapping);
    staging.size_ = size;
    // Passing false waits for the server's answer, so a refused segment is reported here rather
    // than at its first use.
    auto segment = attach_segment(connection.xcb(), shm->id, false);
    if (!segment) return fail("The X server did not attach the segment");
    staging.segment_ = OwnedShmSegment(connection.xcb(), *segment);
    return staging;
}

}  // namespace orvel::x11
