// Writes the seed corpus of every fuzz target: small valid inputs made with
// the same encoders the test suite uses, so the fuzzers start from files that
// reach deep into each decoder instead of failing at the signature.
//
//   make_corpus <directory>    writes <directory>/<target>/<seed> files

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/disk.hpp"
#include "ipc/protocol.hpp"
#include "state/playlist.hpp"
#include "state/screen_record.hpp"
#include "support/animation_fixtures.hpp"
#include "support/exif_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::testing;

// Files each seed as root/target/name and remembers whether a write went wrong. A write fault does
// not stop the run: later seeds are still written, and main asks failed() once at the end. A
// directory that cannot be created throws instead, out of the writer and into main's handler.
class CorpusWriter {
public:
    explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

    // Seeds of the same target and name replace one another, so callers must keep names distinct
    // within a target. Files left in the directory under other names stay there.
    void add(const std::string& target, const std::string& name, std::string_view content) {
        fs::create_directories(root_ / target);
        std::ofstream file(root_ / target / name, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A file that did not open leaves the stream in its failed state, where write does
        // nothing, so this one check covers the open as well. The flag is never cleared.
        if (!file) failed_ = true;
    }
    // The explicit length matters: encoded pictures contain zero bytes, at which a view built from
    // the pointer alone would end.
    void add(const std::string& target, const std::string& name, const Bytes& content) {
        add(target, name, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    }
    bool failed() const { return failed_; }

private:
    fs::path root_;
    bool failed_ = false;
};

// Small enough that a mutation is cheap to decode, big enough for several
// rows, odd sizes and the scaled path's cropping.
constexpr std::uint32_t kWidth = 13;
// 13 x 7 is no multiple of JPEG's 8 x 8 block: the width takes one full block and 5 columns of a
// second, the height 7 rows of one, so padding at both edges comes into play.
constexpr std::uint32_t kHeight = 7;

// Two source pictures serve the encoders: `photo` carries alpha and goes to the formats that can
// store it, `opaque` to those without an alpha channel, such as JPEG and RGB PNG.
void write_still_images(CorpusWriter& out) {
    const auto photo = photo_like_image(kWidth, kHeight, 3, true);
    const auto opaque = photo_like_image(kWidth, kHeight, 4, false);
    out.add("png", "rgba", encode_png(photo));
    out.add("png", "rgba16_interlaced", encode_png(photo, {PngColour::Rgba, 16, true}));
    out.add("png", "grey_trns", encode_png(opaque, {PngColour::Grey, 8, false, true}));
    out.add("png", "grey_alpha", encode_png(photo, {PngColour::GreyAlpha}));
    out.add("png", "rgb", encode_png(opaque, {PngColour::Rgb}));
    // A PNG palette holds only RGB, so the alpha of 128 has to travel in a separate transparency
    // chunk. The interlaced palette seed further down uses alpha 255 and so has no translucency to
    // carry.
    out.add("png", "palette", encode_png(solid_image(kWidth, kHeight, {10, 200, 30, 128}), {PngColour::Palette}));
    out.add("jpeg", "ycbcr420", encode_jpeg(opaque, 80));
    out.add("jpeg", "rgb", encode_jpeg(opaque, 90, JpegColour::Rgb));
    out.add("jpeg", "grey_progressive", encode_jpeg(opaque, 75, JpegColour::Grey, true));
    out.add("jpeg", "adobe_cmyk", encode_jpeg(opaque, 85, JpegColour::AdobeCmyk));
    // 160 x 96 is 20 x 12 whole blocks, which leaves room to decode at a reduced size. Its RGBA
    // takes 61440 bytes, just under the 65536 that the fuzz targets' decode limits allow; a larger
    // seed could be refused before its pixels are reached.
    out.add("jpeg", "large_for_dct_scaling", encode_jpeg(photo_like_image(160, 96), 50));
    out.add("png", "rgb16", encode_png(opaque, {PngColour::Rgb, 16}));
    out.add("png", "palette_adam7",
            encode_png(solid_image(kWidth, kHeight, {10, 200, 30, 255}), {PngColour::Palette, 8, true}));
    out.add("jpeg", "ycbcr420_progressive", encode_jpeg(opaque, 80, JpegColour::YCbCr420, true));
    out.add("jpeg", "cmyk_progressive", encode_jpeg(opaque, 70, JpegColour::AdobeCmyk, true));
    // Inside a JPEG the EXIF block needs the APP1 prefix; the WebP seed below embeds the bare
    // block. Orientation 6 is a quarter turn, so 13 x 7 becomes 7 x 13, while the WebP seed's 3 is
    // a half turn that keeps the size.
    out.add("jpeg", "exif_app1", encode_jpeg_with_app1(opaque, exif_block(6, {.app1_prefix = true}), 80));
    out.add("webp", "lossless", encode_webp(photo, true));
    out.add("webp", "lossy", encode_webp(opaque, false));
    out.add("webp", "lossy_alpha", encode_webp(photo, false));
    out.add("webp", "lossless_exif", encode_webp_with_exif(photo, exif_block(3), true));

    const std::vector<std::array<std::uint8_t, 3>> palette{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    GifFrame frame{1, 1, 9, 5, {}, false, 2};
    // The frame is 9 x 5 and needs exactly 45 indices. They cycle through the four palette
    // entries, and since 9 is not a multiple of 4 each row starts one entry further on (0, 1, 2,
    // 3, 0), so misplaced rows show.
    for (std::size_t i = 0; i < 45; ++i) frame.indices.push_back(static_cast<std::uint8_t>(i % 4));
    out.add("gif", "offset_transparent", encode_gif(kWidth, kHeight, palette, {frame}));
    // Five rows are enough for all four GIF interlace passes to have one: the rows are stored in
    // the order 0, 4, 2, 1, 3.
    frame.interlaced = true;
    out.add("gif", "interlaced", encode_gif(kWidth, kHeight, palette, {frame}));
}

// Files that bend their formats the way files in the wild do, for both
// targets that read each format.
void write_quirks(CorpusWriter& out) {
    const Palette palette{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    auto local = solid_gif_frame(0, 0, kWidth, kHeight, 1, 10, 1);
    local.local_palette = Palette{{9, 9, 9}, {90, 90, 90}};
    // With the global table gone, the first frame still has its local palette, but the second
    // paints index 2 with no table to look it up in.
    const Bytes no_table = without_global_colour_table(
        encode_animated_gif(kWidth, kHeight, palette, {local, solid_gif_frame(2, 1, 5, 4, 2, 5, 2)}));
    Bytes spliced = encode_animated_gif(kWidth, kHeight, palette, {solid_gif_frame(0, 0, kWidth, kHeight, 1)});
    spliced.pop_back();  // the trailer, where a second file begins
    // A complete GIF with a signature and a 4 x 4 screen of its own. After the splice its header
    // stands where a decoder expects the next block or the trailer.
    const Bytes second = encode_animated_gif(4, 4, palette, {solid_gif_frame(0, 0, 4, 4, 3)});
    spliced.insert(spliced.end(), second.begin(), second.end());
    // A second frame far wider than the screen, only its corner on it.
    const Bytes past_screen = encode_animated_gif(
        kWidth, kHeight, palette, {solid_gif_frame(0, 0, kWidth, kHeight, 1), solid_gif_frame(6, 3, 65535, 40, 2)});
    for (const char* target : {"gif", "gif_anim"}) {
        out.add(target, "no_colour_table", no_table);
        out.add(target, "second_header_spliced", spliced);
        out.add(target, "frame_reaching_past_the_screen", past_screen);
    }
    // Every disposal, each frame with a palette of its own, for the still
    // decoder too.
    std::vector<AnimatedGifFrame> disposals;
    for (int disposal = 0; disposal <= 3; ++disposal) {
        auto frame = solid_gif_frame(static_cast<std::uint16_t>(disposal), 1, 6, 4, 1, 5, disposal);
        // The first entry's red is 0, 60, 120 and 180, so no two local tables are equal. The
        // frames themselves paint index 1, which is blue in each of them.
        frame.local_palette = Palette{{static_cast<std::uint8_t>(60 * disposal), 0, 0}, {0, 0, 255}};
        disposals.push_back(frame);
    }
    const Bytes every_disposal = encode_animated_gif(kWidth, kHeight, palette, disposals);
    out.add("gif", "every_disposal_local_palettes", every_disposal);
    out.add("gif_anim", "every_disposal_local_palettes", every_disposal);
    // The default image is not a frame of the animation, and its colour differs from the frame's,
    // so the two cannot be mistaken for one another in a decoded result.
    const Bytes hidden_default = encode_apng(8, 8, {{solid_image(8, 8, {1, 2, 3, 255}), 0, 0, 5, 0, 0, 0}},
                                             solid_image(8, 8, {200, 100, 50, 255}));
    out.add("png", "apng_hidden_default", hidden_default);
    // An animation that cannot be read, beside a default image that can:
    // the still decoder reads the one and falls back on the other.
    const Bytes unreadable_animation = colour_per_frame_apng(ApngDamage::SequenceOutOfOrder);
    out.add("png", "apng_unreadable_animation", unreadable_animation);
    out.add("apng", "unreadable_animation", unreadable_animation);
}

// Seeds for the animated decoders, built to vary frame offsets, disposal, blending, transparency
// and delays. Some delays are zero, because fuzz::require_consistent demands that a decoded frame
// never has a zero delay.
void write_animations(CorpusWriter& out) {
    const Palette palette{{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    out.add("gif_anim", "three_disposals",
            encode_animated_gif(kWidth, kHeight, palette,
                                {solid_gif_frame(0, 0, kWidth, kHeight, 1, 10, 1), solid_gif_frame(2, 1, 5, 4, 2, 5, 2),
                                 solid_gif_frame(4, 2, 6, 3, 3, 0, 3)}));
    auto local = solid_gif_frame(1, 1, 4, 4, 0, 7, 0);
    local.local_palette = Palette{{9, 9, 9}, {90, 90, 90}};
    local.transparent_index = 1;
    local.interlaced = true;
    // Without a control block this frame states no delay, disposal or transparent index, and
    // nothing of the previous frame's may leak into it. Its index 4 exists in the five-colour
    // global palette but not in the two-colour local one before it.
    auto bare = solid_gif_frame(0, 0, 3, 3, 4);
    bare.control_block = false;
    out.add("gif_anim", "local_palette_interlaced", encode_animated_gif(8, 8, palette, {local, bare}));

    const auto canvas = photo_like_image(kWidth, kHeight, 5, true);
    // The frames go through disposal operations 0, 1 and 2. Their delays are the fractions 1/10,
    // 3/100 and 0/0 of a second; APNG reads a zero denominator as 100, so the last one is a delay
    // of zero. That frame also ends exactly on the bottom edge, 3 + 4 = 7.
    out.add("apng", "first_frame_is_default",
            encode_apng(kWidth, kHeight,
                        {{canvas, 0, 0, 1, 10, 0, 0},
                         {solid_image(5, 3, {255, 0, 0, 128}), 3, 2, 3, 100, 1, 1},
                         {solid_image(4, 4, {0, 0, 255, 255}), 8, 3, 0, 0, 2, 0}}));
    out.add("apng", "separate_default_image",
            encode_apng(8, 8, {{solid_image(8, 8, {1, 2, 3, 255}), 0, 0, 5, 0, 0, 0}},
                        solid_image(8, 8, {200, 100, 50, 255})));

    // The canvas is 14 x 8, one more than the first frame each way, so a column and a row stay
    // uncovered by it. Frame offsets are even because WebP stores them halved.
    out.add("webp_anim", "blend_and_dispose",
            encode_animated_webp(kWidth + 1, kHeight + 1,
                                 {{canvas, 0, 0, 80, false, false},
                                  {solid_image(6, 4, {255, 0, 0, 100}), 2, 2, 40, true, true},
                                  {solid_image(4, 4, {0, 255, 0, 255}), 6, 4, 0, false, false}}));
}

// Writes the 32 valid combinations of eight orientations, two byte orders and the prefix present
// or absent, named like 6_big_endian_app1, then the malformed or unusual blocks.
void write_exif_blocks(CorpusWriter& out) {
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
        for (auto order : {TiffByteOrder::LittleEndian, TiffByteOrder::BigEndian}) {
            for (bool prefix : {false, true}) {
                const std::string name = std::to_string(orientation) +
                                         (order == TiffByteOrder::BigEndian ? "_big_endian" : "_little_endian") +
                                         (prefix ? "_app1" : "");
                out.add("exif", name, exif_block(orientation, {order, prefix}));
            }
        }
    }
    // Type 4 is TIFF's 32-bit LONG, where orientation is normally a 16-bit SHORT.
    out.add("exif", "long_type", exif_block(6, {.orientation_type = 4}));
    out.add("exif", "no_orientation", exif_block(1, {.with_orientation = false}));
    auto truncated = exif_block(3, {.byte_order = TiffByteOrder::BigEndian});
    // A directory entry is 12 bytes: tag 2, type 2, count 4, value 4. Cutting 5 off its end
    // removes the value and the last byte of the count, so the entry begins inside the block but
    // does not finish there.
    truncated.resize(kExifOrientationEntryEnd - 5);
    out.add("exif", "truncated", truncated);
    // Offset 4 is where the TIFF header keeps this very offset, so the directory overlaps the
    // header.
    out.add("exif", "ifd0_offset_points_at_itself", exif_block(6, {.ifd0_offset = 4}));
    // The first directory normally starts at 8, straight after the header, so a reader that
    // follows links without a bound would never finish.
    out.add("exif", "ifd0_links_to_itself", exif_block(6, {.next_ifd = 8}));
    // 65535 entries of 12 bytes would need 786420 bytes, far more than the block has.
    out.add("exif", "huge_entry_count", exif_block(8, {.app1_prefix = true, .declared_entries = 0xffff}));
}

void write_protocol(CorpusWriter& out) {
    namespace cmd = ipc::commands;
    const std::vector<ipc::Command> commands{
        cmd::Set{"/srv/walls", config::ScaleMode::Fit, "HDMI-1", 300, true, true, 30},
        cmd::Set{"https://example.test/a.png"},
        cmd::SetWorkspace{3, "~/walls/w3", config::ScaleMode::Tile},
        cmd::Next{"DP-1"},
        cmd::Prev{},
        cmd::Random{std::nullopt},
        cmd::Reload{},
        cmd::Pause{},
        cmd::Resume{},
        cmd::Toggle{},
        cmd::Status{},
        cmd::List{"github://user/repo/path"},
        cmd::ClearCache{},
        cmd::Subscribe{{"workspace", "monitor"}},
        cmd::Unsubscribe{{"focus"}},
        cmd::QueryMonitors{},
        cmd::QueryCurrent{},
        cmd::SetMonitor{"eDP-1", "/tmp/a.jpg", config::ScaleMode::Center}};
    // The leading index keeps the names apart: the list holds two Set commands, and a name made of
    // the tag alone would let the second overwrite the first. A command the encoder refuses simply
    // gets no seed.
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (auto text = ipc::encode_command(commands[i]))
            out.add("command", std::to_string(i) + "_" + std::string(ipc::command_tag(commands[i])), *text);

    // The JSON library turns a braced list into an object when every element is a pair starting
    // with a string, and into an array otherwise. The reply starting with 1.5 is therefore an
    // array, which also brings in null, non-ASCII text and nesting.
    const std::vector<ipc::Response> responses{
        ipc::Response::ok(), ipc::Response::err("No wallpaper is set"),
        ipc::Response::ok_with({{"paused", false}, {"current", "/srv/walls/a.png"}, {"interval_secs", 300}}),
        ipc::Response::ok_with(
            {{"monitors", {{{"name", "HDMI-1"}, {"x", -1920}, {"width", 1920}, {"primary", true}}}}}),
        ipc::Response::ok_with({1.5, nullptr, "\xc3\xa9t\xc3\xa9", {{"nested", {1, 2, 3}}}})};
    for (std::size_t i = 0; i < responses.size(); ++i)
        out.add("response", "reply_" + std::to_string(i), ipc::encode_response(responses[i]));

    // Written by hand, so they can depart from the usual shape: a window id of 4294967297, which
    // is 2^32 + 1 and would become 1 in 32 bits, an array as data, and an event with no data but a
    // trailing newline.
    const std::vector<std::string_view> events{R"({"event":"workspace","data":{"current":3,"previous":2}})",
                                               R"({"event":"monitor","data":{"name":"HDMI-1","action":"connected"}})",
                                               R"({"event":"focus","data":{"window_id":4294967297,"workspace":2}})",
                                               R"({"event":"window_opened","data":[1,2,{"x":null}]})",
                                               "{\"event\":\"workspace\"}\n"};
    for (std::size_t i = 0; i < events.size(); ++i) out.add("nivo_event", "event_" + std::to_string(i), events[i]);
}

void write_files(CorpusWriter& out) {
    // Has optional keys both present and absent: the second workspace gives no mode, and the
    // monitor's slideshow only an interval. In TOML [monitors.slideshow] belongs to the latest
    // [[monitors]] entry, so it must follow that entry.
    out.add("config", "full", R"([general]
mode = "fit"

[animation]
enabled = true
max_fps = 30
pause_on_idle = false

[cache]
directory = "~/.cache/walls"
max_size_mb = 512
max_age_days = 7

[default]
source = "~/Pictures/walls"
mode = "center"

[default.slideshow]
enabled = true
interval = "5m 30s"
shuffle = false

[[workspaces]]
id = 1
source = "/srv/walls/one.png"
mode = "tile"

[[workspaces]]
id = 2
source = "https://example.test/two.jpg"

[[monitors]]
name = "HDMI-1"
source = "/srv/walls"
mode = "stretch"
[monitors.slideshow]
interval = "1h"
)");
    out.add("config", "empty", "");
    // The same kind of settings through other TOML syntax: inline tables, a dotted key, a
    // single-quoted string and an empty table.
    out.add("config", "inline_tables",
            "general = { mode = \"fill\" }\nanimation.max_fps = 0\n"
            "default = { source = 'x', slideshow = {} }\n");

    auto playlist = state::PlaylistState::create("/srv/walls", sources::SourceType::Local,
                                                 {"/srv/walls/a.png", "/srv/walls/b.jpg", "/srv/walls/c.gif"}, true,
                                                 config::ScaleMode::Fit);
    // The last valid index of three pictures, so a mutation that raises it or shortens the list
    // puts it out of bounds.
    playlist.current_index = 2;
    if (auto text = playlist.to_json()) out.add("state", "three_images", *text);
    auto remote =
        state::PlaylistState::create("github://user/repo", sources::SourceType::Github,
                                     {"https://raw.example.test/user/repo/HEAD/a.png"}, false, config::ScaleMode::Tile);
    if (auto text = remote.to_json()) out.add("state", "github", *text);

    // Fills the screen, the monitors, the slideshow and the workspace together; the
    // default-constructed record below is the opposite case.
    state::ScreenRecord record;
    record.screen = state::ScreenRecord::Picture{"/srv/walls", config::ScaleMode::Fill, false, 60};
    record.monitors["DP-1"] =
        state::ScreenRecord::Picture{"https://example.test/a.png", config::ScaleMode::Fit, false, 0};
    record.monitors["HDMI-1"] = state::ScreenRecord::Picture{"/srv/loop.gif", config::ScaleMode::Center, true, 30};
    record.slideshow = state::ScreenRecord::Slideshow{300, true};
    record.workspace = 3;
    if (auto text = record.to_json()) out.add("screen_record", "everything", *text);
    if (auto text = state::ScreenRecord{}.to_json()) out.add("screen_record", "nothing", *text);

    cache::CacheIndex index;
    for (std::string_view uri : {"https://example.test/a.png", "https://example.test/b.webp"}) {
        cache::CacheEntry entry;
        entry.uri_hash = cache::DiskCache::hash_uri(uri);
        entry.original_uri = std::string(uri);
        // Files are placed in a directory named after the first two characters of the hash: a hash
        // starting ab12 gives ab/ab12 and so on.
        entry.file_path = entry.uri_hash.substr(0, 2) + "/" + entry.uri_hash;
        entry.size = 1000 + uri.size();
        // The fraction uses all nine digits, so a timestamp written with less than nanosecond
        // precision would not read back equal.
        entry.fetched_at = util::Timestamp(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123456789);
        entry.last_accessed = entry.fetched_at + std::chrono::hours(5);
        // Only the first entry gets a tag, so the seed shows the field both set and unset. The
        // inner quotes are part of an HTTP entity tag.
        if (uri.ends_with("png")) entry.etag = "\"abc123\"";
        // The total and the key must agree with the entries, as the cache index target checks. The
        // URIs are 26 and 27 characters long, giving sizes 1026 and 1027 and a total of 2053.
        index.total_size += entry.size;
        index.entries.emplace(entry.uri_hash, entry);
    }
    if (auto text = cache::encode_index(index)) out.add("cache_index", "two_entries", *text);
    if (auto text = cache::encode_index({})) out.add("cache_index", "empty", *text);
}

void write_listings(CorpusWriter& out) {
    // Mixes picture links with ones that are something else: the parent, a subdirectory, a sort
    // query and a text file. It also has a percent-escaped name with an upper-case extension and a
    // link given as an absolute path.
    out.add("index_page", "autoindex", R"(<html><head><title>Index of /walls/</title></head><body>
<h1>Index of /walls/</h1><hr><pre><a href="../">../</a>
<a href="a.png">a.png</a>                 01-Jan-2024 10:00    1234
<a href="sub/">sub/</a>                   01-Jan-2024 10:00       -
<a href="B%20c.JPEG">B c.JPEG</a>         01-Jan-2024 10:00    5678
<a href="?C=M;O=A">Last modified</a> <a href="/abs.gif">abs</a> <a href="notes.txt">notes</a>
<a href="d.webp">d.webp</a>
</pre><hr></body></html>
)");
    // The input ends inside the second link's quoted address, so a search for the closing quote
    // runs to the end of the text.
    out.add("index_page", "unterminated", "<a href=\"x.bmp\">x</a><a href=\"y.png");

    nlohmann::json listing = nlohmann::json::array();
    for (std::string_view name : {"a.png", "b.JPG", "notes.md", "sub"}) {
        const bool file = name != "sub";
        // The directory entry has size 0 and a null download_url, so a reader cannot assume that
        // field is a string.
        listing.push_back(
            {{"name", name},
             {"path", "walls/" + std::string(name)},
             {"type", file ? "file" : "dir"},
             {"size", file ? 1234 : 0},
             {"download_url", file ? nlohmann::json("https://raw.example.test/u/r/HEAD/walls/" + std::string(name))
                                   : nlohmann::json(nullptr)}});
    }
    out.add("github_listing", "directory", listing.dump(2));
    // An error reply is a JSON object where a listing is an array.
    out.add("github_listing", "not_a_directory", R"({"message":"Not Found","documentation_url":"x"})");
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a seed could not be written or an exception arrived, and 0
// otherwise. After a failure the seeds already written stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    try {
        CorpusWriter out{fs::path(argv[1])};
        write_still_images(out);
        write_animations(out);
        write_quirks(out);
        write_exif_blocks(out);
        write_protocol(out);
        write_files(out);
        write_listings(out);
        if (out.failed()) {
            std::fprintf(stderr, "make_corpus: could not write every seed under %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& error) {
        // The fixture encoders report their faults by throwing.
        std::fprintf(stderr, "make_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}
