/*
 * Assembles APNG streams, loads them through `AnimatedPng`, and checks frame selection,
 * composition, delays and errors. Composition tests describe frames with `frame_at` and read
 * pixels of the result of `decode`. Error tests work one level lower: they take the chunk list of
 * a valid two-frame file, change chunks or bytes, and compare the message and part of the cause.
 * The last test ties in `ImageLoader`, whose still image has to agree with whether the same bytes
 * load as an animation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "media/apng.hpp"
#include "media/loader.hpp"
#include "support/animation_fixtures.hpp"
#include "support/process.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;
using testing::ApngFrame;
using testing::Bytes;
using testing::encode_apng;
using testing::frame_pixel;
using testing::PngChunk;
using testing::Rgba;
using testing::solid_image;

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};
// Dispose and blend values as a frame control chunk stores them. The dispose numbering is not that
// of GIF, where background is 2 and previous is 3.
enum : std::uint8_t { kNone = 0, kBackground = 1, kPrevious = 2 };
enum : std::uint8_t { kSource = 0, kOver = 1 };

// The defaults leave the frame in place and overwrite the canvas without blending. Delays keep the
// defaults of `ApngFrame`; tests that care set them on the returned value.
ApngFrame frame_at(std::uint32_t x, std::uint32_t y, RgbaImage image, std::uint8_t dispose = kNone,
                   std::uint8_t blend = kSource) {
    ApngFrame frame;
    frame.image = std::move(image);
    frame.x = x;
    frame.y = y;
    frame.dispose = dispose;
    frame.blend = blend;
    return frame;
}

// Reports a failed load without stopping the test and returns an animation with no frames, so
// callers must assert the frame count before reading pixels.
Animation decode(const Bytes& bytes) {
    auto animation = AnimatedPng::load_from_bytes(bytes);
    EXPECT_TRUE(animation) << animation.error().report();
    return animation ? std::move(*animation) : Animation{};
}

TEST(AnimatedPngFrames, DefaultImageWithoutFrameControlIsNotAFrame) {
    // The extra white image is stored as the PNG's default image, with no frame control before it.
    // White must not turn up in the frames, and the count stays at two.
    const Animation animation =
        decode(encode_apng(4, 4, {frame_at(0, 0, solid_image(4, 4, kRed)), frame_at(2, 2, solid_image(2, 2, kGreen))},
                           solid_image(4, 4, kWhite)));
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 0, 0, 0), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 0, 0), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 3, 3), kGreen);
}

TEST(AnimatedPngFrames, DefaultImageWithFrameControlIsTheFirstFrame) {
    // Without a separate default image, the first frame fills that role and must be counted once.
    const Animation animation =
        decode(encode_apng(4, 4, {frame_at(0, 0, solid_image(4, 4, kRed)), frame_at(1, 0, solid_image(1, 1, kBlue))}));
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(animation.frames[0].image.width, 4u);
    // The second frame is 1x1 in the file but comes out composed on the 4x4 canvas.
    EXPECT_EQ(animation.frames[1].image.height, 4u);
    EXPECT_EQ(frame_pixel(animation, 0, 1, 0), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 0), kBlue);
    EXPECT_EQ(frame_pixel(animation, 1, 2, 0), kRed);
}

// Red canvas, a green square at (1, 1) with the dispose operation under
// test, then a blue pixel at (0, 0).
TEST(AnimatedPngComposition, DisposeOperationDecidesWhatTheNextFrameDrawsOver) {
    struct Case {
        std::uint8_t dispose;
        Rgba where_the_square_was;
    };
    // Each case differs in the green square's dispose value: it stays, is cleared to transparency,
    // or gives way to the red from before it was drawn.
    for (const Case& c : {Case{kNone, kGreen}, Case{kBackground, kClear}, Case{kPrevious, kRed}}) {
        const Animation animation = decode(
            encode_apng(4, 4,
                        {frame_at(0, 0, solid_image(4, 4, kRed)), frame_at(1, 1, solid_image(2, 2, kGreen), c.dispose),
                         frame_at(0, 0, solid_image(1, 1, kBlue))}));
        ASSERT_EQ(animation.frames.size(), 3u);
        EXPECT_EQ(frame_pixel(animation, 1, 2, 2), kGreen) << int(c.dispose);
        EXPECT_EQ(frame_pixel(animation, 2, 0, 0), kBlue) << int(c.dispose);
        EXPECT_EQ(frame_pixel(animation, 2, 1, 1), c.where_the_square_was) << int(c.dispose);
        EXPECT_EQ(frame_pixel(animation, 2, 2, 2), c.where_the_square_was) << int(c.dispose);
        EXPECT_EQ(frame_pixel(animation, 2, 3, 3), kRed) << int(c.dispose);
    }
}

TEST(AnimatedPngComposition, FirstFrameDisposedToPreviousIsClearedToTransparent) {
    // Nothing was drawn before the first frame, so going back to the previous state means an empty
    // canvas. The pixel at (1, 1), which the blue one does not cover, shows this.
    const Animation animation = decode(encode_apng(
        2, 2, {frame_at(0, 0, solid_image(2, 2, kRed), kPrevious), frame_at(0, 0, solid_image(1, 1, kBlue))}));
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 0, 1, 1), kRed);
    EXPECT_EQ(frame_pixel(animation, 1, 0, 0), kBlue);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 1), kClear);
}

// Three pixels of the second frame: half-transparent red, fully transparent
// green and opaque white, drawn over the first frame's pixels by the blend
// operation under test. Expected values worked out by hand from
//   a = as + ad (1 - as),  c = (cs as + cd ad (1 - as)) / a,  rounded.
TEST(AnimatedPngComposition, BlendOperationReplacesOrCompositesStraightAlpha) {
    RgbaImage under = solid_image(3, 1, kBlue);
    testing::set_pixel(under, 2, 0, {0, 0, 255, 128});
    // The three calls below replace all of this white, so the fill colour never reaches the
    // result.
    RgbaImage over = solid_image(3, 1, kWhite);
    testing::set_pixel(over, 0, 0, {255, 0, 0, 128});
    testing::set_pixel(over, 1, 0, {0, 255, 0, 0});
    testing::set_pixel(over, 2, 0, {255, 0, 0, 128});

    struct Case {
        std::uint8_t blend;
        std::array<Rgba, 3> expected;
    };
    // Source copies colour and alpha as they are, even the green with alpha 0. For over, the third
    // pixel has alpha 128 + 128 x 127 / 255 = 191.7, so 192; red is 255 x 128 / 191.7 = 170 and
    // blue 255 x 63.7 / 191.7 = 85. Zero alpha leaves the blue beneath untouched.
    for (const Case& c : {Case{kSource, {Rgba{255, 0, 0, 128}, Rgba{0, 255, 0, 0}, Rgba{255, 0, 0, 128}}},
                          // (255,0,0,128) over (0,0,255,255) and over (0,0,255,128).
                          Case{kOver, {Rgba{128, 0, 127, 255}, kBlue, Rgba{170, 0, 85, 192}}}}) {
        const Animation animation =
            decode(encode_apng(3, 1, {frame_at(0, 0, under), frame_at(0, 0, over, kNone, c.blend)}));
        ASSERT_EQ(animation.frames.size(), 2u);
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(frame_pixel(animation, 1, x, 0), c.expected[x]) << "blend " << int(c.blend) << ", x " << x;
    }
}

TEST(AnimatedPngComposition, OverOntoAnEmptyCanvasKeepsTheFramesOwnPixels) {
    // The first frame is disposed to background, so the canvas alpha is 0 when this pixel is
    // blended. The formula then reduces to the source itself; multiplying by alpha without
    // dividing again would darken the red to 128.
    RgbaImage over = solid_image(1, 1, {255, 0, 0, 128});
    const Animation animation = decode(encode_apng(
        2, 1, {frame_at(0, 0, solid_image(2, 1, kGreen), kBackground), frame_at(1, 0, over, kNone, kOver)}));
    ASSERT_EQ(animation.frames.size(), 2u);
    EXPECT_EQ(frame_pixel(animation, 1, 0, 0), kClear);
    EXPECT_EQ(frame_pixel(animation, 1, 1, 0), (Rgba{255, 0, 0, 128}));
}

TEST(AnimatedPngDelays, FractionsBecomeWholeMicrosecondsWithDefaultsForZero) {
    struct Case {
        std::uint16_t numerator;
        std::uint16_t denominator;
        std::chrono::nanoseconds expected;
    };
    // Fractions are in seconds. A zero denominator counts as 100, so 5/0 is 5/100 s = 50 ms,
    // whereas `frame_delay(5, 0)` in the GIF tests gives 100 ms. A delay of zero becomes 100 ms,
    // and 1/30 s is cut to 33333 us.
    const std::vector<Case> cases{{1, 30, 33333us}, {0, 0, 100ms}, {5, 0, 50ms}, {1, 1000, 1ms}, {3, 2, 1500ms}};
    std::vector<ApngFrame> frames;
    for (const Case& c : cases) {
        ApngFrame frame = frame_at(0, 0, solid_image(1, 1, kRed));
        frame.delay_numerator = c.numerator;
        frame.delay_denominator = c.denominator;
        frames.push_back(std::move(frame));
    }
    const Animation animation = decode(encode_apng(1, 1, frames));
    ASSERT_EQ(animation.frames.size(), cases.size());
    std::chrono::nanoseconds total{};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(animation.frames[i].delay, cases[i].expected) << i;
        // Adding the expected values in nanoseconds keeps the sum exact, so the total must come
        // from the converted delays and not from a rounded figure.
        total += cases[i].expected;
    }
    EXPECT_EQ(animation.total_duration, total);
}

TEST(AnimatedPngErrors, PlainPngIsNotAnimated) {
    auto animation = AnimatedPng::load_from_bytes(testing::encode_png(solid_image(3, 3, kRed)));
    ASSERT_FALSE(animation);
    EXPECT_EQ(animation.error().message(), "PNG is not animated (APNG)");
}

// A valid two-frame animation's chunks, for the malformed cases to change.
std::vector<PngChunk> two_frame_chunks() {
    using testing::fctl_chunk;
    // The malformed cases address these chunks by position: 0 IHDR, 1 acTL, 2 fcTL, 3 IDAT, 4
    // fcTL, 5 fdAT, 6 IEND. Sequence numbers 0, 1, 2 run through the fcTL and fdAT chunks
    // together, and IDAT has none. The fcTL values are sequence number, width, height, x and y.
    return {testing::ihdr_chunk(4, 4),   testing::actl_chunk(2),
            fctl_chunk({0, 4, 4, 0, 0}), testing::idat_chunk(solid_image(4, 4, kRed)),
            fctl_chunk({1, 2, 2, 1, 1}), testing::fdat_chunk(2, solid_image(2, 2, kGreen)),
            testing::iend_chunk()};
}

struct MalformedPng {
    std::string name;
    Bytes bytes;
    std::string message;
    // Left empty where the error needs no cause, which makes the test skip that check.
    std::string cause;  // a part of the cause's text
};

// Truncations and the checksum case work on finished bytes, while the others change the chunk list
// and assemble it again. `chunks` is rebuilt before each of these, since the edits shift
// positions.
std::vector<MalformedPng> malformed_pngs() {
    using testing::assemble_png;
    std::vector<MalformedPng> cases;
    const Bytes valid = assemble_png(two_frame_chunks());
    cases.push_back({"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a'}, "Failed to create PNG decoder", "signature"});
    // The signature takes 8 bytes and the IHDR chunk 25, so a cut at 40 falls 7 bytes into the
    // acTL chunk.
    cases.push_back({"cut before the image data", Bytes(valid.begin(), valid.begin() + 40),
                     "Failed to create PNG decoder", "ends inside"});
    Bytes bad_crc = valid;
    // Skips the signature, then the chunk's length and type, to the lowest byte of the width. The
    // width turns from 4 into 5, still a valid size, so the stale checksum is what gives the
    // damage away.
    bad_crc[8 + 8 + 3] ^= 1;  // a byte of the IHDR's width
    cases.push_back({"IHDR with a bad CRC", bad_crc, "Failed to create PNG decoder", "CRC"});

    auto chunks = two_frame_chunks();
    chunks[1].data.pop_back();
    cases.push_back({"short acTL", assemble_png(chunks), "Failed to get APNG decoder", "acTL"});

    chunks = two_frame_chunks();
    chunks[1] = testing::actl_chunk(0);
    // After this erase the second fcTL and its fdAT sit at 3 and 4, which is the range the next
    // line removes. IHDR, acTL, IDAT and IEND remain.
    chunks.erase(chunks.begin() + 2);  // no fcTL before the image data
    chunks.erase(chunks.begin() + 3, chunks.begin() + 5);
    cases.push_back({"no frames", assemble_png(chunks), "APNG contains no frames", ""});

    chunks = two_frame_chunks();
    // Numbers 1 and 2 change places between the second fcTL and its fdAT. The fcTL comes first in
    // the file, so it is the one reported; frames are counted from 1 in the cause.
    chunks[4] = testing::fctl_chunk({2, 2, 2, 1, 1});
    chunks[5] = testing::fdat_chunk(1, solid_image(2, 2, kGreen));
    cases.push_back({"sequence numbers out of order", assemble_png(chunks), "Failed to decode APNG frame",
                     "frame 2: sequence number 2 where 1 was expected"});

    chunks = two_frame_chunks();
    // A width of 2 at x = 3 ends at 5 on a canvas 4 wide, and the height does the same.
    chunks[4] = testing::fctl_chunk({1, 2, 2, 3, 3});
    cases.push_back({"frame outside the canvas", assemble_png(chunks), "Failed to decode APNG frame", "outside"});

    chunks = two_frame_chunks();
    chunks[0] = testing::ihdr_chunk(100000, 100000);
    // Removing the first fcTL moves the later chunks down by one, hence positions 3 and 4 below,
    // and the remaining frame restarts its sequence numbers at 0. The frame is a single pixel, so
    // it is the canvas, 100000 x 100000 x 4 = 40 GB, that must be refused.
    chunks.erase(chunks.begin() + 2);  // the default image is not decoded
    chunks[1] = testing::actl_chunk(1);
    chunks[3] = testing::fctl_chunk({0, 1, 1, 0, 0});
    chunks[4] = testing::fdat_chunk(1, solid_image(1, 1, kGreen));
    cases.push_back({"huge declared canvas", assemble_png(chunks), "Failed to decode APNG frame", "needs more than"});

    chunks = two_frame_chunks();
    chunks[1] = testing::actl_chunk(3);
    cases.push_back({"fewer frames than announced", assemble_png(chunks), "Failed to decode APNG frame",
                     "holds 2 frames but announces 3"});

    chunks = two_frame_chunks();
    // Keeps the 4-byte sequence number so that the chunk passes the order check. What follows is a
    // regular zlib header and then 0xFF, whose low bits select a block type that deflate reserves.
    chunks[5].data.resize(4);
    chunks[5].data.insert(chunks[5].data.end(), {0x78, 0x9c, 0xff, 0xff, 0xff, 0xff});
    cases.push_back({"bad compressed data", assemble_png(chunks), "Failed to decode APNG frame", "frame 2"});

    chunks = two_frame_chunks();
    // Lands between the IDAT and the second fcTL. Number 1 is the next in sequence there, so the
    // refusal is about where the chunk stands and not about its number.
    chunks.insert(chunks.begin() + 4, testing::fdat_chunk(1, solid_image(4, 4, kRed)));
    cases.push_back(
        {"fdAT for the default image", assemble_png(chunks), "Failed to decode APNG frame", "outside a frame"});

    // IEND is 12 bytes long, so 20 reach 8 bytes into the fdAT chunk: its checksum and the last 4
    // bytes of data.
    cases.push_back(
        {"cut inside a frame", Bytes(valid.begin(), valid.end() - 20), "Failed to decode APNG frame", "ends inside"});
    // Takes off exactly the IEND chunk. Both frames are complete, yet the file is refused, unlike
    // a GIF that lacks its trailer.
    cases.push_back({"cut before IEND", Bytes(valid.begin(), valid.end() - 12), "Failed to decode APNG frame",
                     "ends before its IEND"});
    return cases;
}

TEST(AnimatedPngErrors, MalformedFilesFailWithTheTableMessageAndAClearCause) {
    for (const MalformedPng& c : malformed_pngs()) {
        auto animation = AnimatedPng::load_from_bytes(c.bytes);
        ASSERT_FALSE(animation) << c.name;
        EXPECT_EQ(animation.error().message(), c.message) << c.name;
        if (c.cause.empty()) continue;
        // There must be exactly one cause, and the text is searched for a part of it, so its
        // wording may change around that part.
        ASSERT_EQ(animation.error().causes().size(), 1u) << c.name;
        EXPECT_NE(animation.error().causes()[0].find(c.cause), std::string::npos)
            << c.name << ": " << animation.error().causes()[0];
    }
}

// A still shows an APNG's first frame only where the animation would play:
// when its animation cannot be read, the default image stands, as it does
// in decoders that know nothing of animation.
TEST(AnimatedPngStill, ShowsTheFirstFrameOnlyOfAnAnimationThatReadsWhole) {
    using testing::ApngDamage;
    struct Case {
        const char* name;
        ApngDamage damage;
    };
    const std::vector<Case> cases{{"readable", ApngDamage::None},
                                  {"no frames announced", ApngDamage::NoFramesAnnounced},
                                  {"2^31 + 1 frames announced", ApngDamage::TooManyFramesAnnounced},
                                  {"sequence numbers out of order", ApngDamage::SequenceOutOfOrder},
                                  {"fewer frames than announced", ApngDamage::FramesMissing}};
    testing::TempDir dir;
    // The default image is either a picture of its own outside the animation or the first frame
    // itself. Only the first arrangement lets a fallback to the default image be told apart from
    // the first frame.
    for (const bool hidden_default : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (hidden_default ? ", hidden default image" : ", default image first"));
            const Bytes bytes = testing::colour_per_frame_apng(c.damage, hidden_default);
            const bool readable = c.damage == ApngDamage::None;

            auto animation = AnimatedPng::load_from_bytes(bytes);
            // Ties the two halves together: the animation loads in the undamaged case alone, and
            // the still expected below depends on that same flag.
            ASSERT_EQ(animation.has_value(), readable);
            if (readable) {
                ASSERT_EQ(animation->frames.size(), testing::kApngFrameColours.size());
                for (std::size_t i = 0; i < animation->frames.size(); ++i)
                    EXPECT_EQ(frame_pixel(*animation, i, 4, 4), testing::kApngFrameColours[i]) << i;
            }

            // With a hidden default image and a broken animation the still is the default colour.
            // In the other three combinations it is the first frame's colour, because the default
            // image either gives way to that frame or is that frame.
            const Rgba still =
                hidden_default && !readable ? testing::kApngDefaultColour : testing::kApngFrameColours[0];
            // No format hint is given, so the loader has just the bytes to go by.
            auto image = ImageLoader::load_bytes(bytes, FormatHint::None);
            ASSERT_TRUE(image) << image.error().report();
            EXPECT_EQ(testing::pixel_at(*image, 4, 4), still);
            // From a file, streamed, as `orvel set` reads it.
            testing::write_file(dir.file("still.png"), std::string(bytes.begin(), bytes.end()));
            // The streamed, scaled route has to make the same choice between first frame and
            // default image as the in-memory one. The sample is taken at the middle of the 16x16
            // result.
            auto scaled = ImageLoader::load_file_scaled(dir.file("still.png"), 16, 16, config::ScaleMode::Fill);
            ASSERT_TRUE(scaled) << scaled.error().report();
            EXPECT_EQ(testing::pixel_at(*scaled, 8, 8), still);
        }
    }
}

}  // namespace
}  // namespace orvel::media
