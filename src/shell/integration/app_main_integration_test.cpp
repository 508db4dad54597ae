// The real program on the headless shell against the publisher double: it starts, answers `app_version` and
// `boot` through its control channel as a page would, and quits with status 0; a configuration that does not
// build ends it with one line on standard error and status 101.
#include <gtest/gtest.h>

#include "control/update_release.h"
#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "shell/app_config.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

Json invoke(DesktopProcess& program, std::string_view command) {
  return program.request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", command}, {"args", Json::object()}});
}

TEST(DesktopProgram, AnswersThroughItsControlChannelAndQuits) {
  fakes::PublisherSim sim;
  fakes::TemporaryDirectory root;
  DesktopProcess program(root.path(), {{"MORVEL_SERVICES_CONFIG", sim.services_config()}});
  ASSERT_TRUE(program.connect()) << program.standard_error();

  const Json version = invoke(program, "app_version");
  const Json expected_version = Json{{"ok", std::string(kApplicationVersion)}};
  EXPECT_EQ(version.value("ok", Json()), expected_version) << compact(version);

  const Json booted = invoke(program, "boot");
  ASSERT_TRUE(booted.contains("ok")) << compact(booted);
  const Json& answer = booted["ok"]["ok"];
  ASSERT_TRUE(answer.is_object()) << compact(booted);
  EXPECT_TRUE(answer["rooms"].is_array());
  EXPECT_TRUE(answer["allowed"].is_boolean());
  EXPECT_TRUE(answer.contains("policy"));

  const Json state = program.request(Json{{"op", "state"}});
  ASSERT_TRUE(state["ok"]["windows"].is_array()) << compact(state);
  EXPECT_EQ(state["ok"]["windows"][0]["label"], "main");
  EXPECT_EQ(state["ok"]["windows"][0]["title"], std::string(kProductName));

  EXPECT_TRUE(program.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(program.exited(60s), 0) << program.standard_error();
  EXPECT_EQ(program.standard_error(), "");
}

TEST(DesktopProgram, AConfigurationThatDoesNotBuildEndsWithOneLineAnd101) {
  fakes::TemporaryDirectory root;
  DesktopProcess program(root.path(), {{"MORVEL_TEST_BROKEN_CONFIG", "1"}});
  EXPECT_EQ(program.exited(60s), 101);
  EXPECT_EQ(program.standard_error(), std::string(kConfigVersionInvalid) + "\n");
}

}  // namespace
}  // namespace morvel
