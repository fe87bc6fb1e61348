/*
 * Builds an EXIF block in memory in a single pass, with TiffWriter putting each number into the
 * chosen byte order. The overriding options change only what the header, entry count and link
 * claim, while the real bytes stay where they are.
 */
#include "support/exif_fixtures.hpp"

namespace orvel::testing {
namespace {

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;

class TiffWriter {
public:
    explicit TiffWriter(TiffByteOrder order) : big_endian_(order == TiffByteOrder::BigEndian) {}

    void u16(std::uint32_t value) { number(value, 2); }
    void u32(std::uint32_t value) { number(value, 4); }
    // A value of up to four bytes sits in the entry itself, at its front.
    void entry(std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag), u16(type), u32(1);
        // A rational needs eight bytes, so its entry holds an offset to them.
        if (type == kLong || type == kRational) {
            u32(value);
        } else {
            // The short comes first and padding follows. In big-endian order 6 becomes 00 06 00
            // 00; written as a long, its first two bytes would read as 0.
            u16(value), u16(0);
        }
    }
    Bytes& bytes() { return bytes_; }

private:
    void number(std::uint32_t value, int length) {
        for (int i = 0; i < length; ++i) {
            // For 0x0112 the shifts are 8 then 0 in big-endian order, giving 01 12, and 0 then 8
            // otherwise, giving 12 01.
            const int shift = big_endian_ ? 8 * (length - 1 - i) : 8 * i;
            bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    bool big_endian_;
    Bytes bytes_;
};

}  // namespace

Bytes exif_block(std::uint32_t orientation, const ExifBlockOptions& options) {
    constexpr std::uint32_t kIfd0 = 8;
    const std::uint16_t entries = options.with_orientation ? 5 : 4;
    // Header, count, entries and link come first: 8 + 2 + 60 + 4 = 74 with five entries, 62 with
    // four.
    const std::uint32_t resolution_value = kIfd0 + 2 + entries * 12u + 4;

    TiffWriter tiff(options.byte_order);
    const bool big = options.byte_order == TiffByteOrder::BigEndian;
    tiff.bytes() = big ? Bytes{'M', 'M', 0, 0x2a} : Bytes{'I', 'I', 0x2a, 0};
    tiff.u32(options.ifd0_offset);
    tiff.u16(options.declared_entries != 0 ? options.declared_entries : entries);
    tiff.entry(0x0100, kShort, 3);  // image width
    tiff.entry(0x0101, kShort, 2);  // image height
    if (options.with_orientation) tiff.entry(0x0112, options.orientation_type, orientation);
    tiff.entry(0x011a, kRational, resolution_value);  // x resolution, by offset
    tiff.entry(0x0128, kShort, 2);                    // resolution unit: inches
    tiff.u32(options.next_ifd);
    tiff.u32(72), tiff.u32(1);

    if (!options.app1_prefix) return tiff.bytes();
    Bytes block{'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), tiff.bytes().begin(), tiff.bytes().end());
    return block;
}

}  // namespace orvel::testing
