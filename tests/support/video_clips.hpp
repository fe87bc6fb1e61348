#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process.hpp"

// Video clips made by the ffmpeg command from its generated sources, so the
// tests need no sample files: solid colours one after another, so that a
// frame's colour says where in the clip it is.
namespace orvel::testing {

struct ColourSegment {
    std::string colour;  // an ffmpeg colour name: "red", "lime", "blue", "white"
    int frames_per_second = 20;
    double seconds = 0.25;
};

struct ClipRecipe {
    std::vector<ColourSegment> segments;
    std::uint32_t width = 160;
    std::uint32_t height = 120;
    // The ffmpeg arguments that pick the encoder, after the input.
    std::vector<std::string> encoder;
};

std::vector<std::string> h264_encoder();
std::vector<std::string> vp9_encoder();

// Writes the clip to `path` with ffmpeg; the test fails when ffmpeg does.
void make_clip(const std::string& path, const ClipRecipe& recipe);

// Runs ffmpeg with `arguments` then `path`; the test fails when it fails.
void run_ffmpeg(const std::string& path, const std::vector<std::string>& arguments);

// The colours named in ColourSegment, as R, G, B.
std::array<std::uint8_t, 3> colour_value(const std::string& name);

}  // namespace orvel::testing
