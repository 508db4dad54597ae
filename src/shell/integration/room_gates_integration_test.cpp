// The real program on the headless shell against the publisher double, driven through its control channel as
// its page drives it: a lasting room code from the profile tool opens as a room whose answer and state carry
// the expected keys, and the channels' gates answer their texts (an ended session, the privacy lock, a paused
// service).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

#ifdef MORVEL_DEVTOOL

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

constexpr std::string_view kSession = "3d9a4f5e-6b7c-4e8d-bf90-a1b2c3d4e5f6";
constexpr std::string_view kMadeUpSession = "4eab5a6f-7c8d-4f9e-8a01-b2c3d4e5f6a7";
constexpr std::string_view kSessionEnded = "会话已结束，请重新进入房间";
constexpr std::string_view kChatLocked = "聊天已锁定，请先使用 Mac 登录密码解锁";
constexpr std::string_view kServiceUnusable = "软件暂不可用，请等待后台恢复授权";

const std::vector<std::string> kStatusKeys = {
    "retention",     "offlineDelivery", "roomName", "roomAvatar",  "canEditRoomAvatar", "active",
    "mode",          "peerId",          "roomTag",  "securePeers", "transportPeers",    "discovery",
    "communication", "version",         "day",      "relayUrl",    "expiresAt"};
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A profile from the profile tool and the program on it, booted as its page would boot it.
class RoomGates : public ::testing::Test {
 protected:
  ::testing::AssertionResult start() {
    auto started =
        testing_desktop::start_booted_program(root_.path(), MORVEL_DEVTOOL, sim_.services_config());
    if (!started) return ::testing::AssertionFailure() << started.error();
    program_ = std::move(*started);
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    if (program_ == nullptr) return;
    EXPECT_TRUE(program_->request(Json{{"op", "quit"}}).contains("ok"));
    EXPECT_EQ(program_->exited(90s), 0) << program_->standard_error();
  }

  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  std::unique_ptr<DesktopProcess> program_;
};

TEST_F(RoomGates, AToolCodeOpensWithItsKeysAndTheSessionAndLockGatesAnswer) {
  ASSERT_TRUE(start());
  const testing_desktop::ToolRun code =
      testing_desktop::run_in_profile(root_.path(), MORVEL_DEVTOOL, {"room-code", "--mode", "internet"},
                                      {{"MORVEL_SERVICES_CONFIG", sim_.services_config()}});
  ASSERT_EQ(code.status, 0) << code.output;
  const std::string room_code = code.output.substr(0, code.output.find('\n'));

  // A session nobody opened has ended (once the first policy check lets the channels through).
  const Json ended =
      program_->legacy_until("room-state", Json{{"sessionId", kMadeUpSession}},
                             [](const Json& answer) { return answer.value("error", "") == kSessionEnded; });
  EXPECT_EQ(ended, (Json{{"error", kSessionEnded}})) << program_->standard_error();

  const Json started = program_->legacy_until(
      "room-start", Json{{"sessionId", kSession}, {"roomCode", room_code}, {"alias", "owner"}},
      [](const Json& answer) { return answer.contains("ok"); });
  ASSERT_TRUE(started.contains("ok")) << compact(started) << program_->standard_error();
  std::vector<std::string> expected = kStatusKeys;
  for (const char* key : {"alias", "avatarImage", "avatarIndex", "profiles", "savedRoomId", "textDisplay",
                          "initialHistory", "knownPeerIds"}) {
    expected.emplace_back(key);
  }
  EXPECT_EQ(keys_of(started["ok"]), expected) << compact(started);
  EXPECT_EQ(started["ok"]["alias"], "owner");
  EXPECT_EQ(started["ok"]["textDisplay"], "hover");
  EXPECT_EQ(started["ok"]["knownPeerIds"], Json::array());
  EXPECT_EQ(started["ok"]["mode"], "internet");
  EXPECT_EQ(started["ok"]["version"], 3);

  // Once the service is usable, a name no channel has is not turned away by the service gate.
  EXPECT_NE(program_->legacy("no-such-channel", Json()), (Json{{"error", kServiceUnusable}}));

  const Json state = program_->legacy("room-state", Json{{"sessionId", kSession}});
  ASSERT_TRUE(state.contains("ok")) << compact(state);
  EXPECT_EQ(keys_of(state["ok"]), kStatusKeys) << compact(state);
  EXPECT_EQ(state["ok"]["roomTag"], started["ok"]["savedRoomId"]);
  EXPECT_EQ(state["ok"]["relayUrl"], started["ok"]["relayUrl"]);
  // Another session than the open one has ended too.
  EXPECT_EQ(program_->legacy("room-state", Json{{"sessionId", kMadeUpSession}}),
            (Json{{"error", kSessionEnded}}));

  // The privacy lock stops the session channels.
  const Json locked = program_->request(
      Json{{"op", "invoke"}, {"window", "main"}, {"command", "lock_application"}, {"args", Json::object()}});
  ASSERT_TRUE(locked.contains("ok")) << compact(locked);
  EXPECT_EQ(program_->legacy("room-state", Json{{"sessionId", kSession}}), (Json{{"error", kChatLocked}}));
}

TEST_F(RoomGates, AnUnknownChannelWaitsWhileTheServiceIsPaused) {
  sim_.set_knobs(Json{{"control", Json{{"phase", "paused"}}}});
  ASSERT_TRUE(start());
  // The program has read the paused service once its page hears of the policy that disables it.
  bool paused = false;
  Json events = Json::array();
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (int round = 0; round < 450 && !paused && std::chrono::steady_clock::now() < deadline; ++round) {
    const Json taken = program_->request(Json{{"op", "events"}, {"window", "main"}}, 30s);
    for (const Json& event : taken.value("ok", Json::array())) {
      events.push_back(event);
      paused = paused || (event.value("event", "") == "policy-changed" &&
                          event["payload"].value("phase", "") == "disabled");
    }
    if (!paused) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(paused) << compact(events);
  const Json answer = program_->legacy_until(
      "no-such-channel", Json(), [](const Json& got) { return got.value("error", "") == kServiceUnusable; });
  EXPECT_EQ(answer, (Json{{"error", kServiceUnusable}})) << program_->standard_error();
}

#else
TEST(RoomGates, AToolCodeOpensWithItsKeysAndTheSessionAndLockGatesAnswer) {
  GTEST_SKIP() << "the profile tool is built in development builds only";
}
#endif

}  // namespace
}  // namespace morvel
