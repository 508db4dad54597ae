// Test helper: a profile made by the profile tool (MORVEL_DEVTOOL) and the real program on it against a
// publisher double of the test's own, booted as its page would boot it; quit and reaped when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
    using namespace std::chrono_literals;
    const ToolRun init = run_in_profile(root_.path(), MORVEL_DEVTOOL, {"profile-init"});
    if (init.status != 0) return ::testing::AssertionFailure() << "profile-init: " << init.output;
    program_ = std::make_unique<DesktopProcess>(
        root_.path(), std::map<std::string, std::string>{{"MORVEL_SERVICES_CONFIG", sim_.services_config()},
                                                         {"ASAN_OPTIONS", "detect_leaks=0"}});
    if (!program_->connect(120s)) return ::testing::AssertionFailure() << program_->standard_error();
    const Json booted = program_->request(
        Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
    if (!booted.contains("ok")) return ::testing::AssertionFailure() << "boot: " << compact(booted);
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
