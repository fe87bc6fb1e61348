/*
 * Checks that FFmpeg is opened at run time, only when needed, and that a failed load says which
 * library was at fault. One test opens it with a bad name, one uses the shared `loaded_ffmpeg`
 * instance, and one watches the dynamic loader while the program runs commands that play no video.
 */
#include "media/ffmpeg_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"

namespace orvel::media {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FfmpegLibrary, AMissingLibraryIsNamedWithTheLoadersReason) {
    // Only the second name is replaced, so the error must single out that entry.
    auto library =
        FfmpegLibrary::open({kFfmpegSonames[0], "libswscale.so.0-none", kFfmpegSonames[2], kFfmpegSonames[3]});
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().message(), "Cannot load libswscale.so.0-none, needed to play videos");
    ASSERT_EQ(library.error().causes().size(), 1u);
    EXPECT_THAT(library.error().causes()[0], HasSubstr("libswscale.so.0-none"));
}

TEST(FfmpegLibrary, LoadsOnceAndResolvesEveryFunction) {
    auto first = loaded_ffmpeg();
    ASSERT_TRUE(first) << first.error().report();
    auto second = loaded_ffmpeg();
    ASSERT_TRUE(second);
    // Equal pointers show that the second call reused the first load.
    EXPECT_EQ(*first, *second);
    EXPECT_NE((*first)->codec_name, nullptr);
    EXPECT_STREQ((*first)->codec_name(AV_CODEC_ID_H264), "h264");
}

// The dynamic loader, asked to, names every library it maps on standard
// error; neither printing the version nor setting a still picture maps one
// of FFmpeg's.
TEST(FfmpegLibrary, CommandsWithoutAVideoDoNotLoadIt) {
    testing::DaemonSession session;  // a private X server, no daemon
    testing::write_solid_png(session.home().file("red.png"), 8, 8, testing::kRed);
    const std::map<std::string, std::optional<std::string>> trace{{"LD_DEBUG", "files"}};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"set", session.home().file("red.png")}}) {
        const auto result = session.orvel(arguments, trace);
        ASSERT_EQ(result.status, 0) << arguments.back() << ": " << result.err;
        // Without this check, an empty trace would satisfy the negative expectations below and
        // prove nothing.
        EXPECT_THAT(result.err, HasSubstr("file=")) << "the loader traced nothing";
        for (const char* soname : kFfmpegSonames) EXPECT_THAT(result.err, Not(HasSubstr(soname))) << arguments.back();
    }
}

}  // namespace
}  // namespace orvel::media
