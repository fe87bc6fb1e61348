#include "media/image.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace orvel::media {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing changes
#endif

constexpr std::size_t kPopulateThreshold = 1 << 20;

}  // namespace

void prefault_capacity(std::vector<std::uint8_t>& pixels, std::size_t from, std::size_t length) {
    if (pixels.capacity() < kPopulateThreshold || from >= pixels.capacity()) return;
    const std::size_t to = pixels.capacity() - from < length ? pixels.capacity() : from + length;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(pixels.data());
    const auto begin = (start + from + page - 1) & ~(page - 1);
    const auto end = (start + to) & ~(page - 1);
    // Pages already in use are left as they are; a refusal only costs speed.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::vector<std::uint8_t> allocate_pixels(std::size_t bytes) {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(bytes);
    prefault_capacity(pixels);
    pixels.resize(bytes);
    return pixels;
}

}  // namespace orvel::media
