// Pictures far larger than the screen, set as a user would, in the
// foreground and through the daemon: streamed through the scaler in little
// memory, and the ones that cannot stream refused at once.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/daemon_fixture.hpp"

namespace orvel::testing {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};

// What a streamed decode may hold at once, beside the screen-sized result.
constexpr long kStreamingBudgetKib = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // the sanitizers' own memory swamps it
#else
constexpr bool kMeasuresMemory = true;
#endif

// The quadrants of write_quadrant_* on a 1920x1080 screen in fill mode: the
// middle of the picture stays in the middle of the screen.
void expect_quadrants(DaemonSession& session) {
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 480, 270), kRed));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 1440, 270), kGreen));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 480, 810), kBlue));
    EXPECT_TRUE(colour_near(root_pixel(session.x_client(), 1440, 810), kWhite));
}

long screen_kib() { return 1920L * 1080 * 4 / 1024; }

long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

struct BigPicture {
    const char* name;
    void (*write)(const std::string& path);
};

void PrintTo(const BigPicture& picture, std::ostream* out) { *out << picture.name; }

const BigPicture kBigPictures[] = {
    {"jpeg 12000x12000", [](const std::string& path) { write_quadrant_jpeg(path, 12000, 12000); }},
    {"png 20000x12000", [](const std::string& path) { write_quadrant_png(path, 20000, 12000); }},
};

class BigPictures : public ::testing::TestWithParam<BigPicture> {
protected:
    std::string picture() {
        const std::string path =
            session_.home().file(std::string(GetParam().name).starts_with("jpeg") ? "big.jpg" : "big.png");
        GetParam().write(path);
        return path;
    }

    DaemonSession session_{XServerOptions{.width = 1920, .height = 1080}};
};

TEST_P(BigPictures, TheForegroundSetStreamsThemInLittleMemory) {
    const ProcessResult set = session_.orvel({"set", picture()});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    expect_quadrants(session_);
    if (kMeasuresMemory) {
        EXPECT_LE(set.peak_resident_kib, kStreamingBudgetKib + screen_kib());
    }
}

TEST_P(BigPictures, TheDaemonStreamsThemInLittleMemory) {
    const std::string path = picture();
    ASSERT_TRUE(session_.start_daemon()) << session_.log();
    const long before = peak_resident_kib(session_.daemon_pid());
    const ProcessResult set = session_.orvel({"set", path});
    ASSERT_EQ(set.status, 0) << set.out << set.err << session_.log();
    expect_quadrants(session_);
    // The daemon keeps what it showed (the screen, kept on the server); what
    // the decode held came and went.
    if (kMeasuresMemory) {
        EXPECT_LE(peak_resident_kib(session_.daemon_pid()) - before, kStreamingBudgetKib + screen_kib());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BigPictures, ::testing::ValuesIn(kBigPictures), [](const auto& info) {
    const std::string name = info.param.name;
    return name.substr(0, name.find(' '));
});

// A picture whose rows cannot stream is held whole, so its declared size is
// bounded as before; a header that lies about the size costs nothing.
TEST(BigPictureRefusals, WhatCannotStreamIsRefusedAtOnceAndALyingHeaderFailsSmall) {
    DaemonSession session;
    struct Case {
        const char* file;
        Bytes bytes;
        const char* message;
    };
    // Headers claiming 65500x65500, and the data ending a few bytes into
    // the scan.
    Bytes lying_jpeg = with_jpeg_size(encode_jpeg(solid_image(16, 16, kRed), 90), 65500, 65500);
    for (std::size_t at = 2; at + 1 < lying_jpeg.size(); ++at)
        if (lying_jpeg[at] == 0xff && lying_jpeg[at + 1] == 0xda) {
            lying_jpeg.resize(at + 20);
            break;
        }
    const Case cases[] = {
        {"interlaced.png", with_png_size(encode_png(solid_image(8, 8, kRed), {PngColour::Rgb, 8, true}), 20000, 12000),
         "A 20000x12000 image needs more than the 536870912 bytes allowed for decoding"},
        {"progressive.jpg",
         with_jpeg_size(encode_jpeg(solid_image(16, 16, kRed), 90, JpegColour::YCbCr420, true), 20000, 20000),
         "A 20000x20000 image needs more than the 536870912 bytes allowed for decoding"},
        {"lying.jpg", lying_jpeg, "Invalid JPEG image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(session.home().file(c.file), std::string(c.bytes.begin(), c.bytes.end()));
        const ProcessResult set = session.orvel({"set", session.home().file(c.file)});
        EXPECT_EQ(set.status, 1);
        EXPECT_NE((set.out + set.err).find(c.message), std::string::npos) << set.out << set.err;
        if (kMeasuresMemory) {
            EXPECT_LE(set.peak_resident_kib, kStreamingBudgetKib);
        }
    }
}

}  // namespace
}  // namespace orvel::testing
