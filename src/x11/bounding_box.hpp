#pragma once

#include <optional>
#include <utility>

#include "media/frame_store.hpp"

namespace orvel::x11 {

// The smallest rectangle around everything added since it was last taken.
class BoundingBox {
public:
    void add(const media::TileGrid::Rect& rect);
    std::optional<media::TileGrid::Rect> take() { return std::exchange(box_, std::nullopt); }

private:
    std::optional<media::TileGrid::Rect> box_;
};

}  // namespace orvel::x11
