// The real program on the headless shell with the publisher double's emoji service: "emoji-search" in a
// started room answers the double's pages, a repeated search is answered from the cache, an ended session
// gets no answer, and a paused service stops new searches once the program has rechecked.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "control/integration/publisher_sim_process.h"
#include "desktop_process.h"
#include "morvel/json.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

#ifdef MORVEL_DEVTOOL

using namespace std::chrono_literals;
using testing_desktop::DesktopProcess;

// Drives emoji searches through a live room and compares what the program answers with what the
// publisher double was asked. The fixture boots the program on a fresh profile, has the profile
// tool print a room code and starts a room with it under `kSession`; searches then name that
// session. The double's request log tells a cached answer from a fetched one, and its knobs pause
// the service midway. The steps of the test build on each other, so their order matters.
constexpr std::string_view kSession = "5c2b7e1a-9d3f-4a6b-8c0d-e1f2a3b4c5d6";
constexpr std::string_view kStaleSession = "6d3c8f2b-0e4a-4b7c-9d1e-f2a3b4c5d6e7";
constexpr std::string_view kSessionEnded = "会话已结束";
constexpr std::string_view kServiceUnusable = "软件暂不可用，请等待后台恢复授权";

class EmojiSearchProgram : public ::testing::Test {
 protected:
  ::testing::AssertionResult start_room() {
    auto program =
        testing_desktop::start_booted_program(root_.path(), MORVEL_DEVTOOL, sim_.services_config());
    if (!program) return ::testing::AssertionFailure() << program.error();
    program_ = std::move(*program);
    // Runs in the same profile as the booted program, so it has to follow the boot, which creates
    // that profile.
    const testing_desktop::ToolRun code =
        testing_desktop::run_in_profile(root_.path(), MORVEL_DEVTOOL, {"room-code", "--mode", "internet"},
                                        {{"MORVEL_SERVICES_CONFIG", sim_.services_config()}});
    if (code.status != 0) return ::testing::AssertionFailure() << "room-code: " << code.output;
    // Repeats the start until it is accepted, for 90 seconds by default. The room code is the
    // first line of the tool's output, which also carries its standard error; without a newline
    // the whole output is taken.
    const Json started =
        program_->legacy_until("room-start",
                               Json{{"sessionId", kSession},
                                    {"roomCode", code.output.substr(0, code.output.find('\n'))},
                                    {"alias", "me"}},
                               [](const Json& answer) { return answer.contains("ok"); });
    if (!started.contains("ok")) return ::testing::AssertionFailure() << compact(started);
    return ::testing::AssertionSuccess();
  }
  Json search(std::string_view session, std::string_view query, int page) {
    return program_->legacy("emoji-search", Json{{"sessionId", session}, {"query", query}, {"page", page}});
  }
  // Each comparison adds 0 or 1, so this counts the search requests the double has logged since
  // the last clear.
  std::size_t searches_logged() {
    std::size_t count = 0;
    const Json log = sim_.content_requests();
    for (const Json& entry : log["requests"])
      count += entry["path"].get<std::string>().starts_with("/api/search");
    return count;
  }

  // Runs after a failed assertion too; the pointer is still null when the boot itself failed.
  void TearDown() override {
    if (program_ == nullptr) return;
    EXPECT_TRUE(program_->request(Json{{"op", "quit"}}).contains("ok"));
    EXPECT_EQ(program_->exited(90s), 0) << program_->standard_error();
  }

  // Members are destroyed in reverse order: the program goes first, then its folder, then the
  // double it talks to.
  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  std::unique_ptr<DesktopProcess> program_;
};

TEST_F(EmojiSearchProgram, SearchesInAStartedRoomUntilTheServiceIsPaused) {
  ASSERT_TRUE(start_room()) << (program_ ? program_->standard_error() : "");
  sim_.clear_content_requests();

  // Page 2 is the last one: its 6 items out of 26 leave 20 for page 1.
  const Json second_page = search(kSession, "表情", 2);
  ASSERT_TRUE(second_page.contains("ok")) << compact(second_page) << program_->standard_error();
  EXPECT_EQ(second_page["ok"]["items"].size(), 6u);
  EXPECT_EQ(second_page["ok"]["has_more"], false);
  EXPECT_EQ(second_page["ok"]["total"], 26);
  EXPECT_EQ(search(kSession, "表情", 2), second_page);
  // Equal answers alone would not prove a cache; a single logged request for two searches does.
  EXPECT_EQ(searches_logged(), 1u);

  EXPECT_EQ(search(kStaleSession, "表情", 1), (Json{{"error", kSessionEnded}}));

  sim_.set_knobs(Json{{"control", Json{{"phase", "paused"}}}});
  const Json refreshed = program_->legacy("safety-refresh", Json::object());
  EXPECT_TRUE(refreshed.contains("ok")) << compact(refreshed);
  // A new query each time: an answer already cached is answered without asking the service or its gate.
  Json refused;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // 450 rounds of 200 ms make 90 seconds of sleep; the deadline also bounds the time spent in the
  // requests. The queries run "猫0", "猫1" and so on.
  for (int round = 0; round < 450 && std::chrono::steady_clock::now() < deadline; ++round) {
    refused = search(kSession, "猫" + std::to_string(round), 1);
    if (refused.value("error", "") == kServiceUnusable) break;
    std::this_thread::sleep_for(200ms);
  }
  // After a timeout `refused` holds the last other answer, which then shows up in the failure.
  EXPECT_EQ(refused, (Json{{"error", kServiceUnusable}})) << program_->standard_error();
}

#else
// Bears the same name as the real test, so builds without the tool report it as skipped instead of
// lacking it.
TEST(EmojiSearchProgram, SearchesInAStartedRoomUntilTheServiceIsPaused) {
  GTEST_SKIP() << "the profile tool is built in development builds only";
}
#endif

}  // namespace
}  // namespace morvel
