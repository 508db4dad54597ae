// Test helper: a profile made by the profile tool (MORVEL_DEVTOOL) and the real program on it against a
// publisher double of the test's own, booted as its page would boot it; quit and reaped when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel::testing_desktop {

#ifdef MORVEL_DEVTOOL

class BootedProgramTest : public ::testing::Test {
 protected:
  ::testing::AssertionResult start() {
    auto started = start_booted_program(root_.path(), MORVEL_DEVTOOL, sim_.services_config());
    if (!started) return ::testing::AssertionFailure() << started.error();
    program_ = std::move(*started);
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (program_ == nullptr) return;
    EXPECT_TRUE(program_->request(Json{{"op", "quit"}}).contains("ok"));
    EXPECT_EQ(program_->exited(90s), 0) << program_->standard_error();
  }

  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  std::unique_ptr<DesktopProcess> program_;
};

#endif  // MORVEL_DEVTOOL

}  // namespace morvel::testing_desktop
