/*
 * Builds one canvas for the whole screen out of a picture per monitor, and leaves the canvas, or
 * the error that stopped it, in the CompositeLoad it was given. composite_picture first sorts a
 * source into a URL or a local path. run_composite_load then decodes each entry to its monitor's
 * size, falls back to the shared picture or to black, and hands the pieces to media::Composer.
 * Downloads are collected in the same object, so later monitors reuse them. Only the required
 * monitor or a required fallback can fail the load; another monitor's own picture leaves a
 * warning.
 */
#include "daemon/composite_load.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "media/compose.hpp"
#include "media/loader.hpp"
#include "sources/colour.hpp"
#include "util/paths.hpp"

namespace orvel::daemon {
namespace {

// The picture decoded straight to the monitor's size, so that the whole
// source is never held and a cancelled load stops between rows.
Result<media::RgbaImage> load_for(const CompositeLoad::Picture& picture, const display::Output& monitor,
                                  config::ScaleMode mode, CompositeLoad& composite,
                                  const WorkerPool::Cancelled& cancelled) {
    // Colours are settled first, since they have neither a file nor bytes to fetch.
    if (sources::names_colour(picture.source))
        return sources::colour_picture(picture.source, monitor.width, monitor.height);
    if (!picture.is_url)
        return media::ImageLoader::load_file_scaled(picture.file, monitor.width, monitor.height, mode, &cancelled,
                                                    composite.upright);
    // A URL shown on several monitors is downloaded once.
    const auto earlier =
        std::ranges::find(composite.downloads, picture.source, &std::pair<std::string, StillLoad::Download>::first);
    // bytes is only a view, so the storage handed to fetch_url is declared out here to live until
    // the picture is decoded.
    std::vector<std::uint8_t> held;
    std::optional<StillLoad::Download> download;
    Result<std::span<const std::uint8_t>> bytes = std::span<const std::uint8_t>();
    if (earlier != composite.downloads.end())
        bytes = std::span<const std::uint8_t>(earlier->second.bytes);
    else
        bytes = fetch_url(picture.source, picture.cached_file, held, download, cancelled);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto image = media::ImageLoader::load_bytes_scaled(*bytes, media::FormatHint::None, monitor.width, monitor.height,
                                                       mode, &cancelled, composite.upright);
    // Stored after decoding, because bytes may view this download, but before the decoding error
    // is returned, so that the next monitor with the same URL does not fetch it again.
    if (download) composite.downloads.emplace_back(picture.source, std::move(*download));
    if (!image) return forward_error(image, "Failed to decode image");
    return image;
}

media::RgbaImage opaque_black(std::uint32_t width, std::uint32_t height) {
    // Widened to size_t before multiplying, so that a large size does not wrap at 32 bits; 1920 by
    // 1080 needs 8294400 bytes.
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    // Alpha is the fourth byte of each pixel, at 3, 7, 11 and so on; left at zero the black would
    // be transparent.
    for (std::size_t alpha = 3; alpha < image.pixels.size(); alpha += 4) image.pixels[alpha] = 255;
    return image;
}

}  // namespace

CompositeLoad::Picture composite_picture(const std::string& source, std::optional<std::filesystem::path> cached_file) {
    CompositeLoad::Picture picture;
    picture.source = source;
    picture.is_url = is_http_url(source);
    if (picture.is_url)
        picture.cached_file = std::move(cached_file);
    else
        picture.file = util::expand_tilde(source);
    return picture;
}

namespace {

// The fallback as each monitor without a picture of its own shows it,
// decoded once per monitor size: clones and outputs of one model share it.
class FallbackCopies {
public:
    // Keeps references only, so the composite and the cancel flag must outlive this object.
    FallbackCopies(CompositeLoad& composite, const WorkerPool::Cancelled& cancelled)
        : composite_(composite), cancelled_(cancelled) {}

    // Needs composite_.fallback to be set. Two monitors of 1920 by 1080 and one of 2560 by 1440
    // cost two decodes. A failure is not kept, so the next monitor of that size tries again.
    Result<media::RgbaImage> for_monitor(const display::Output& monitor) {
        const auto size = std::pair{monitor.width, monitor.height};
        const auto kept = std::ranges::find(copies_, size, &Copy::size);
        if (kept != copies_.end()) return kept->image;
        auto loaded = load_for(*composite_.fallback, monitor, composite_.fallback_mode, composite_, cancelled_);
        if (!loaded) return loaded;
        copies_.push_back(Copy{size, *loaded});
        return loaded;
    }

private:
    struct Copy {
        std::pair<std::uint32_t, std::uint32_t> size;
        media::RgbaImage image;
    };
    CompositeLoad& composite_;
    const WorkerPool::Cancelled& cancelled_;
    std::vector<Copy> copies_;
};

// A size given with the load is used only when both sides are above zero; otherwise the canvas is
// sized from the monitors.
media::Composer compositor_for(const CompositeLoad& composite, std::span<const display::Output> monitors) {
    if (composite.width > 0 && composite.height > 0) return media::Composer(composite.width, composite.height);
    return media::Composer::for_outputs(monitors);
}

}  // namespace

void run_composite_load(CompositeLoad& composite, const WorkerPool::Cancelled& cancelled) {
    std::vector<media::OutputPicture> wallpapers;
    std::vector<display::Output> monitors;
    for (const CompositeLoad::Entry& entry : composite.entries) monitors.push_back(entry.monitor);
    const media::Composer compositor = compositor_for(composite, monitors);
    // Spanned, the whole screen's picture lies under every monitor's own.
    if (composite.fallback && composite.fallback_span) {
        // The canvas treated as one output at the origin, so that load_for scales the picture to
        // the whole of it.
        const display::Output screen{"", 0, 0, compositor.width(), compositor.height(), false};
        auto loaded = load_for(*composite.fallback, screen, composite.fallback_mode, composite, cancelled);
        if (!loaded && composite.fallback_required) {
            composite.canvas = std::unexpected(std::move(loaded.error()));
            return;
        }
        if (loaded) wallpapers.push_back(media::OutputPicture{screen, std::move(*loaded)});
    }
    FallbackCopies copies(composite, cancelled);
    for (const CompositeLoad::Entry& entry : composite.entries) {
        if (cancelled) return;
        const display::Output& monitor = entry.monitor;
        std::optional<media::RgbaImage> image;
        if (entry.picture) {
            auto loaded = load_for(*entry.picture, monitor, entry.mode, composite, cancelled);
            if (!loaded && monitor.name == composite.required) {
                composite.canvas = std::unexpected(std::move(loaded.error()));
                return;
            }
            if (loaded)
                image = std::move(*loaded);
            else
                composite.warnings.push_back(
                    fmt::format("Failed to load wallpaper for {}: {}", monitor.name, loaded.error().message()));
        }
        // Nothing is added for this monitor, which leaves the spanned picture visible there.
        if (!image && composite.fallback && composite.fallback_span) continue;
        if (!image && composite.fallback) {
            auto loaded = copies.for_monitor(monitor);
            if (!loaded && composite.fallback_required) {
                composite.canvas = std::unexpected(std::move(loaded.error()));
                return;
            }
            if (loaded) image = std::move(*loaded);
        }
        // The last resort, so that a monitor with nothing to show still has its area filled.
        if (!image) image = opaque_black(monitor.width, monitor.height);
        wallpapers.push_back(media::OutputPicture{monitor, std::move(*image)});
    }
    // Checked once more because the flag may have been raised during the last decode; composing
    // the canvas would then be wasted work.
    if (cancelled) return;
    composite.canvas = compositor.composite(wallpapers);
}

}  // namespace orvel::daemon
