// Two real programs on the headless shell chat through the publisher double's relay, driven only through
// their control channels as their pages would drive them: both join one internet room, see each other online,
// send both ways with delivery and read receipts, read the history, and one of them starts again and finds
// the conversation in its first page without any message arriving twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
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
namespace fs = std::filesystem;

// One program of the pair: its folders, the running process and every event its main window received.
class Peer {
 public:
  Peer(fs::path root, std::string services) : root_(std::move(root)), services_(std::move(services)) {}

  // Starts the program and boots it as its page would.
  ::testing::AssertionResult start() {
    events_ = Json::array();
    program_ = std::make_unique<DesktopProcess>(
        root_, std::map<std::string, std::string>{{"MORVEL_SERVICES_CONFIG", services_},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"}});
    if (!program_->connect(120s))
      return ::testing::AssertionFailure() << "no control channel\n" << stderr_text();
    const Json booted = program_->request(
        Json{{"op", "invoke"}, {"window", "main"}, {"command", "boot"}, {"args", Json::object()}});
    const Json* page = get_member(booted, "ok");
    if (page == nullptr || !page->contains("ok")) {
      return ::testing::AssertionFailure() << "boot: " << compact(booted);
    }
    return ::testing::AssertionSuccess();
  }

  // Quits through the control channel and waits for the program to end.
  std::optional<int> quit() {
    (void)program_->request(Json{{"op", "quit"}});
    return program_->exited(90s);
  }

  Json legacy(std::string_view channel, Json argument) {
    return program_->legacy(channel, std::move(argument));
  }

  // Asks until the channel answers a value (the first policy check completes while the program starts).
  Json legacy_when_ready(std::string_view channel, const Json& argument) {
    return program_->legacy_until(channel, argument,
                                  [](const Json& answer) { return answer.contains("ok"); });
  }

  Json request(Json line) { return program_->request(std::move(line)); }

  // Takes the main window's new events into the ones kept.
  void collect() {
    const Json taken = program_->request(Json{{"op", "events"}, {"window", "main"}}, 30s);
    const Json* list = get_member(taken, "ok");
    if (list == nullptr || !list->is_array()) return;
    for (const Json& event : *list) events_.push_back(event);
  }

  // The payloads of the session channel `channel` under `session` among the events kept.
  std::vector<Json> session_payloads(std::string_view channel, std::string_view session) const {
    std::vector<Json> payloads;
    for (const Json& event : events_) {
      if (event.value("event", "") != "native-event") continue;
      const Json& native = event["payload"];
      if (native.value("channel", "") != channel) continue;
      if (native["envelope"].value("sessionId", "") != session) continue;
      payloads.push_back(native["envelope"]["payload"]);
    }
    return payloads;
  }

  // Collects events every 200 ms until `done` holds (`wait` at most); whether it held.
  bool collect_until(const std::function<bool()>& done, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int round = 0; round < 3000; ++round) {
      collect();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string events_text() const { return compact(events_); }
  pid_t pid() const { return program_ ? program_->pid() : -1; }
  std::string stderr_text() const { return program_ ? program_->standard_error() : std::string(); }

 private:
  fs::path root_;
  std::string services_;
  std::unique_ptr<DesktopProcess> program_;
  Json events_ = Json::array();
};

// The other member's profile in `profiles` is online.
bool other_online(const Json& profiles) {
  const Json* list = get_member(profiles, "ok");
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& profile : *list) {
    if (!profile.value("self", true) && profile.value("online", false)) return true;
  }
  return false;
}

std::vector<std::string> message_ids(const Json& messages) {
  std::vector<std::string> ids;
  if (!messages.is_array()) return ids;
  for (const Json& message : messages) ids.push_back(message.value("messageId", ""));
  return ids;
}

std::vector<std::string> message_texts(const Json& messages) {
  std::vector<std::string> texts;
  if (!messages.is_array()) return texts;
  for (const Json& message : messages) texts.push_back(message.value("text", ""));
  return texts;
}

constexpr std::string_view kSessionA = "0a6f1c2d-3e4a-4b5c-8d6e-7f8091a2b3c4";
constexpr std::string_view kSessionB = "1b7e2d3c-4f5a-4c6b-9d7e-8f90a1b2c3d4";
constexpr std::string_view kSessionB2 = "2c8f3e4d-5a6b-4d7c-ae8f-90a1b2c3d4e5";
constexpr std::string_view kHello = "你好，乙";
constexpr std::string_view kReply = "你好，甲";

// A generates an internet room code; A and B open the room with it under kSessionA and kSessionB and wait
// until each lists the other online (every 200 ms, 120 s at most: a loaded machine takes its time).
::testing::AssertionResult meet(Peer& a, Peer& b, std::string& code, Json& profiles_a, Json& profiles_b) {
  const Json generated =
      a.legacy_when_ready("room-generate-code", Json{{"mode", "internet"}, {"retention", "room"}});
  if (!generated.contains("ok") || !generated["ok"].is_string())
    return ::testing::AssertionFailure() << compact(generated) << a.stderr_text();
  code = generated["ok"].get<std::string>();
  const Json started_a = a.legacy_when_ready(
      "room-start",
      Json{{"sessionId", kSessionA}, {"roomCode", code}, {"alias", "甲"}, {"roomName", "测试房间"}});
  if (!started_a.contains("ok"))
    return ::testing::AssertionFailure() << compact(started_a) << a.stderr_text();
  const Json started_b =
      b.legacy_when_ready("room-start", Json{{"sessionId", kSessionB}, {"roomCode", code}, {"alias", "乙"}});
  if (!started_b.contains("ok"))
    return ::testing::AssertionFailure() << compact(started_b) << b.stderr_text();

  bool a_sees_b = false;
  bool b_sees_a = false;
  const auto meeting = std::chrono::steady_clock::now() + 120s;
  for (int round = 0; round < 600 && !(a_sees_b && b_sees_a); ++round) {
    profiles_a = a.legacy("room-profiles", Json{{"sessionId", kSessionA}});
    profiles_b = b.legacy("room-profiles", Json{{"sessionId", kSessionB}});
    a_sees_b = other_online(profiles_a);
    b_sees_a = other_online(profiles_b);
    if (std::chrono::steady_clock::now() >= meeting) break;
    if (!(a_sees_b && b_sees_a)) std::this_thread::sleep_for(200ms);
  }
  if (!a_sees_b) return ::testing::AssertionFailure() << compact(profiles_a) << a.stderr_text();
  if (!b_sees_a) return ::testing::AssertionFailure() << compact(profiles_b) << b.stderr_text();
  return ::testing::AssertionSuccess();
}

// How many times `peer` received message `id` under `session`.
int times_received(const Peer& peer, std::string_view session, const std::string& id) {
  int count = 0;
  for (const Json& message : peer.session_payloads("room-message", session)) {
    if (message.value("messageId", "") == id) ++count;
  }
  return count;
}

// Whether `peer` holds a receipt of its message `id` under `session` whose `count` ("delivered", "read")
// is 1.
bool receipt_with(const Peer& peer, std::string_view session, const std::string& id, std::string_view count) {
  for (const Json& receipt : peer.session_payloads("room-receipt", session)) {
    if (receipt.value("messageId", "") == id && receipt.value(count, 0) == 1) return true;
  }
  return false;
}

// The process ids of `parent`'s children whose command name is `name`.
std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read from the last ")".
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name)
      found.push_back(static_cast<pid_t>(std::stol(pid_text)));
  }
  return found;
}

