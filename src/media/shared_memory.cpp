#include "media/shared_memory.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/log.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orvel::media {
namespace {

constexpr orvel::log::Target kLog{"orvel::media::shared_memory"};

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not see shmdt: a segment mapped where others
// were detached would look like memory other threads still write. Every
// detach is a release of this, every new mapping an acquire, as the kernel
// orders them.
char segment_mappings;
#endif

}  // namespace

std::optional<SharedMapping> map_shared_memory(std::size_t size) {
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        kLog.debug("No shared memory of {} bytes: {}", size, errno_text(errno));
        return std::nullopt;
    }
    void* mapping = ::shmat(id, nullptr, 0);
    const int error = errno;
    ::shmctl(id, IPC_RMID, nullptr);
    if (mapping == reinterpret_cast<void*>(-1)) {
        kLog.debug("No shared memory of {} bytes: {}", size, errno_text(error));
        return std::nullopt;
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&segment_mappings);
#endif
    return SharedMapping{id, static_cast<std::uint8_t*>(mapping)};
}

void unmap_shared_memory(std::uint8_t* mapping) {
    if (mapping == nullptr) return;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&segment_mappings);
#endif
    ::shmdt(mapping);
}

}  // namespace orvel::media
