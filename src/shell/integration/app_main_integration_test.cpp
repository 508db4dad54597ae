// The real program on the headless shell against the publisher double: it starts, answers `app_version` and
// `boot` through its control channel as a page would, and quits with status 0; a configuration that does not
// build ends it with one line on standard error and status 101.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <map>
#include <thread>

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

// Runs the built program as a child process in throwaway folders and judges it from outside: by
// its replies on the control socket, its exit status, its standard error and what it leaves on
// disk. `invoke` wraps a command the way a page's call arrives, so replies nest twice: the outer
// "ok" belongs to the channel, the inner one to the command. What the program does on its own is
// found by polling "events" or "state" up to a deadline. The publisher double is declared before
// the processes, so it is destroyed after them.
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
  // An assertion that stops the test, because the nested lookups below presume that both keys are
  // there.
  ASSERT_TRUE(booted.contains("ok")) << compact(booted);
  const Json& answer = booted["ok"]["ok"];
  ASSERT_TRUE(answer.is_object()) << compact(booted);
  EXPECT_TRUE(answer["rooms"].is_array());
  EXPECT_TRUE(answer["allowed"].is_boolean());
  EXPECT_TRUE(answer.contains("policy"));

  // The room state task runs: its first pass tells the page the safety state.
  bool safety_state = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!safety_state && std::chrono::steady_clock::now() < deadline) {
    // A reply without "ok" counts as an empty list, so a failed poll only costs a round.
    for (const Json& event :
         program.request(Json{{"op", "events"}, {"window", "main"}}).value("ok", Json::array())) {
      // The event name is tested first, so the payload is read for native events only; the `||`
      // keeps an earlier hit when later events in the batch differ.
      safety_state = safety_state || (event.value("event", "") == "native-event" &&
                                      event["payload"].value("channel", "") == "safety-state");
    }
    if (!safety_state) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(safety_state);

  const Json state = program.request(Json{{"op", "state"}});
  ASSERT_TRUE(state["ok"]["windows"].is_array()) << compact(state);
  EXPECT_EQ(state["ok"]["windows"][0]["label"], "main");
  EXPECT_EQ(state["ok"]["windows"][0]["title"], std::string(kProductName));

  EXPECT_TRUE(program.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(program.exited(60s), 0) << program.standard_error();
  // Read only after the exit, when nothing more can be written; a single stray warning fails the
  // test.
  EXPECT_EQ(program.standard_error(), "");
}

// A room on the local network that never expires.
constexpr std::string_view kLink =
    "morvel://join/"
    "#HM3-"
    "eyJ2IjozLCJtb2RlIjoibGFuIiwicmV0ZW50aW9uIjoicm9vbSIsImV4cGlyZXNBdCI6MCwicmVsYXlVcmwiOiIiLCJzZWNyZXQiOiJQ"
    "TkZWVVlMQXNpeVA2OURlMjB5cWFGclFPaTFMQ29FRFhzQV9QLWdiRGZrIn0";

// Success of the second launch is its exit with status 0, without a connect to its own control
// socket; the hand-over itself is seen only through the first program's events.
TEST(DesktopProgram, ASecondLaunchHandsItsLinkToTheFirstAndEnds) {
  fakes::PublisherSim sim;
  fakes::TemporaryDirectory root;
  fakes::TemporaryDirectory runtime;
  // All three processes share this runtime folder, so it is the data directory alone that decides
  // between handing over and running beside.
  const std::map<std::string, std::string> environment = {{"MORVEL_SERVICES_CONFIG", sim.services_config()},
                                                          {"XDG_RUNTIME_DIR", runtime.path().string()}};
  DesktopProcess first(root.path(), environment);
  ASSERT_TRUE(first.connect()) << first.standard_error();
  (void)first.request(Json{{"op", "events"}, {"window", "main"}});

  // The same data directory (its other folders apart, so its standard error is its own).
  fakes::TemporaryDirectory second_root;
  std::map<std::string, std::string> same_data = environment;
  // `extra` is applied after the profile's own variables, so this replaces the second root's data
  // folder, while the control socket stays under the second root.
  same_data["XDG_DATA_HOME"] = (root.path() / "data").string();
  DesktopProcess second(second_root.path(), same_data, {std::string(kLink)});
  EXPECT_EQ(second.exited(60s), 0) << second.standard_error();

  // The first emitted the link's invitation once (the program path opens nothing) and shows its window.
  int opened = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (opened == 0 && std::chrono::steady_clock::now() < deadline) {
    const Json events = first.request(Json{{"op", "events"}, {"window", "main"}});
    for (const Json& event : events.value("ok", Json::array())) {
      if (event.value("event", "") == "native-event" &&
          event["payload"].value("channel", "") == "invitation-open") {
        ++opened;
        // The envelope is the link's text after the '#', so the expected value starts at "HM3-".
        EXPECT_EQ(event["payload"]["envelope"], std::string(kLink.substr(kLink.find('#') + 1)));
      }
    }
    if (opened == 0) std::this_thread::sleep_for(100ms);
  }
  // One more read catches a late duplicate. The total of 1 relies on "events" handing out each
  // event once: were the first one delivered again here, the count would be 2.
  for (const Json& event :
       first.request(Json{{"op", "events"}, {"window", "main"}}).value("ok", Json::array())) {
    if (event["payload"].value("channel", "") == "invitation-open") ++opened;
  }
  EXPECT_EQ(opened, 1);
  const Json state = first.request(Json{{"op", "state"}});
  EXPECT_TRUE(state["ok"]["windows"][0].value("visible", false)) << compact(state);

  // The first program is still running here, and that is what makes this a test of two side by
  // side.
  fakes::TemporaryDirectory other_root;
  DesktopProcess beside(other_root.path(), environment);
  ASSERT_TRUE(beside.connect()) << "a second data directory runs beside: " << beside.standard_error();
  EXPECT_TRUE(beside.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(beside.exited(60s), 0);
  EXPECT_TRUE(first.request(Json{{"op", "quit"}}).contains("ok"));
  EXPECT_EQ(first.exited(60s), 0) << first.standard_error();
}

// The program is started from a bundle under the old name, must move that bundle and end, and is
// then met again as a new process. That process is no child of the test, so its end cannot be
// waited for with `exited` and is read from the instance lock instead.
TEST(DesktopProgram, ABundleUnderItsEarlierNameMovesAndReopens) {
  fakes::PublisherSim sim;
  fakes::TemporaryDirectory root;
  fakes::TemporaryDirectory applications;
  const std::filesystem::path old = applications.path() / "砚舟.app";
  std::filesystem::create_directories(old / "Contents/MacOS");
  std::filesystem::create_directories(old / "Contents/Helpers/MorvelServices.app/Contents/MacOS");
  // Copies, so that the move takes place inside the temporary folder and the built binaries stay
  // where they are.
  std::filesystem::copy_file(MORVEL_DESKTOP, old / "Contents/MacOS/morvel-desktop");
  std::filesystem::copy_file(MORVEL_SERVICES_HELPER,
                             old / "Contents/Helpers/MorvelServices.app/Contents/MacOS/MorvelServices");

  // The last argument replaces the default MORVEL_DESKTOP path, so the copy inside the old bundle
  // is what runs.
  DesktopProcess first(root.path(), {{"MORVEL_SERVICES_CONFIG", sim.services_config()}}, {},
                       (old / "Contents/MacOS/morvel-desktop").string());
  EXPECT_EQ(first.exited(60s), 0) << first.standard_error();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(applications.path() / "Ro Kalmet.app/Contents/MacOS/morvel-desktop"));

  // The reopened program (started by the services helper once the first ended) answers on the channel.
  ASSERT_TRUE(first.connect(60s, false)) << first.standard_error();
  // `first` knows a single socket path, so an answer here also shows that the reopened program
  // listens where the earlier one was told to.
  const Json version = invoke(first, "app_version");
  EXPECT_TRUE(version.contains("ok")) << compact(version);
  EXPECT_TRUE(first.request(Json{{"op", "quit"}}).contains("ok"));
  // It has ended once its data directory's lock is free again.
  std::filesystem::path lock;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path() / "data")) {
    if (entry.path().filename() == "instance.lock") lock = entry.path();
  }
  ASSERT_FALSE(lock.empty());
  // A flock belongs to the open file description, so this separate open conflicts with the
  // program's lock for as long as that is held.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  bool free = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    // Success takes the lock for the test itself; closing the descriptor afterwards gives it back.
    free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!free) std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  EXPECT_TRUE(free);
}

TEST(DesktopProgram, AConfigurationThatDoesNotBuildEndsWithOneLineAnd101) {
  fakes::TemporaryDirectory root;
  DesktopProcess program(root.path(), {{"MORVEL_TEST_BROKEN_CONFIG", "1"}});
  // A death by signal reads as -1 and a timeout as no value, so neither can pass for 101.
  EXPECT_EQ(program.exited(60s), 101);
  EXPECT_EQ(program.standard_error(), std::string(kConfigVersionInvalid) + "\n");
}

}  // namespace
}  // namespace morvel
