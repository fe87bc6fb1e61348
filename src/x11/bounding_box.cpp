/*
 * Grows one stored rectangle until it covers each non-empty rectangle added since the last take.
 */
#include "x11/bounding_box.hpp"

#include <algorithm>
#include <cstdint>

namespace orvel::x11 {

void BoundingBox::add(const media::TileGrid::Rect& rect) {
    if (rect.width == 0 || rect.height == 0) return;
    if (!box_) {
        box_ = rect;
        return;
    }
    // Both far edges are fixed before x and y move, since the old width counts from the old x: x
    // 10 width 20 joined with x 5 width 10 gives right 30, then x 5, width 25.
    const std::uint32_t right = std::max(box_->x + box_->width, rect.x + rect.width);
    const std::uint32_t bottom = std::max(box_->y + box_->height, rect.y + rect.height);
    box_->x = std::min(box_->x, rect.x);
    box_->y = std::min(box_->y, rect.y);
    box_->width = static_cast<std::uint16_t>(right - box_->x);
    box_->height = static_cast<std::uint16_t>(bottom - box_->y);
}

}  // namespace orvel::x11
