#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.hpp"
#include "x11/connection.hpp"
#include "x11/owned.hpp"

namespace orvel::x11 {

// Whether frames may be prepared in shared memory for this connection: the
// server offers MIT-SHM (one round trip).
bool offers_shared_memory(const Connection& connection);

// This process's mapping of a shared-memory segment, unmapped when it goes.
struct UnmapSharedMemory {
    void operator()(std::uint8_t* mapping) const;
};
using SharedMapping = std::unique_ptr<std::uint8_t, UnmapSharedMemory>;

// A shared-memory segment the server reads tiles from, attached to one
// connection; it must go before that Connection. The server lets go of it
// before it is unmapped here. Move-only.
class StagingSegment {
public:
    // A segment of `size` bytes attached to the server (one round trip to
    // check the attachment); an error when either side refuses.
    static Result<StagingSegment> create(const Connection& connection, std::size_t size);

    std::span<std::uint8_t> bytes() { return {mapping_.get(), size_}; }
    std::uint32_t segment() const { return segment_.get(); }

private:
    StagingSegment() = default;

    std::size_t size_ = 0;
    SharedMapping mapping_;
    OwnedShmSegment segment_;
};

}  // namespace orvel::x11
