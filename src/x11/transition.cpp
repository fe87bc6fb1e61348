#include "x11/transition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::x11 {
namespace {

// The X requests' own rectangle for `area`, whose position and size X11
// holds in 16 bits; an area beyond them is refused rather than wrapped.
Result<xcb_rectangle_t> x_rectangle(const display::Rect& area) {
    using Position = std::numeric_limits<std::int16_t>;
    if (area.x < Position::min() || area.x > Position::max() || area.y < Position::min() || area.y > Position::max() ||
        area.width > std::numeric_limits<std::uint16_t>::max() ||
        area.height > std::numeric_limits<std::uint16_t>::max())
        return fail("The area {}x{} at {},{} lies beyond X11's coordinates", area.width, area.height, area.x, area.y);
    return xcb_rectangle_t{static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                           static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height)};
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

// The RENDER format of the root's depth with red, green and blue where the
// pixmaps keep them (no alpha: the pictures are opaque).
Result<xcb_render_pictformat_t> screen_format(const Connection& connection) {
    xcb_connection_t* link = connection.xcb();
    std::unique_ptr<xcb_render_query_pict_formats_reply_t, FreeReply> formats(
        xcb_render_query_pict_formats_reply(link, xcb_render_query_pict_formats(link), nullptr));
    if (!formats) return fail("The X server has no RENDER extension");
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& info = *it.data;
        if (info.type == XCB_RENDER_PICT_TYPE_DIRECT && info.depth == connection.root_depth() &&
            info.direct.red_mask == 0xff && info.direct.red_shift == 16 && info.direct.green_shift == 8 &&
            info.direct.blue_shift == 0)
            return info.id;
    }
    return fail("No RENDER format for the screen's depth {}", connection.root_depth());
}

xcb_render_picture_t make_picture(xcb_connection_t* link, xcb_drawable_t drawable, xcb_render_pictformat_t format) {
    const xcb_render_picture_t picture = xcb_generate_id(link);
    xcb_render_create_picture(link, picture, drawable, format, 0, nullptr);
    return picture;
}

}  // namespace

Result<TransitionRenderer> TransitionRenderer::create(const Connection& connection, std::optional<xcb_pixmap_t> from,
                                                      xcb_pixmap_t to, display::Rect area,
                                                      config::TransitionStyle style,
                                                      std::optional<DoubleBuffer> buffer) {
    auto rectangle = x_rectangle(area);
    if (!rectangle) return forward_error(rectangle);
    auto format = screen_format(connection);
    if (!format) return std::unexpected(std::move(format.error()));
    const auto [width, height] = connection.screen_dimensions();
    if (!buffer || buffer->width() != width || buffer->height() != height) {
        auto made = DoubleBuffer::create(connection);
        if (!made) return std::unexpected(std::move(made.error()));
        buffer = std::move(*made);
    }
    TransitionRenderer renderer(std::move(*buffer));
    xcb_connection_t* link = connection.xcb();
    renderer.to_ = OwnedPixmap(link, to);
    renderer.area_ = *rectangle;
    renderer.style_ = style;
    renderer.format_ = *format;
    renderer.to_picture_ = OwnedPicture(link, make_picture(link, to, *format));
    const xcb_gcontext_t clip_gc = xcb_generate_id(link);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(link, clip_gc, connection.root(), XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    renderer.clip_gc_ = OwnedGc(link, clip_gc);
    // Both buffers start as the picture on screen, so that whatever lies
    // outside the area is right from the first step on, and every wipe or
    // circle step after builds on what its buffer holds (exact copies: no
    // rounding to carry). The GC's foreground is still the default, 0:
    // what a foreign pixmap does not cover (or all of it, if it is gone)
    // stays black.
    const xcb_rectangle_t whole{0, 0, renderer.buffer_.width(), renderer.buffer_.height()};
    for (xcb_pixmap_t pixmap : {renderer.buffer_.front(), renderer.buffer_.back()}) {
        xcb_poly_fill_rectangle(link, pixmap, renderer.clip_gc_.get(), 1, &whole);
        if (from) xcb_copy_area(link, *from, pixmap, connection.gc(), 0, 0, 0, 0, whole.width, whole.height);
    }
    if (style.kind == config::TransitionKind::Fade) {
        if (auto kept = renderer.keep_old_picture(connection); !kept) return std::unexpected(std::move(kept.error()));
    }
    if (const int code = xcb_connection_has_error(link); code != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(code)));
    return renderer;
}

Status TransitionRenderer::keep_old_picture(const Connection& connection) {
    // The buffer's third pixmap: a transition publishes nothing but its
    // front, and kept with the buffer it costs the server no fresh pages
    // from one fade to the next.
    auto kept = buffer_.published(connection);
    if (!kept) return std::unexpected(std::move(kept.error()));
    old_copy_ = BorrowedPixmap(*kept);
    xcb_copy_area(connection.xcb(), buffer_.front(), old_copy_.get(), connection.gc(), area_.x, area_.y, area_.x,
                  area_.y, area_.width, area_.height);
    return {};
}

