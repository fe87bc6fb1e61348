#include "media/exif.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel::media {
namespace {

// Format constants of EXIF and TIFF; they never change.
constexpr std::string_view kApp1Prefix{"Exif\0\0", 6};
constexpr std::size_t kTiffHeaderBytes = 8;
constexpr std::size_t kEntryCountBytes = 2;
constexpr std::size_t kEntryBytes = 12;  // tag, type, count, value or offset
constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

ExifOrientation absent(std::string reason) { return {Orientation::Normal, false, std::move(reason)}; }

// The TIFF structure: numbers in the byte order its header names, at offsets
// counted from its first byte. Readers check an offset with `holds` first.
class TiffView {
public:
    TiffView(std::span<const std::uint8_t> bytes, bool big_endian) : bytes_(bytes), big_endian_(big_endian) {}

    std::size_t size() const { return bytes_.size(); }
    // Whether `length` bytes at `offset` lie inside; offsets come from the
    // block itself, so the sum must not be allowed to wrap.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    std::uint16_t u16(std::size_t offset) const { return static_cast<std::uint16_t>(number(offset, 2)); }
    std::uint32_t u32(std::size_t offset) const { return number(offset, 4); }

private:
    std::uint32_t number(std::size_t offset, std::size_t length) const {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t index = big_endian_ ? offset + i : offset + length - 1 - i;
            value = value << 8 | bytes_[index];
        }
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    bool big_endian_;
};

std::span<const std::uint8_t> without_app1_prefix(std::span<const std::uint8_t> block) {
    if (block.size() >= kApp1Prefix.size() && std::memcmp(block.data(), kApp1Prefix.data(), kApp1Prefix.size()) == 0)
        return block.subspan(kApp1Prefix.size());
    return block;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// The value of the orientation entry at `entry`, which lies inside the block.
ExifOrientation read_orientation_entry(const TiffView& tiff, std::size_t entry) {
    const std::uint16_t type = tiff.u16(entry + 2);
    const std::uint32_t count = tiff.u32(entry + 4);
    if (type != kTypeShort && type != kTypeLong)
        return absent(fmt::format("the orientation tag has type {}, not SHORT", type));
    if (count != 1) return absent(fmt::format("the orientation tag holds {} values, not one", count));
    // A single value sits in the entry itself, at the front of its last four bytes.
    const std::uint32_t value = type == kTypeShort ? tiff.u16(entry + 8) : tiff.u32(entry + 8);
    if (value < 1 || value > 8) return absent(fmt::format("orientation value {} is not one of 1 to 8", value));
    return {static_cast<Orientation>(value), true, {}};
}

}  // namespace

ExifOrientation read_exif_orientation(std::span<const std::uint8_t> block) {
    const auto bytes = without_app1_prefix(block);
    if (bytes.size() < kTiffHeaderBytes)
        return absent(fmt::format("{} bytes are too few for a TIFF header", bytes.size()));
    const bool little_endian = starts_with(bytes, std::string_view("II\x2a\0", 4));
    const bool big_endian = starts_with(bytes, std::string_view("MM\0\x2a", 4));
    if (!little_endian && !big_endian) return absent("no TIFF header");
    const TiffView tiff(bytes, big_endian);

    const std::uint32_t ifd = tiff.u32(4);
    if (ifd < kTiffHeaderBytes) return absent(fmt::format("IFD0's offset {} points into the TIFF header", ifd));
    if (!tiff.holds(ifd, kEntryCountBytes))
        return absent(fmt::format("IFD0's offset {} lies past the end of the {}-byte TIFF data", ifd, tiff.size()));

    // A count the block cannot hold is read only as far as the block goes:
    // a block cut short, as a truncated file leaves it, still holds its first
    // entries, and the orientation tag sorts near the front.
    const std::uint16_t declared = tiff.u16(ifd);
    const std::size_t fitting = (tiff.size() - ifd - kEntryCountBytes) / kEntryBytes;
    const std::size_t entries = std::min<std::size_t>(declared, fitting);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + kEntryCountBytes + i * kEntryBytes;
        if (tiff.u16(entry) == kOrientationTag) return read_orientation_entry(tiff, entry);
    }
    if (declared > fitting)
        return absent(fmt::format("no orientation tag among the {} of IFD0's {} entries that fit in the block", fitting,
                                  declared));
    return absent("no orientation tag");
}

}  // namespace orvel::media
