// Files that bend their format, set as a user would, in the foreground and
// through the daemon asked to animate them: the root shows what common
// decoders show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/animation_fixtures.hpp"
#include "support/daemon_fixture.hpp"

namespace orvel::testing {
namespace {

// Feeds `orvel set` images that bend the GIF and APNG formats and compares the root's pixel at (4,
// 4) with the expected colour. Each one follows a plain white picture, so a root left unchanged
// cannot pass for the right result. The first two tests share one table of files, once with no
// daemon started and once through a running daemon with --animate. The third damages an APNG's
// animation and expects its default image.
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

struct QuirkFile {
    const char* file;
    Bytes bytes;
    Rgba shown;
};

std::vector<QuirkFile> quirk_files() {
    const Palette palette{{255, 0, 0}, {0, 255, 0}};
    // A one-frame GIF, then a second GIF's header and frame where its
    // trailer should be.
    Bytes spliced = encode_animated_gif(8, 8, palette, {solid_gif_frame(0, 0, 8, 8, 0)});
    // A GIF's last byte is its trailer. Left in place, it would end the stream before the second
    // GIF begins.
    spliced.pop_back();
    const Bytes second = encode_animated_gif(8, 8, palette, {solid_gif_frame(0, 0, 8, 8, 1)});
    spliced.insert(spliced.end(), second.begin(), second.end());
    // The first file's frame uses index 1, which is green while the palette is there; with the
    // table removed, black is expected. The spliced file begins with index 0, so red means its
    // first frame won over the green one behind it.
    return {
        {"no-colour-table.gif",
         without_global_colour_table(encode_animated_gif(8, 8, palette, {solid_gif_frame(0, 0, 8, 8, 1)})), kBlack},
        {"spliced.gif", spliced, kRed},
        // The default image (green) is not part of the one-frame animation.
        {"hidden-default.png", encode_apng(8, 8, {{.image = solid_image(8, 8, kRed)}}, solid_image(8, 8, kGreen)),
         kRed},
    };
}

// A failed ASSERT returns from this helper but not from the calling test, which goes on with the
// failure recorded.
void show_white_first(DaemonSession& session) {
    write_solid_png(session.home().file("white.png"), 8, 8, kWhite);
    ASSERT_EQ(session.orvel({"set", session.home().file("white.png")}).status, 0);
    ASSERT_EQ(root_pixel(session.x_client(), 4, 4), kWhite);
}

TEST(FormatQuirks, TheForegroundShowsWhatCommonDecodersShow) {
    DaemonSession session;
    for (const QuirkFile& quirk : quirk_files()) {
        SCOPED_TRACE(quirk.file);
        show_white_first(session);
        const std::string path = session.home().file(quirk.file);
        write_file(path, std::string(quirk.bytes.begin(), quirk.bytes.end()));
        const ProcessResult set = session.orvel({"set", path});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), quirk.shown);
    }
}

TEST(FormatQuirks, TheDaemonShowsAOneFrameAnimationAsAStillOfThatFrame) {
    DaemonSession session;
    ASSERT_TRUE(session.start_daemon()) << session.log();
    for (const QuirkFile& quirk : quirk_files()) {
        SCOPED_TRACE(quirk.file);
        show_white_first(session);
        const std::string path = session.home().file(quirk.file);
        write_file(path, std::string(quirk.bytes.begin(), quirk.bytes.end()));
        const ProcessResult set = session.orvel({"set", path, "--animate"});
        ASSERT_EQ(set.status, 0) << set.out << set.err << session.log();
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), quirk.shown) << session.log();
    }
}

TEST(FormatQuirks, TheForegroundShowsTheDefaultImageOfAnApngWhoseAnimationCannotBeRead) {
    DaemonSession session;
    // Each round overwrites the same file, so the white picture in between is what separates one
    // round's result from the next.
    for (const ApngDamage damage : {ApngDamage::NoFramesAnnounced, ApngDamage::TooManyFramesAnnounced,
                                    ApngDamage::SequenceOutOfOrder, ApngDamage::FramesMissing}) {
        SCOPED_TRACE(static_cast<int>(damage));
        show_white_first(session);
        const std::string path = session.home().file("damaged.png");
        const Bytes bytes = colour_per_frame_apng(damage);
        write_file(path, std::string(bytes.begin(), bytes.end()));
        const ProcessResult set = session.orvel({"set", path});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        EXPECT_EQ(root_pixel(session.x_client(), 4, 4), kApngDefaultColour);
    }
}

}  // namespace
}  // namespace orvel::testing