Status TransitionRenderer::show_step(const Connection& connection, double progress) {
    // Steps only go forwards: a buffer never has to be taken back.
    progress = std::clamp(progress, std::max(front_progress_, back_progress_), 1.0);
    std::vector<xcb_rectangle_t> damage;
    switch (style_.kind) {
        case config::TransitionKind::None: draw_wipe(connection, 1.0, damage); break;
        case config::TransitionKind::Fade: draw_fade(connection, progress, damage); break;
        case config::TransitionKind::Wipe: draw_wipe(connection, progress, damage); break;
        case config::TransitionKind::Grow: draw_grow(connection, progress, damage); break;
    }
    // The first step repaints the whole area: what the screen showed need
    // not be what the buffers started from (nothing known, or a foreign
    // pixmap of another size).
    if (!shown_) {
        damage.assign(1, area_);
        shown_ = true;
    }
    buffer_.swap();
    back_progress_ = std::exchange(front_progress_, progress);
    xcb_connection_t* link = connection.xcb();
    if (auto published = connection.publish_root_pixmap(buffer_.front()); !published) return published;
    for (const xcb_rectangle_t& changed : damage)
        xcb_clear_area(link, 0, connection.root(), changed.x, changed.y, changed.width, changed.height);
    if (xcb_flush(link) <= 0 || xcb_connection_has_error(link) != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(xcb_connection_has_error(link))));
    return {};
}

void TransitionRenderer::copy_new_picture(const Connection& connection, xcb_rectangle_t rectangle) {
    if (rectangle.width == 0 || rectangle.height == 0) return;
    xcb_copy_area(connection.xcb(), to_.get(), buffer_.back(), connection.gc(), rectangle.x, rectangle.y, rectangle.x,
                  rectangle.y, rectangle.width, rectangle.height);
}

void TransitionRenderer::draw_fade(const Connection& connection, double progress,
                                   std::vector<xcb_rectangle_t>& damage) {
    const xcb_rectangle_t whole = area_;
    if (progress != front_progress_) damage.push_back(whole);
    if (progress >= 1.0) return copy_new_picture(connection, whole);  // exactly the new picture
    if (progress == back_progress_) return;
    // Each step is blended afresh from the old picture: OVER with the new
    // one at alpha p gives old·(1 − p) + new·p rounded once per step.
    // Building on the step the back holds instead rounds every step's
    // share, and a share below half a level is lost each time: the colours
    // drift, and a channel close to its old value does not move at all.
    xcb_connection_t* link = connection.xcb();
    xcb_copy_area(link, old_copy_.get(), buffer_.back(), connection.gc(), area_.x, area_.y, area_.x, area_.y,
                  area_.width, area_.height);
    // The server keeps 8 bits of alpha (the top byte of the 16 given):
    // a whole level times 257 is that level exactly, not one below it.
    const auto level = static_cast<std::uint16_t>(std::lround(progress * 0xff) * 0x101);
    const xcb_render_picture_t mask = xcb_generate_id(link);
    xcb_render_create_solid_fill(link, mask, xcb_render_color_t{0, 0, 0, level});
    const xcb_render_picture_t target = make_picture(link, buffer_.back(), format_);
    xcb_render_composite(link, XCB_RENDER_PICT_OP_OVER, to_picture_.get(), mask, target, area_.x, area_.y, 0, 0,
                         area_.x, area_.y, area_.width, area_.height);
    xcb_render_free_picture(link, target);
    xcb_render_free_picture(link, mask);
}

namespace {

// The part of `area` a wipe in `direction` has covered at `progress`.
xcb_rectangle_t wiped(const xcb_rectangle_t& area, config::WipeDirection direction, double progress) {
    const auto covered = [&](std::uint16_t length) {
        return static_cast<std::uint16_t>(std::lround(progress * length));
    };
    xcb_rectangle_t part{area.x, area.y, area.width, area.height};
    switch (direction) {
        case config::WipeDirection::Left:
            part.width = covered(area.width);
            part.x = static_cast<std::int16_t>(area.x + area.width - part.width);
            break;
        case config::WipeDirection::Right: part.width = covered(area.width); break;
        case config::WipeDirection::Up:
            part.height = covered(area.height);
            part.y = static_cast<std::int16_t>(area.y + area.height - part.height);
            break;
        case config::WipeDirection::Down: part.height = covered(area.height); break;
    }
    return part;
}

// What `later` covers beyond `earlier`, both covered from the same edge.
xcb_rectangle_t wiped_between(const xcb_rectangle_t& earlier, const xcb_rectangle_t& later) {
    if (earlier.width == 0 || earlier.height == 0) return later;
    if (earlier.height == later.height) {
        const auto width = static_cast<std::uint16_t>(later.width - earlier.width);
        // From the right edge the new part lies left of the earlier one.
        const std::int16_t x = later.x < earlier.x ? later.x : static_cast<std::int16_t>(earlier.x + earlier.width);
        return {x, later.y, width, later.height};
    }
    const auto height = static_cast<std::uint16_t>(later.height - earlier.height);
    const std::int16_t y = later.y < earlier.y ? later.y : static_cast<std::int16_t>(earlier.y + earlier.height);
    return {later.x, y, later.width, height};
}

}  // namespace

