#include "daemon/composite_load.hpp"

#include <fmt/format.h>

#include "media/loader.hpp"
#include "media/scaler.hpp"
#include "util/paths.hpp"
#include "x11/compositor.hpp"

namespace orvel::daemon {
namespace {

Result<media::RgbaImage> load(const CompositeLoad::Picture& picture, CompositeLoad& load,
                              const Loader::Cancelled& cancelled) {
    if (!picture.is_url) return media::ImageLoader::load_file(picture.file);
    std::vector<std::uint8_t> held;
    std::optional<StillLoad::Download> download;
    auto bytes = fetch_url(picture.source, picture.cached_file, held, download, cancelled);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto image = media::ImageLoader::load_bytes(*bytes, media::FormatHint::None);
    if (download) load.downloads.emplace_back(picture.source, std::move(*download));
    if (!image) return forward_error(image, "Failed to decode image");
    return image;
}

media::RgbaImage opaque_black(std::uint32_t width, std::uint32_t height) {
    media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
    for (std::size_t alpha = 3; alpha < image.pixels.size(); alpha += 4) image.pixels[alpha] = 255;
    return image;
}

}  // namespace

CompositeLoad::Picture composite_picture(const std::string& source,
                                         std::optional<std::filesystem::path> cached_file) {
    CompositeLoad::Picture picture;
    picture.source = source;
    picture.is_url = is_http_url(source);
    if (picture.is_url) picture.cached_file = std::move(cached_file);
    else picture.file = util::expand_tilde(source);
    return picture;
}

void run_composite_load(CompositeLoad& composite, const Loader::Cancelled& cancelled) {
    std::optional<media::RgbaImage> fallback;
    if (composite.fallback) {
        if (auto loaded = load(*composite.fallback, composite, cancelled)) fallback = std::move(*loaded);
    }
    std::vector<x11::MonitorWallpaper> wallpapers;
    std::vector<x11::Monitor> monitors;
    for (const CompositeLoad::Entry& entry : composite.entries) {
        if (cancelled) return;
        std::optional<media::RgbaImage> image;
        if (entry.picture) {
            auto loaded = load(*entry.picture, composite, cancelled);
            if (!loaded && entry.monitor.name == composite.required) {
                composite.canvas = std::unexpected(std::move(loaded.error()));
                return;
            }
            if (loaded) image = std::move(*loaded);
            else composite.warnings.push_back(fmt::format("Failed to load wallpaper for {}: {}", entry.monitor.name,
                                                          loaded.error().message()));
        }
        const media::RgbaImage* shown = image ? &*image : fallback ? &*fallback : nullptr;
        media::RgbaImage black;
        if (shown == nullptr) {
            black = opaque_black(entry.monitor.width, entry.monitor.height);
            shown = &black;
        }
        wallpapers.push_back(x11::MonitorWallpaper{
            entry.monitor, media::scale_image(*shown, entry.monitor.width, entry.monitor.height, entry.mode)});
        monitors.push_back(entry.monitor);
    }
    composite.canvas = x11::Compositor::for_monitors(monitors).composite(wallpapers);
}

}  // namespace orvel::daemon
