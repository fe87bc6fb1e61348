/*
 * Pins the exact text of error reports, where each context() call puts a new message on top and
 * turns the previous one into a cause.
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

namespace orvel {
namespace {

TEST(Error, ReportShowsSingleCauseIndented) {
    Error error = Error("No such file or directory (os error 2)").context("Failed to read config file: /x.toml");
    EXPECT_EQ(error.message(), "Failed to read config file: /x.toml");
    EXPECT_EQ(error.report(),
              "Failed to read config file: /x.toml\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(Error, ReportNumbersSeveralCausesOutermostFirst) {
    Error error = Error("root").context("middle").context("top");
    // Three messages give two causes, because the outermost is the message itself.
    ASSERT_EQ(error.causes().size(), 2u);
    EXPECT_EQ(error.report(), "top\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(Error, ReportWithoutCauseIsTheMessage) { EXPECT_EQ(Error("plain").report(), "plain"); }

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// Each line of the cause is shifted by four spaces, not just the first, so the two before "|"
// become six and the caret still points at its column.
TEST(Error, MultiLineCauseKeepsItsIndentation) {
    Error error =
        Error("TOML parse error at line 1, column 2\n  |\n1 | x\n  | ^").context("Failed to parse config file: c");
    EXPECT_EQ(
        error.report(),
        "Failed to parse config file: c\n\nCaused by:\n    TOML parse error at line 1, column 2\n      |\n    1 | x\n"
        "      | ^");
}

}  // namespace
}  // namespace orvel
