#pragma once

#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/xorg_dummy.hpp"

namespace orvel::testing {

// A test on a private Xorg whose dummy outputs are laid out as the test
// asks, with a daemon session on it: the start every test of several
// monitors shares. `Base` is ::testing::Test or a ::testing::TestWithParam.
template <class Base = ::testing::Test>
class OnDummyOutputs : public Base {
protected:
    // Starts the server with `layout` lit (DUMMY0 off) and a session on it,
    // whose daemon is not started yet. Skips the test without root, which
    // Xorg with the dummy driver needs here, and fails it when the server
    // does not come up; either way `session_` stays empty, so a SetUp
    // returns when it is.
    void start_outputs(const std::vector<XorgDummy::Output>& layout) {
        if (::geteuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root here";
        auto server = XorgDummy::start();
        ASSERT_TRUE(server) << server.error().report();
        xorg_ = std::move(*server);
        ASSERT_TRUE(xorg_->use_layout(layout));
        session_ = std::make_unique<DaemonSession>(xorg_->display());
    }

    // Declared in this order so that the session, and its daemon, end
    // before the server they draw on.
    std::unique_ptr<XorgDummy> xorg_;
    std::unique_ptr<DaemonSession> session_;
};

}  // namespace orvel::testing
