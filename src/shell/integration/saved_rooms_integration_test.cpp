// The real program on the headless shell against the publisher double, driven through its control channel as
// the page drives it: a room code generated on this device opens as a room, and the saved-room list shows it;
// a room card drawn for a fresh code by the real services helper reads back as that code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop_process.h"
#include "morvel/json.h"
#include "publisher_sim.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

constexpr std::string_view kSession = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// The channel's answer: {"ok": value} or {"error": text}.
Json legacy(DesktopProcess& program, std::string_view channel, Json argument) {
  const Json reply =
      program.request(Json{{"op", "invoke"},
                           {"window", "main"},
                           {"command", "legacy"},
                           {"args", Json{{"channel", channel}, {"args", Json::array({argument})}}}});
  return reply.value("ok", Json{{"error", compact(reply)}});
}

// Asks until the channel answers a value: the first policy check completes while the program starts (at most
// 60 s).
Json legacy_when_ready(DesktopProcess& program, std::string_view channel, const Json& argument) {
  Json answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    answer = legacy(program, channel, argument);
    if (answer.contains("ok")) return answer;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return answer;
}

// The program against the double, booted as the page boots it (that opens the local records), and a room
// code it generated.
class DesktopProgramRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.connect()) << program_.standard_error();
    const Json booted = program_.request(
        Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
    ASSERT_TRUE(booted.contains("ok")) << compact(booted);
    const Json generated =
        legacy_when_ready(program_, "room-generate-code", Json{{"mode", "internet"}, {"retention", "room"}});
    ASSERT_TRUE(generated.contains("ok")) << compact(generated) << program_.standard_error();
    code_ = generated["ok"].get<std::string>();
  }
  void TearDown() override {
    EXPECT_TRUE(program_.request(Json{{"op", "quit"}}).contains("ok"));
    EXPECT_EQ(program_.exited(60s), 0) << program_.standard_error();
  }

  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  DesktopProcess program_{root_.path(), {{"MORVEL_SERVICES_CONFIG", sim_.services_config()}}};
  std::string code_;
};

TEST_F(DesktopProgramRooms, AGeneratedCodeOpensAndIsSaved) {
  DesktopProcess& program = program_;
  const std::string& code = code_;
  EXPECT_TRUE(code.starts_with("HM5-")) << code;

  Json start = Json::object();
  start["sessionId"] = std::string(kSession);
  start["roomCode"] = code;
  start["alias"] = "owner";
  const Json started = legacy(program, "room-start", start);
  ASSERT_TRUE(started.contains("ok")) << compact(started);
  const std::string room = started["ok"]["savedRoomId"].get<std::string>();

  const Json saved = legacy(program, "saved-rooms", Json());
  ASSERT_TRUE(saved.contains("ok")) << compact(saved);
  bool listed = false;
  for (const Json& entry : saved["ok"]) listed = listed || entry.value("id", "") == room;
  EXPECT_TRUE(listed) << compact(saved);
  const Json room_code = legacy(program, "saved-room-code", Json(room));
  EXPECT_EQ(room_code, (Json{{"ok", Json{{"roomCode", code}, {"alias", "owner"}}}}));
}

TEST_F(DesktopProgramRooms, ARoomCardOfAFreshCodeReadsBackAsThatCode) {
  DesktopProcess& program = program_;
  const std::string& code = code_;

  for (const int codec : {1, 2}) {
    SCOPED_TRACE(codec);
    const Json card = legacy(program, "room-card-create",
                             Json{{"invitation", code}, {"codecVersion", codec}, {"styleId", "figma-01"}});
    ASSERT_TRUE(card.contains("ok")) << compact(card).substr(0, 400) << program.standard_error();
    const std::string picture = card["ok"]["dataURL"].get<std::string>();
    EXPECT_TRUE(picture.starts_with("data:image/png;base64,")) << picture.substr(0, 40);
    EXPECT_EQ(card["ok"]["link"], "morvel://join/#" + code);
    EXPECT_EQ(legacy(program, "room-card-decode", Json(picture)), (Json{{"ok", code}}));
  }
}

}  // namespace
}  // namespace morvel
