// The real program on the headless shell while the publisher double pauses the service: the settings, safety,
// update and local text model states still answer through the `legacy` command, and a channel behind the
// usage gate is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

Json legacy(DesktopProcess& program, std::string_view channel) {
  Json args = Json::object();
  args["channel"] = channel;
  args["args"] = Json::array({nullptr});
  return program.request(Json{{"op", "invoke"}, {"window", "main"}, {"command", "legacy"}, {"args", args}});
}

TEST(DesktopProgramSettings, StateChannelsAnswerWhileTheServiceIsPaused) {
  fakes::PublisherSim sim;
  sim.set_knobs(Json::parse(R"({"control":{"phase":"paused"}})"));
  fakes::TemporaryDirectory root;
  DesktopProcess program(root.path(), {{"MORVEL_SERVICES_CONFIG", sim.services_config()}});
  ASSERT_TRUE(program.connect()) << program.standard_error();

  const Json protection = legacy(program, "protection-state");
  ASSERT_TRUE(protection.contains("ok")) << compact(protection);
  EXPECT_EQ(protection["ok"]["ok"]["mode"], "basic") << compact(protection);

  const Json safety = legacy(program, "safety-state");
  ASSERT_TRUE(safety.contains("ok")) << compact(safety);
  EXPECT_EQ(safety["ok"]["ok"]["images"], true) << compact(safety);
  EXPECT_TRUE(safety["ok"]["ok"].contains("control")) << compact(safety);

  const Json update = legacy(program, "update-state");
  ASSERT_TRUE(update.contains("ok")) << compact(update);
  EXPECT_TRUE(update["ok"]["ok"]["available"].is_boolean()) << compact(update);

  const Json model = legacy(program, "local-ai-state");
  ASSERT_TRUE(model.contains("ok")) << compact(model);
  EXPECT_EQ(model["ok"]["ok"]["status"], "disabled") << compact(model);
  EXPECT_EQ(model["ok"]["ok"]["totalBytes"], 815'310'432) << compact(model);

  // Behind the usage gate, the import is refused while the service is paused.
  const Json import = legacy(program, "legacy-import");
  EXPECT_EQ(import.dump().find("软件暂不可用，请等待后台恢复授权") != std::string::npos, true)
      << compact(import);

  EXPECT_TRUE(program.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(program.exited(60s), 0) << program.standard_error();
}

}  // namespace
}  // namespace morvel
