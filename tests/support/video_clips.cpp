/*
 * Makes test clips by running the ffmpeg command on generated colour sources. make_clip turns a
 * recipe into one filter graph, appends the recipe's encoder arguments and hands all of it to
 * run_ffmpeg, which adds the common flags and fails the test on a non-zero exit. colour_value maps
 * a segment's colour name to its RGB bytes.
 */
#include "support/video_clips.hpp"

#include <cstdlib>
#include <map>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvel::testing {

std::vector<std::string> h264_encoder() {
    // A key frame every five frames, so that damage costs a few frames.
    return {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p"};
}

std::vector<std::string> vp9_encoder() {
    return {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "5", "-pix_fmt", "yuv420p"};
}

namespace {

// The ffmpeg on PATH.
std::string ffmpeg_program() {
    const char* path = std::getenv("PATH");
    std::string_view directories = path != nullptr ? path : "/usr/bin:/bin";
    while (!directories.empty()) {
        const auto colon = directories.find(':');
        const std::string candidate = std::string(directories.substr(0, colon)) + "/ffmpeg";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // With no colon left this was the last entry, so emptying the view ends the loop.
        directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
    }
    return "/usr/bin/ffmpeg";
}

}  // namespace

void run_ffmpeg(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // ffmpeg applies options to the file named after them, so the output path goes last.
    all.push_back(path);
    const ProcessResult result = run_process(ffmpeg_program(), all);
    // ASSERT_EQ returns from this function only; a caller runs on after the failure unless it
    // checks for one.
    ASSERT_EQ(result.status, 0) << "ffmpeg failed making " << path << ": " << result.err;
}

void make_clip(const std::string& path, const ClipRecipe& recipe) {
    // One lavfi graph: a colour source per segment, concatenated. Each
    // segment keeps its own rate, so segments of different rates make a
    // clip of variable frame rate, which passthrough keeps.
    std::string graph;
    std::string inputs;
    for (std::size_t i = 0; i < recipe.segments.size(); ++i) {
        const ColourSegment& segment = recipe.segments[i];
        // Red then blue with the defaults gives color=c=red:s=160x120:r=20:d=0.25[s0]; and its
        // blue twin labelled [s1], then [s0][s1]concat=n=2[out0], five frames of each.
        graph += fmt::format("color=c={}:s={}x{}:r={}:d={}[s{}];", segment.colour, recipe.width, recipe.height,
                             segment.frames_per_second, segment.seconds, i);
        inputs += fmt::format("[s{}]", i);
    }
    graph += fmt::format("{}concat=n={}[out0]", inputs, recipe.segments.size());
    std::vector<std::string> arguments{"-f", "lavfi", "-i", graph, "-fps_mode", "passthrough"};
    arguments.insert(arguments.end(), recipe.encoder.begin(), recipe.encoder.end());
    run_ffmpeg(path, arguments);
}

std::array<std::uint8_t, 3> colour_value(const std::string& name) {
    static const std::map<std::string, std::array<std::uint8_t, 3>> kColours{
        {"red", {255, 0, 0}},       {"lime", {0, 255, 0}}, {"blue", {0, 0, 255}},
        {"white", {255, 255, 255}}, {"black", {0, 0, 0}},  {"yellow", {255, 255, 0}}};
    // A name missing from the table throws std::out_of_range.
    return kColours.at(name);
}

}  // namespace orvel::testing
