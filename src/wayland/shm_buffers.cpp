#include "wayland/shm_buffers.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/fd.hpp"

namespace orvel::wayland {

namespace {

// Larger than any output made so far, and small enough that width x height
// x 4 cannot overflow the sizes wl_shm takes (int32).
constexpr std::uint32_t kMaxSide = 16384;
// Past this many, a buffer's stale rectangles are merged into one: copying a
// little more beats walking a long list on every frame.
constexpr std::size_t kMaxStaleRects = 16;

}  // namespace

const wl_buffer_listener ShmBuffer::listener = {
    .release = [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy_ = false; },
};

ShmBuffer::ShmBuffer(wl_buffer* proxy, std::uint8_t* pixels, PixelSize size)
    : proxy_(proxy), pixels_(pixels), size_(size) {
    wl_buffer_add_listener(proxy_, &listener, this);
}

ShmBuffer::~ShmBuffer() {
    // The compositor keeps what it needs of a buffer destroyed while it
    // holds it; our mapping is ours alone to drop.
    wl_buffer_destroy(proxy_);
    ::munmap(pixels_, byte_count());
}

Status ShmBuffer::write(PixelRect area, std::span<const std::uint8_t> source, std::size_t source_stride) {
    area = clip(area, size_);
    if (area.width == 0 || area.height == 0) return {};
    const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 4;
    if (source_stride < row_bytes || source.size() < (area.height - 1) * source_stride + row_bytes) {
        return fail("The pixels given are fewer than the {}x{} area to draw", area.width, area.height);
    }
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::memcpy(pixels_ + (area.y + row) * stride() + area.x * 4, source.data() + row * source_stride, row_bytes);
    }
    return {};
}

void ShmBuffer::fill(PixelRect area, std::array<std::uint8_t, 4> bgra) {
    area = clip(area, size_);
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::uint8_t* pixel = pixels_ + (area.y + row) * stride() + area.x * 4;
        for (std::uint32_t column = 0; column < area.width; ++column, pixel += 4) std::memcpy(pixel, bgra.data(), 4);
    }
}

void ShmBuffer::copy_from(const ShmBuffer& other, PixelRect area) {
    area = clip(area, size_);
    for (std::uint32_t row = 0; row < area.height; ++row) {
        const std::size_t offset = (area.y + row) * stride() + area.x * 4;
        std::memcpy(pixels_ + offset, other.pixels_ + offset, static_cast<std::size_t>(area.width) * 4);
    }
}

Result<std::unique_ptr<ShmBuffer>> ShmBuffers::allocate(PixelSize size) {
    const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
    const std::size_t bytes = stride * size.height;
    util::UniqueFd memory(::memfd_create("orvel-wl_shm", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory) return fail_with_cause("Failed to create shared memory for a Wayland buffer", errno_text(errno));
    if (::ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) {
        return fail_with_cause(fmt::format("Failed to size shared memory of {} bytes", bytes), errno_text(errno));
    }
    // The compositor maps this memory too: sealed, it cannot shrink under
    // the compositor's reads (which would kill it with SIGBUS), whoever
    // holds the descriptor.
    if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return fail_with_cause("Failed to seal the shared memory of a Wayland buffer", errno_text(errno));
    }
    // Populated at once: every page is written before the buffer is shown,
    // and taking 2,000 faults of a 1080p buffer one by one cost 16 ms from a
    // command to its picture, measured, where one populating call costs
    // almost nothing more than the memory.
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memory.get(), 0);
    if (mapping == MAP_FAILED) {
        return fail_with_cause(fmt::format("Failed to map shared memory of {} bytes", bytes), errno_text(errno));
    }
    // The pool is only the way to a buffer: the compositor keeps the memory
    // while the buffer lives, and libwayland sends a copy of the descriptor.
    wl_shm_pool* pool = wl_shm_create_pool(shm_, memory.get(), static_cast<std::int32_t>(bytes));
    wl_buffer* proxy = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(size.width),
                                                 static_cast<std::int32_t>(size.height),
                                                 static_cast<std::int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    return std::unique_ptr<ShmBuffer>(new ShmBuffer(proxy, static_cast<std::uint8_t*>(mapping), size));
}

Result<ShmBuffer*> ShmBuffers::acquire(PixelSize size) {
    if (size.empty() || size.width > kMaxSide || size.height > kMaxSide) {
        return fail("A Wayland buffer of {}x{} pixels cannot be made", size.width, size.height);
    }
    // Buffers of an old size are of no more use, held or not.
    std::erase_if(buffers_, [&](const auto& buffer) {
        if (buffer->size() == size) return false;
        if (buffer.get() == last_presented_) last_presented_ = nullptr;
        return true;
    });

    // The one on screen, once released, needs no catching up at all.
    ShmBuffer* chosen = nullptr;
    if (last_presented_ && !last_presented_->busy()) {
        chosen = last_presented_;
    } else {
        auto free = std::ranges::find_if(buffers_, [](const auto& buffer) { return !buffer->busy(); });
        if (free != buffers_.end()) chosen = free->get();
    }
    if (!chosen) {
        if (buffers_.size() >= kMaxBuffers) return nullptr;
        auto made = allocate(size);
        if (!made) return forward_error(made);
        buffers_.push_back(std::move(*made));
        chosen = buffers_.back().get();
    }
    catch_up(*chosen);
    return chosen;
}

void ShmBuffers::release_spares() {
    std::erase_if(buffers_, [&](const auto& buffer) { return buffer.get() != last_presented_ && !buffer->busy(); });
}

void ShmBuffers::catch_up(ShmBuffer& buffer) {
    if (!last_presented_ || &buffer == last_presented_) return;
    if (!buffer.holds_last_frame_) {
        buffer.copy_from(*last_presented_, {0, 0, buffer.size().width, buffer.size().height});
    } else {
        for (const PixelRect& area : buffer.stale_) buffer.copy_from(*last_presented_, area);
    }
    buffer.stale_.clear();
    buffer.holds_last_frame_ = true;
}

void ShmBuffers::presented(ShmBuffer& buffer, std::span<const PixelRect> damage) {
    buffer.busy_ = true;
    buffer.holds_last_frame_ = true;
    buffer.stale_.clear();
    last_presented_ = &buffer;
    for (auto& other : buffers_) {
        if (other.get() == &buffer) continue;
        auto& stale = other->stale_;
        stale.insert(stale.end(), damage.begin(), damage.end());
        if (stale.size() > kMaxStaleRects) {
            PixelRect merged;
            for (const PixelRect& area : stale) merged = bounding(merged, area);
            stale.assign(1, merged);
        }
    }
}

}  // namespace orvel::wayland
