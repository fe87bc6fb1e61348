/*
 * Checks where lay_out_canvas puts each output on the shared canvas, using a table of
 * arrangements. Outputs keep their logical positions, moved so that the canvas starts at the
 * origin, unless their pixel sizes would make them overlap; then they go left to right.
 */
#include "wayland/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvel::wayland {
namespace {

TEST(WaylandCanvasLayout, PlacesOutputsAtTheirLogicalPositionsUnlessTheyWouldOverlap) {
    struct Case {
        std::string name;
        // Each entry gives name, logical position, size in pixels and scale, where 120 is scale 1
        // and 240 is scale 2.
        std::vector<OutputGeometry> outputs;
        // In the order of outputs, not of the result. An output that is left out must therefore
        // come last in its case, or the later rectangles would be matched with the wrong outputs.
        std::vector<display::Rect> expected;
    };
    const std::vector<Case> cases = {
        {"side by side at scale 1",
         {{"A", 0, 0, 1280, 720, 120}, {"B", 1280, 0, 800, 600, 120}},
         {{0, 0, 1280, 720}, {1280, 0, 800, 600}}},
        {"shifted to the origin",
         {{"A", -1920, 100, 1920, 1080, 120}, {"B", 0, 0, 1280, 720, 120}},
         {{0, 100, 1920, 1080}, {1920, 0, 1280, 720}}},
        {"one above the other",
         {{"A", 0, 0, 1280, 720, 120}, {"B", 0, 720, 1280, 720, 120}},
         {{0, 0, 1280, 720}, {0, 720, 1280, 720}}},
        // 2560x1440 pixels at scale 2 take 1280x720 of the layout: at its
        // pixel size it would cover B, so both go left to right.
        {"a scaled output beside another",
         {{"B", 1280, 0, 1920, 1080, 120}, {"A", 0, 0, 2560, 1440, 240}},
         {{2560, 0, 1920, 1080}, {0, 0, 2560, 1440}}},
        {"clones stay together",
         {{"A", 0, 0, 1280, 720, 120}, {"B", 0, 0, 1280, 720, 120}},
         {{0, 0, 1280, 720}, {0, 0, 1280, 720}}},
        {"an output of no size is left out",
         {{"A", 0, 0, 1280, 720, 120}, {"B", 1280, 0, 0, 0, 120}},
         {{0, 0, 1280, 720}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const auto laid = lay_out_canvas(each.outputs);
        ASSERT_EQ(laid.size(), each.expected.size());
        for (std::size_t i = 0; i < laid.size(); ++i) {
            // The result may be in another order than the input, so its entry is found by name and
            // the distance from the start of outputs gives the index into expected. In the scaled
            // case A is at index 1 and must get {0, 0, 2560, 1440}, wherever it stands in the
            // result. Names must be unique within a case.
            const auto& named = *std::ranges::find(each.outputs, laid[i].name, &OutputGeometry::name);
            EXPECT_EQ(laid[i].area(), each.expected[&named - each.outputs.data()]) << laid[i].name;
            EXPECT_EQ(laid[i].scale, named.scale);
        }
    }
}

}  // namespace
}  // namespace orvel::wayland
