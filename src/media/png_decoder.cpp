/*
 * Chooses between the two PNG readers. The scan takes bytes off the stream either way, so libpng
 * gets them replayed ahead of the rest, while the fast reader carries on where the scan stopped.
 */
#include "media/png_decoder.hpp"

#include <utility>
#include <vector>

#include "media/decode_limits.hpp"
#include "media/plain_png_decoder.hpp"

namespace orvel::media {

Result<std::unique_ptr<RowSource>> open_png(ByteStream& stream, bool background) {
    std::vector<std::uint8_t> consumed;
    auto header = scan_plain_png(stream, consumed);
    if (!header) return std::unexpected(std::move(header.error()));
    // An empty optional is no error, just a file for libpng.
    if (!*header) return open_with_libpng(std::make_unique<ReplayStream>(std::move(consumed), stream), background);
    // Rows come out at the declared size: bounded before any is allocated.
    if (auto status = check_streamed_size((*header)->width, (*header)->height); !status)
        return std::unexpected(status.error());
    return open_plain_png(**header, stream, background);
}

}  // namespace orvel::media
