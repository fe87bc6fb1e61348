/*
 * Checks that an output becomes a JSON object with sorted keys and a negative x kept, and that a
 * list converts each output the same way.
 */
#include "display/output.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::display {
namespace {

TEST(OutputJson, CarriesTheSixKeysInSortedOrder) {
    const Output monitor{"DP-1", -1920, 0, 1920, 1080, true};
    EXPECT_EQ(to_json(monitor).dump(), R"({"height":1080,"name":"DP-1","primary":true,"width":1920,"x":-1920,"y":0})");
    const std::vector<Output> monitors{monitor, {"HDMI-1", 0, 0, 1280, 1024, false}};
    EXPECT_EQ(nlohmann::json(monitors)[1], to_json(monitors[1]));
}

}  // namespace
}  // namespace orvel::display
