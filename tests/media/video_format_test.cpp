/*
 * Checks the two separate ways a video is recognised: by the first bytes of its content and by the
 * extension of its name. Both work on values in memory, so the names need not belong to real
 * files.
 */
#include "media/video_format.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvel::media {
namespace {

// The span only borrows the text, so the string has to outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct ContentCase {
    const char* what;
    // A std::string built from s literals keeps its length, where a plain C string would end at
    // the first zero byte.
    std::string head;
    bool video;
};

TEST(LooksLikeVideo, KnowsTheContainersByTheirFirstBytes) {
    using namespace std::string_literals;
    // The literals are split after the size bytes because a hex escape takes in every hex digit
    // that follows: unsplit, \x20 would swallow the f of ftyp. An ftyp or RIFF start is not
    // enough; the brand or form type after it decides.
    const ContentCase cases[] = {
        {"MP4",
         "\0\0\0\x20"
         "ftypisom\0\0\2\0"s,
         true},
        {"QuickTime",
         "\0\0\0\x14"
         "ftypqt  \0\0\0\0"s,
         true},
        {"QuickTime without ftyp",
         "\0\0\0\x08"
         "wide\0\0\0\0mdat"s,
         true},
        {"Matroska", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01"s, true},
        {"AVI",
         "RIFF\x10\0\0\0"
         "AVI LIST"s,
         true},
        {"WAVE is RIFF but no video",
         "RIFF\x10\0\0\0"
         "WAVEfmt "s,
         false},
        {"HEIF still",
         "\0\0\0\x18"
         "ftypheic\0\0\0\0"s,
         false},
        {"AVIF still",
         "\0\0\0\x1c"
         "ftypavif\0\0\0\0"s,
         false},
        {"GIF", "GIF89a\x40\0\x30\0"s, false},
        {"PNG", "\x89PNG\r\n\x1a\n"s, false},
        {"HTML", "<!DOCTYPE html><html>"s, false},
        {"too short for a box", "\0\0\0"s, false},
        {"empty", ""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_video(bytes_of(c.head)), c.video) << c.what;
}

TEST(HasVideoName, MatchesTheExtensionsWithoutRegardToCase) {
    for (const char* name : {"a.mp4", "b.WEBM", "c.mkv", "d.avi", "e.Mov", "f.m4v", "/x/y.mp4"})
        EXPECT_TRUE(has_video_name(name)) << name;
    // A bare mp4 has no dot, a.mp4.png counts by its last extension, and a.mp is only part of one.
    for (const char* name : {"a.gif", "mp4", "a.mp4.png", "a.mp", "movie"}) EXPECT_FALSE(has_video_name(name)) << name;
}

}  // namespace
}  // namespace orvel::media