void TransitionRenderer::draw_wipe(const Connection& connection, double progress,
                                   std::vector<xcb_rectangle_t>& damage) {
    // The new picture enters from the edge opposite the direction and
    // moves that way until it covers the area.
    const config::WipeDirection direction = style_.direction;
    const xcb_rectangle_t now = wiped(area_, direction, progress);
    copy_new_picture(connection, wiped_between(wiped(area_, direction, back_progress_), now));
    const xcb_rectangle_t shown = wiped_between(wiped(area_, direction, front_progress_), now);
    if (shown.width != 0 && shown.height != 0) damage.push_back(shown);
}

namespace {

// The pixels of one row inside a circle: [left, right).
struct RowSpan {
    int left = 0;
    int right = 0;
    bool empty() const { return right <= left; }
};

struct Circle {
    double cx = 0;
    double cy = 0;
    double radius = 0;

    RowSpan row(const xcb_rectangle_t& area, int y) const {
        const double dy = y + 0.5 - cy;
        if (std::abs(dy) > radius) return {};
        const double half = std::sqrt(radius * radius - dy * dy);
        return {std::max<int>(area.x, static_cast<int>(std::ceil(cx - half - 0.5))),
                std::min<int>(area.x + area.width, static_cast<int>(std::floor(cx + half - 0.5)) + 1)};
    }
};

// Adds the pixels of row `y` inside `outer` but not `inner` (which lies
// within it), left to right.
void add_ring_row(std::vector<xcb_rectangle_t>& rows, int y, RowSpan outer, RowSpan inner) {
    const auto add = [&](int left, int right) {
        if (right > left)
            rows.push_back(xcb_rectangle_t{static_cast<std::int16_t>(left), static_cast<std::int16_t>(y),
                                           static_cast<std::uint16_t>(right - left), 1});
    };
    if (outer.empty()) return;
    if (inner.empty()) return add(outer.left, outer.right);
    add(outer.left, inner.left);
    add(inner.right, outer.right);
}

}  // namespace

void TransitionRenderer::draw_grow(const Connection& connection, double progress,
                                   std::vector<xcb_rectangle_t>& damage) {
    const xcb_rectangle_t whole = area_;
    if (progress >= 1.0) {
        copy_new_picture(connection, whole);
        if (front_progress_ < 1.0) damage.push_back(whole);
        return;
    }
    // The circle's centre: the given point of the area, else its middle.
    // Its full radius reaches the farthest corner, so that it covers the
    // whole area at the end.
    const double cx = area_.x + (style_.origin ? style_.origin->x : area_.width / 2.0);
    const double cy = area_.y + (style_.origin ? style_.origin->y : area_.height / 2.0);
    double farthest = 0;
    for (const double corner_x : {double(area_.x), double(area_.x + area_.width)})
        for (const double corner_y : {double(area_.y), double(area_.y + area_.height)})
            farthest = std::max(farthest, std::hypot(corner_x - cx, corner_y - cy));
    const Circle now{cx, cy, progress * farthest};
    const Circle held{cx, cy, back_progress_ * farthest};
    const Circle shown{cx, cy, front_progress_ * farthest};
    // One clip rectangle per row of the ring the back pixmap lacks: exact
    // to the pixel, and a copy through the clip moves only those pixels.
    std::vector<xcb_rectangle_t> ring;
    for (int y = area_.y; y < area_.y + area_.height; ++y) {
        const RowSpan row = now.row(area_, y);
        add_ring_row(ring, y, row, held.row(area_, y));
        add_ring_row(damage, y, row, shown.row(area_, y));
    }
    if (ring.empty()) return;
    xcb_connection_t* link = connection.xcb();
    xcb_set_clip_rectangles(link, XCB_CLIP_ORDERING_YX_BANDED, clip_gc_.get(), 0, 0,
                            static_cast<std::uint32_t>(ring.size()), ring.data());
    xcb_copy_area(link, to_.get(), buffer_.back(), clip_gc_.get(), area_.x, area_.y, area_.x, area_.y, area_.width,
                  area_.height);
}

}  // namespace orvel::x11
