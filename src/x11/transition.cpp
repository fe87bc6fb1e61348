#include "x11/transition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace orvel::x11 {
namespace {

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

Result<TransitionRenderer> TransitionRenderer::create(const Connection& connection,
                                                      std::optional<xcb_pixmap_t> from, xcb_pixmap_t to,
                                                      ScreenArea area,
                                                      config::TransitionStyle style) {
    auto format = screen_format(connection);
    if (!format) return std::unexpected(std::move(format.error()));
    auto buffer = DoubleBuffer::create(connection);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    TransitionRenderer renderer(std::move(*buffer));
    xcb_connection_t* link = connection.xcb();
    renderer.link_ = link;
    renderer.to_ = to;
    renderer.area_ = area;
    renderer.style_ = style;
    renderer.format_ = *format;
    renderer.to_picture_ = make_picture(link, to, *format);
    renderer.clip_gc_ = xcb_generate_id(link);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(link, renderer.clip_gc_, connection.root(), XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    // The GC's foreground is still the default, 0: black. What a foreign
    // pixmap does not cover (or all of it, if it is gone) stays black.
    const xcb_rectangle_t whole{0, 0, renderer.buffer_.width(), renderer.buffer_.height()};
    for (xcb_pixmap_t pixmap : {renderer.buffer_.front(), renderer.buffer_.back()}) {
        xcb_poly_fill_rectangle(link, pixmap, renderer.clip_gc_, 1, &whole);
        // Both buffers start as the picture on screen, so that whatever
        // lies outside the area is right from the first step on.
        if (from)
            xcb_copy_area(link, *from, pixmap, connection.gc(), 0, 0, 0, 0, whole.width, whole.height);
    }
    // Each step starts again from the area as it was, so the caller's
    // `from` (a step of the transition this one interrupts, an animation's
    // frame) may change or go right away.
    renderer.from_ = xcb_generate_id(link);
    xcb_create_pixmap(link, connection.root_depth(), renderer.from_, connection.root(), area.width, area.height);
    xcb_copy_area(link, renderer.buffer_.front(), renderer.from_, connection.gc(), area.x, area.y, 0, 0, area.width,
                  area.height);
    if (const int code = xcb_connection_has_error(link); code != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(code)));
    return renderer;
}

TransitionRenderer::TransitionRenderer(TransitionRenderer&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      link_(std::exchange(other.link_, nullptr)),
      from_(std::exchange(other.from_, XCB_NONE)),
      to_(other.to_),
      area_(other.area_),
      style_(other.style_),
      format_(other.format_),
      to_picture_(std::exchange(other.to_picture_, XCB_NONE)),
      clip_gc_(std::exchange(other.clip_gc_, XCB_NONE)),
      owns_to_(std::exchange(other.owns_to_, false)) {}

TransitionRenderer& TransitionRenderer::operator=(TransitionRenderer&& other) noexcept {
    if (this != &other) {
        release();
        buffer_ = std::move(other.buffer_);
        link_ = std::exchange(other.link_, nullptr);
        from_ = std::exchange(other.from_, XCB_NONE);
        to_ = other.to_;
        area_ = other.area_;
        style_ = other.style_;
        format_ = other.format_;
        to_picture_ = std::exchange(other.to_picture_, XCB_NONE);
        clip_gc_ = std::exchange(other.clip_gc_, XCB_NONE);
        owns_to_ = std::exchange(other.owns_to_, false);
    }
    return *this;
}

TransitionRenderer::~TransitionRenderer() { release(); }

void TransitionRenderer::release() {
    if (link_ == nullptr) return;
    if (to_picture_ != XCB_NONE) xcb_render_free_picture(link_, to_picture_);
    if (clip_gc_ != XCB_NONE) xcb_free_gc(link_, clip_gc_);
    if (from_ != XCB_NONE) xcb_free_pixmap(link_, from_);
    if (owns_to_ && to_ != XCB_NONE) xcb_free_pixmap(link_, to_);
    xcb_flush(link_);
    to_picture_ = XCB_NONE;
    clip_gc_ = XCB_NONE;
    from_ = XCB_NONE;
    link_ = nullptr;
    buffer_.release();
}

Status TransitionRenderer::show_step(const Connection& connection, double progress) {
    progress = std::clamp(progress, 0.0, 1.0);
    xcb_connection_t* link = connection.xcb();
    // The step starts from the picture on screen within the area.
    xcb_copy_area(link, from_, buffer_.back(), connection.gc(), 0, 0, area_.x, area_.y, area_.width, area_.height);
    switch (style_.kind) {
        case config::TransitionKind::None: draw_wipe(connection, 1.0); break;
        case config::TransitionKind::Fade: draw_fade(connection, progress); break;
        case config::TransitionKind::Wipe: draw_wipe(connection, progress); break;
        case config::TransitionKind::Grow: draw_grow(connection, progress); break;
    }
    buffer_.swap();
    const xcb_pixmap_t front = buffer_.front();
    if (auto published = connection.publish_root_pixmap(front); !published) return published;
    xcb_clear_area(link, 0, connection.root(), area_.x, area_.y, area_.width, area_.height);
    if (xcb_flush(link) <= 0 || xcb_connection_has_error(link) != 0)
        return std::unexpected(X11Error::protocol(connection_error_text(xcb_connection_has_error(link))));
    return {};
}

void TransitionRenderer::draw_fade(const Connection& connection, double progress) {
    xcb_connection_t* link = connection.xcb();
    // OVER with a solid mask of the progress as alpha: at 1 the new picture
    // replaces the old exactly, as it is opaque.
    const auto alpha = static_cast<std::uint16_t>(std::lround(progress * 0xffff));
    const xcb_render_picture_t mask = xcb_generate_id(link);
    xcb_render_create_solid_fill(link, mask, xcb_render_color_t{0, 0, 0, alpha});
    const xcb_render_picture_t target = make_picture(link, buffer_.back(), format_);
    xcb_render_composite(link, XCB_RENDER_PICT_OP_OVER, to_picture_, mask, target, area_.x, area_.y, 0, 0, area_.x,
                         area_.y, area_.width, area_.height);
    xcb_render_free_picture(link, target);
    xcb_render_free_picture(link, mask);
}

void TransitionRenderer::draw_wipe(const Connection& connection, double progress) {
    // The new picture enters from the edge opposite the direction and
    // moves that way until it covers the area.
    const auto covered = [&](std::uint16_t length) {
        return static_cast<std::uint16_t>(std::lround(progress * length));
    };
    std::int16_t x = area_.x;
    std::int16_t y = area_.y;
    std::uint16_t width = area_.width;
    std::uint16_t height = area_.height;
    switch (style_.direction) {
        case config::WipeDirection::Left:
            width = covered(area_.width);
            x = static_cast<std::int16_t>(area_.x + area_.width - width);
            break;
        case config::WipeDirection::Right: width = covered(area_.width); break;
        case config::WipeDirection::Up:
            height = covered(area_.height);
            y = static_cast<std::int16_t>(area_.y + area_.height - height);
            break;
        case config::WipeDirection::Down: height = covered(area_.height); break;
    }
    if (width == 0 || height == 0) return;
    xcb_copy_area(connection.xcb(), to_, buffer_.back(), connection.gc(), x, y, x, y, width, height);
}

void TransitionRenderer::draw_grow(const Connection& connection, double progress) {
    xcb_connection_t* link = connection.xcb();
    // The circle's centre: the given point of the area, else its middle.
    const double cx = area_.x + (style_.origin ? style_.origin->x : area_.width / 2.0);
    const double cy = area_.y + (style_.origin ? style_.origin->y : area_.height / 2.0);
    // Its full radius reaches the farthest corner, so that the last step
    // covers the whole area.
    double farthest = 0;
    for (const double corner_x : {double(area_.x), double(area_.x + area_.width)})
        for (const double corner_y : {double(area_.y), double(area_.y + area_.height)})
            farthest = std::max(farthest, std::hypot(corner_x - cx, corner_y - cy));
    const double radius = progress * farthest;
    if (progress >= 1.0) {
        xcb_copy_area(link, to_, buffer_.back(), connection.gc(), area_.x, area_.y, area_.x, area_.y, area_.width,
                      area_.height);
        return;
    }
    // One clip rectangle per row of the area inside the circle: exact to the
    // pixel, and a copy through the clip moves only those pixels.
    std::vector<xcb_rectangle_t> rows;
    for (int y = area_.y; y < area_.y + area_.height; ++y) {
        const double dy = y + 0.5 - cy;
        if (std::abs(dy) > radius) continue;
        const double half = std::sqrt(radius * radius - dy * dy);
        const int left = std::max<int>(area_.x, static_cast<int>(std::ceil(cx - half - 0.5)));
        const int right = std::min<int>(area_.x + area_.width, static_cast<int>(std::floor(cx + half - 0.5)) + 1);
        if (right <= left) continue;
        rows.push_back(xcb_rectangle_t{static_cast<std::int16_t>(left), static_cast<std::int16_t>(y),
                                       static_cast<std::uint16_t>(right - left), 1});
    }
    if (rows.empty()) return;
    xcb_set_clip_rectangles(link, XCB_CLIP_ORDERING_YX_BANDED, clip_gc_, 0, 0, static_cast<std::uint32_t>(rows.size()),
                            rows.data());
    xcb_copy_area(link, to_, buffer_.back(), clip_gc_, area_.x, area_.y, area_.x, area_.y, area_.width, area_.height);
}

}  // namespace orvel::x11
