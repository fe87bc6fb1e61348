#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvel::media {

// A System V shared-memory segment mapped into this process: what an X
// server reads frames from through MIT-SHM.
struct SharedMapping {
    int id = -1;
    std::uint8_t* mapping = nullptr;
};

// A private segment of `size` bytes mapped here, or nothing (logged at
// DEBUG). It is marked for removal at once, so that nothing is left behind
// should this process die; Linux lets another process attach a marked
// segment, and the attachments keep it alive meanwhile.
std::optional<SharedMapping> map_shared_memory(std::size_t size);

// Lets go of a mapping made by map_shared_memory; nothing for nullptr.
void unmap_shared_memory(std::uint8_t* mapping);

}  // namespace orvel::media