// Two programs on profiles of their own against one double, started and met in one internet room.
class PairChat : public ::testing::Test {
 protected:
  ::testing::AssertionResult start_and_meet() {
    for (const char* name : {"a", "b"}) {
      const testing_desktop::ToolRun init =
          testing_desktop::run_in_profile(root_.path() / name, MORVEL_DEVTOOL, {"profile-init"});
      if (init.status != 0) return ::testing::AssertionFailure() << "profile-init: " << init.output;
    }
    if (::testing::AssertionResult started = a_.start(); !started) return started;
    if (::testing::AssertionResult started = b_.start(); !started) return started;
    return meet(a_, b_, code_, profiles_a_, profiles_b_);
  }

  fakes::PublisherSim sim_;
  fakes::TemporaryDirectory root_;
  Peer a_{root_.path() / "a", sim_.services_config()};
  Peer b_{root_.path() / "b", sim_.services_config()};
  std::string code_;
  Json profiles_a_;
  Json profiles_b_;
};

TEST_F(PairChat, TwoProgramsChatBothWaysWithReceiptsHistoryAndARestart) {
  // 1–2. A generates an internet room code; both open the room with it and list each other online.
  ASSERT_TRUE(start_and_meet());
  Peer& a = a_;
  Peer& b = b_;
  const std::string& code = code_;
  const Json& profiles_a = profiles_a_;
  const Json& profiles_b = profiles_b_;
  // Each knows the other's build supports message actions, images and stickers.
  for (const Json* profiles : {&profiles_a, &profiles_b}) {
    for (const Json& profile : (*profiles)["ok"]) {
      if (profile.value("self", true)) continue;
      EXPECT_EQ(profile["messageActions"], 1) << compact(profile);
      EXPECT_EQ(profile["images"], 1) << compact(profile);
      EXPECT_EQ(profile["stickers"], 1) << compact(profile);
    }
  }

  // 3. A sends; B gets it once under its session, A the delivery receipt and never the message itself.
  const Json sent =
      a.legacy("room-send", Json{{"sessionId", kSessionA}, {"payload", Json{{"text", kHello}}}});
  ASSERT_TRUE(sent.contains("ok")) << compact(sent);
  EXPECT_EQ(sent["ok"]["receipt"]["deliveryState"], "sending") << compact(sent);
  const std::string hello_id = sent["ok"].value("messageId", "");
  ASSERT_FALSE(hello_id.empty()) << compact(sent);
  EXPECT_TRUE(b.collect_until([&] { return times_received(b, kSessionB, hello_id) >= 1; }, 60s))
      << b.events_text() << b.stderr_text();
  EXPECT_TRUE(a.collect_until([&] { return receipt_with(a, kSessionA, hello_id, "delivered"); }, 60s))
      << a.events_text();
  b.collect();
  EXPECT_EQ(times_received(b, kSessionB, hello_id), 1) << b.events_text();
  for (const Json& message : b.session_payloads("room-message", kSessionB)) {
    if (message.value("messageId", "") != hello_id) continue;
    EXPECT_EQ(message["text"], kHello) << compact(message);
    EXPECT_EQ(message["profile"]["alias"], "甲") << compact(message);
  }
  EXPECT_EQ(times_received(a, kSessionA, hello_id), 0) << a.events_text();

  // 4. B, with its window in front, marks everything read; A gets the read receipt. B replies.
  const Json focused = b.request(Json{{"op", "window"}, {"label", "main"}, {"action", "focus"}});
  ASSERT_TRUE(focused.contains("ok")) << compact(focused);
  const Json read = b.legacy("room-mark-all-read", Json{{"sessionId", kSessionB}});
  ASSERT_TRUE(read.contains("ok")) << compact(read);
  EXPECT_EQ(read["ok"]["readIds"], Json::array({hello_id})) << compact(read);
  EXPECT_TRUE(a.collect_until([&] { return receipt_with(a, kSessionA, hello_id, "read"); }, 60s))
      << a.events_text();
  const Json reply =
      b.legacy("room-send", Json{{"sessionId", kSessionB}, {"payload", Json{{"text", kReply}}}});
  ASSERT_TRUE(reply.contains("ok")) << compact(reply);
  const std::string reply_id = reply["ok"].value("messageId", "");
  EXPECT_TRUE(a.collect_until([&] { return times_received(a, kSessionA, reply_id) == 1; }, 60s))
      << a.events_text();
  EXPECT_TRUE(b.collect_until([&] { return receipt_with(b, kSessionB, reply_id, "delivered"); }, 60s))
      << b.events_text();

  // 5. B's history lists both, oldest first, in full and as its first page.
  const std::vector<std::string> both = {hello_id, reply_id};
  const Json history = b.legacy("room-history", Json{{"sessionId", kSessionB}});
  ASSERT_TRUE(history.contains("ok")) << compact(history);
  EXPECT_EQ(message_ids(history["ok"]), both) << compact(history);
  EXPECT_EQ(message_texts(history["ok"]),
            (std::vector<std::string>{std::string(kHello), std::string(kReply)}));
  const Json page = b.legacy("room-history-page", Json{{"sessionId", kSessionB}});
  ASSERT_TRUE(page.contains("ok")) << compact(page);
  EXPECT_EQ(message_ids(page["ok"]["messages"]), both) << compact(page);
  EXPECT_EQ(page["ok"]["hasMore"], false) << compact(page);

  // B quits and starts again: the new session's first page holds both, and neither arrives again.
  EXPECT_EQ(b.quit(), 0) << b.stderr_text();
  ASSERT_TRUE(b.start());
  const Json again =
      b.legacy_when_ready("room-start", Json{{"sessionId", kSessionB2}, {"roomCode", code}, {"alias", "乙"}});
  ASSERT_TRUE(again.contains("ok")) << compact(again) << b.stderr_text();
  EXPECT_EQ(message_ids(again["ok"]["initialHistory"]["messages"]), both) << compact(again);
  // The room meets again (the service checks after the first one hold); whatever its tasks forward meanwhile
  // must not repeat a message.
  Json profiles_again;
  EXPECT_TRUE(b.collect_until(
      [&] {
        profiles_again = b.legacy("room-profiles", Json{{"sessionId", kSessionB2}});
        return other_online(profiles_again);
      },
      90s))
      << compact(profiles_again) << b.events_text();
  b.collect();
  EXPECT_EQ(times_received(b, kSessionB2, hello_id), 0) << b.events_text();
  EXPECT_EQ(times_received(b, kSessionB2, reply_id), 0) << b.events_text();

  EXPECT_EQ(a.quit(), 0) << a.stderr_text();
  EXPECT_EQ(b.quit(), 0) << b.stderr_text();
}

