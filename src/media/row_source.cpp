#include "media/row_source.hpp"

#include <vector>

namespace orvel::media {

Status RowSource::skip_rows(std::uint32_t count) {
    std::vector<std::uint8_t> scratch(std::size_t{width()} * RgbaImage::kBytesPerPixel);
    for (std::uint32_t i = 0; i < count; ++i)
        if (auto status = read_row(scratch.data()); !status) return status;
    return {};
}

}  // namespace orvel::media
