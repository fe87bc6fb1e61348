// Photos shown upright as their EXIF says, read back from the root: every
// orientation, in the foreground and through the daemon, from JPEG, PNG and
// WebP; broken EXIF blocks and the setting turned off show them as stored.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/daemon_fixture.hpp"
#include "support/exif_fixtures.hpp"

namespace orvel::testing {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};

struct Quadrants {
    Rgba top_left, top_right, bottom_left, bottom_right;
};

// Stored: red | green over blue | white, 32x16.
media::RgbaImage stored_picture() {
    media::RgbaImage image = solid_image(32, 16, kRed);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 32; ++x)
            set_pixel(image, x, y, y < 8 ? (x < 16 ? kRed : kGreen) : (x < 16 ? kBlue : kWhite));
    return image;
}

// The upright picture's quadrants for each EXIF value, worked out by hand.
const Quadrants kUpright[9] = {
    {},
    {kRed, kGreen, kBlue, kWhite},  // 1 as stored
    {kGreen, kRed, kWhite, kBlue},  // 2 mirrored left-right
    {kWhite, kBlue, kGreen, kRed},  // 3 turned 180°
    {kBlue, kWhite, kRed, kGreen},  // 4 mirrored top-bottom
    {kRed, kBlue, kGreen, kWhite},  // 5 transposed
    {kBlue, kRed, kWhite, kGreen},  // 6 turned 90° clockwise
    {kWhite, kGreen, kBlue, kRed},  // 7 transversed
    {kGreen, kWhite, kRed, kBlue},  // 8 turned 90° counter-clockwise
};

// On the 64x48 screen in stretch mode, a quadrant of the picture is a
// quadrant of the screen.
void expect_shows(DaemonSession& session, const Quadrants& expected) {
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 8, 6), expected.top_left));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 56, 6), expected.top_right));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 8, 42), expected.bottom_left));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 56, 42), expected.bottom_right));
}

Bytes jpeg_turned(std::uint32_t orientation, const ExifBlockOptions& options = {}) {
    ExifBlockOptions app1 = options;
    app1.app1_prefix = true;
    return encode_jpeg_with_app1(stored_picture(), exif_block(orientation, app1), 100);
}

std::string write_picture(DaemonSession& session, const std::string& name, const Bytes& bytes) {
    const std::string path = session.home().file(name);
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

TEST(Orientation, EveryValueComesOutUprightInTheForeground) {
    DaemonSession session;
    for (std::uint32_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const std::string path = write_picture(session, "photo.jpg", jpeg_turned(value));
        ASSERT_EQ(session.orvel({"set", path, "--mode", "stretch"}).status, 0);
        expect_shows(session, kUpright[value]);
    }
}

TEST(Orientation, EveryValueComesOutUprightThroughTheDaemon) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    for (std::uint32_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        // A new name each time: the daemon keeps screens it has shown.
        const std::string path = write_picture(session, "photo" + std::to_string(value) + ".jpg", jpeg_turned(value));
        ASSERT_EQ(session.orvel({"set", path, "--mode", "stretch"}).status, 0);
        expect_shows(session, kUpright[value]);
    }
}

TEST(Orientation, PngAndWebPCarryItToo) {
    DaemonSession session;
    PngOptions png;
    png.colour = PngColour::Rgb;
    png.exif = exif_block(6, {.byte_order = TiffByteOrder::BigEndian});
    const std::string png_path = write_picture(session, "photo.png", encode_png(stored_picture(), png));
    ASSERT_EQ(session.orvel({"set", png_path, "--mode", "stretch"}).status, 0);
    expect_shows(session, kUpright[6]);
    const std::string webp_path =
        write_picture(session, "photo.webp", encode_webp_with_exif(stored_picture(), exif_block(3)));
    ASSERT_EQ(session.orvel({"set", webp_path, "--mode", "stretch"}).status, 0);
    expect_shows(session, kUpright[3]);
}

TEST(Orientation, APortraitPhotoFillsTheScreenUpright) {
    // Stored landscape 32x16 with the bottom half blue, turned 90°
    // clockwise: upright 16x32, blue on the left. Fill on 64x48 scales it
    // to 64x128 and keeps the middle rows.
    DaemonSession session;
    media::RgbaImage stored = solid_image(32, 16, kRed);
    for (std::uint32_t y = 8; y < 16; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) set_pixel(stored, x, y, kBlue);
    ExifBlockOptions app1;
    app1.app1_prefix = true;
    const std::string path =
        write_picture(session, "portrait.jpg", encode_jpeg_with_app1(stored, exif_block(6, app1), 100));
    ASSERT_EQ(session.orvel({"set", path, "--mode", "fill"}).status, 0);
    for (std::uint32_t y : {1u, 24u, 46u}) {
        EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 4, y), kBlue)) << y;
        EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 60, y), kRed)) << y;
    }
}

TEST(Orientation, BrokenBlocksAndTheSettingOffShowThePictureAsStored) {
    DaemonSession session;
    Bytes truncated = jpeg_turned(6);
    {
        // The APP1 segment cut short inside its TIFF header: its length says
        // so, and the rest of the file is intact.
        Bytes block = exif_block(6, {.app1_prefix = true});
        block.resize(10);
        truncated = encode_jpeg_with_app1(stored_picture(), block, 100);
    }
    const Bytes self_referencing = jpeg_turned(6, {.ifd0_offset = 4});  // IFD0 "at" the header
    for (const auto& [name, bytes] :
         {std::pair{"truncated.jpg", truncated}, std::pair{"looping.jpg", self_referencing}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(session.orvel({"set", write_picture(session, name, bytes), "--mode", "stretch"}).status, 0);
        expect_shows(session, kUpright[1]);
    }
    std::filesystem::create_directories(session.config_dir() + "/orvel");
    write_file(session.config_dir() + "/orvel/config.toml", "[general]\nexif_orientation = false\n");
    ASSERT_EQ(session.orvel({"set", write_picture(session, "turned.jpg", jpeg_turned(6)), "--mode", "stretch"}).status,
              0);
    expect_shows(session, kUpright[1]);
}

}  // namespace
}  // namespace orvel::testing