// The relay's sockets live in the program's services helper. When that helper dies mid-conversation the room
// reconnects through a new one, and every message sent before, during and after arrives exactly once, with
// its delivery receipt.
TEST_F(PairChat, NoMessageIsLostOrDoubledWhenTheServicesHelperDies) {
  ASSERT_TRUE(start_and_meet());
  Peer& a = a_;
  Peer& b = b_;

  std::vector<std::string> ids;
  const auto send = [&](int n) {
    const Json sent = a.legacy("room-send", Json{{"sessionId", kSessionA},
                                                 {"payload", Json{{"text", "消息 " + std::to_string(n)}}}});
    ASSERT_TRUE(sent.contains("ok")) << compact(sent) << a.stderr_text();
    ids.push_back(sent["ok"].value("messageId", ""));
    ASSERT_FALSE(ids.back().empty()) << compact(sent);
  };
  for (int n = 0; n < 3; ++n) send(n);
  ASSERT_TRUE(b.collect_until([&] { return times_received(b, kSessionB, ids.back()) >= 1; }, 60s))
      << b.events_text();

  // A's helper dies; A goes on sending while its room has no socket.
  const std::vector<pid_t> helpers = children_named(a.pid(), "MorvelServices");
  ASSERT_EQ(helpers.size(), 1u) << "A's services helper";
  ASSERT_EQ(::kill(helpers.front(), SIGKILL), 0);
  for (int n = 3; n < 8; ++n) send(n);

  // Everything arrives once, and A learns of each delivery.
  EXPECT_TRUE(b.collect_until(
      [&] {
        return std::ranges::all_of(
            ids, [&](const std::string& id) { return times_received(b, kSessionB, id) >= 1; });
      },
      120s))
      << b.events_text() << a.stderr_text();
  EXPECT_TRUE(a.collect_until(
      [&] {
        return std::ranges::all_of(
            ids, [&](const std::string& id) { return receipt_with(a, kSessionA, id, "delivered"); });
      },
      120s))
      << a.events_text() << a.stderr_text();
  // A new helper carries the room now, and B's reply reaches A through it.
  const std::vector<pid_t> now = children_named(a.pid(), "MorvelServices");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front(), helpers.front());
  const Json reply =
      b.legacy("room-send", Json{{"sessionId", kSessionB}, {"payload", Json{{"text", std::string(kReply)}}}});
  ASSERT_TRUE(reply.contains("ok")) << compact(reply);
  const std::string reply_id = reply["ok"].value("messageId", "");
  EXPECT_TRUE(a.collect_until([&] { return times_received(a, kSessionA, reply_id) == 1; }, 60s))
      << a.events_text();

  b.collect();
  a.collect();
  for (const std::string& id : ids) EXPECT_EQ(times_received(b, kSessionB, id), 1) << id << b.events_text();
  EXPECT_EQ(times_received(a, kSessionA, reply_id), 1) << a.events_text();
  const Json history = b.legacy("room-history", Json{{"sessionId", kSessionB}});
  ASSERT_TRUE(history.contains("ok")) << compact(history);
  EXPECT_EQ(message_ids(history["ok"]).size(), ids.size() + 1) << compact(history);

  EXPECT_EQ(a.quit(), 0) << a.stderr_text();
  EXPECT_EQ(b.quit(), 0) << b.stderr_text();
}

#else
TEST(PairChat, TwoProgramsChatBothWaysWithReceiptsHistoryAndARestart) {
  GTEST_SKIP() << "the profile tool is built in development builds only";
}
TEST(PairChat, NoMessageIsLostOrDoubledWhenTheServicesHelperDies) {
  GTEST_SKIP() << "the profile tool is built in development builds only";
}
#endif

}  // namespace
}  // namespace morvel
