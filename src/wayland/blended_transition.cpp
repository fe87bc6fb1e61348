#include "wayland/blended_transition.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvel::wayland {

display::Rect wiped(display::Rect area, config::WipeDirection direction, double progress) {
    const auto covered = [&](std::uint32_t length) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(progress, 0.0, 1.0) * length));
    };
    display::Rect part = area;
    switch (direction) {
        case config::WipeDirection::Left:
            part.width = covered(area.width);
            part.x = area.x + static_cast<std::int32_t>(area.width - part.width);
            break;
        case config::WipeDirection::Right: part.width = covered(area.width); break;
        case config::WipeDirection::Up:
            part.height = covered(area.height);
            part.y = area.y + static_cast<std::int32_t>(area.height - part.height);
            break;
        case config::WipeDirection::Down: part.height = covered(area.height); break;
    }
    return part;
}

BlendedTransition::BlendedTransition(Canvas from, Canvas to, display::Rect area, config::TransitionStyle style)
    : to_(std::move(to)), area_(clip_to(area, to_.size)), style_(style) {
    if (style_.kind == config::TransitionKind::Fade) from_ = from.copy();
    shown_ = std::move(from);
}

display::Rect BlendedTransition::step(double progress) {
    progress = std::clamp(progress, progress_, 1.0);
    display::Rect changed;
    switch (style_.kind) {
        case config::TransitionKind::None: changed = wipe(1.0); break;
        case config::TransitionKind::Fade: changed = fade(progress); break;
        case config::TransitionKind::Wipe: changed = wipe(progress); break;
        case config::TransitionKind::Grow: changed = grow(progress); break;
    }
    progress_ = progress;
    // What the screen showed need not be what the steps started from (the
    // outputs changed size meanwhile): the first step shows the whole area.
    if (!stepped_) {
        stepped_ = true;
        return area_;
    }
    return changed;
}

display::Rect BlendedTransition::fade(double progress) {
    if (progress == progress_ && stepped_) return {};
    if (progress >= 1.0) {
        copy_area(to_.view(), shown_, area_);
        return area_;
    }
    const auto level = static_cast<std::uint8_t>(std::lround(progress * 255));
    mix_area(from_.view(), to_.view(), shown_, area_, level);
    return area_;
}

display::Rect BlendedTransition::wipe(double progress) {
    // Every step so far uncovered a part of the one it uncovers now, from
    // the same edge: only the difference is copied. The bounding rectangle
    // of the two is exactly that difference plus the part shown already,
    // which the copy leaves as it is.
    const display::Rect before = wiped(area_, style_.direction, progress_);
    const display::Rect now = wiped(area_, style_.direction, progress);
    if (now == before && stepped_) return {};
    display::Rect fresh = now;
    if (!is_empty(before)) {
        if (before.height == now.height) {
            fresh.width = now.width - before.width;
            fresh.x = now.x < before.x ? now.x : before.x + static_cast<std::int32_t>(before.width);
        } else {
            fresh.height = now.height - before.height;
            fresh.y = now.y < before.y ? now.y : before.y + static_cast<std::int32_t>(before.height);
        }
    }
    copy_area(to_.view(), shown_, fresh);
    return fresh;
}

namespace {

// The pixels [left, right) of one row inside a circle.
struct RowSpan {
    std::int64_t left = 0;
    std::int64_t right = 0;
    bool empty() const { return right <= left; }
};

struct Circle {
    double cx = 0;
    double cy = 0;
    double radius = 0;

    RowSpan row(const display::Rect& area, std::int64_t y) const {
        const double dy = static_cast<double>(y) + 0.5 - cy;
        if (radius <= 0 || std::abs(dy) > radius) return {};
        const double half = std::sqrt(radius * radius - dy * dy);
        return {std::max<std::int64_t>(area.x, static_cast<std::int64_t>(std::ceil(cx - half - 0.5))),
                std::min<std::int64_t>(std::int64_t{area.x} + area.width,
                                       static_cast<std::int64_t>(std::floor(cx + half - 0.5)) + 1)};
    }
};

}  // namespace

display::Rect BlendedTransition::grow(double progress) {
    if (progress >= 1.0) {
        copy_area(to_.view(), shown_, area_);
        return progress_ < 1.0 || !stepped_ ? area_ : display::Rect{};
    }
    // The circle's centre: the given point of the area, else its middle.
    // Its full radius reaches the farthest corner, so that it covers the
    // whole area at the end.
    const double cx = area_.x + (style_.origin ? style_.origin->x : area_.width / 2.0);
    const double cy = area_.y + (style_.origin ? style_.origin->y : area_.height / 2.0);
    double farthest = 0;
    for (const double corner_x : {double(area_.x), double(area_.x) + area_.width})
        for (const double corner_y : {double(area_.y), double(area_.y) + area_.height})
            farthest = std::max(farthest, std::hypot(corner_x - cx, corner_y - cy));
    const Circle now{cx, cy, progress * farthest};
    const Circle before{cx, cy, progress_ * farthest};
    display::Rect changed;
    // Each row copies the ring between the two circles: the pixels of the
    // new circle the old one lacked (at most two runs a row).
    const auto copy_run = [&](std::int64_t y, std::int64_t left, std::int64_t right) {
        if (right <= left) return;
        const display::Rect run{static_cast<std::int32_t>(left), static_cast<std::int32_t>(y),
                                static_cast<std::uint32_t>(right - left), 1};
        copy_area(to_.view(), shown_, run);
        changed = bounding_rect(changed, run);
    };
    for (std::int64_t y = area_.y; y < std::int64_t{area_.y} + area_.height; ++y) {
        const RowSpan outer = now.row(area_, y);
        if (outer.empty()) continue;
        const RowSpan inner = before.row(area_, y);
        if (inner.empty()) {
            copy_run(y, outer.left, outer.right);
            continue;
        }
        copy_run(y, outer.left, inner.left);
        copy_run(y, inner.right, outer.right);
    }
    return changed;
}

}  // namespace orvel::wayland
