// Room transport tasks end to end: two or three devices in one process, each with its own records, joined by
// in-memory links. Messages typed on one device appear on the others exactly once and in order, and their
// "delivered" comes back, over an in-order link in mode "internet" and over lossy, duplicating, reordering
// links (one of which fails) in mode "auto"; a member's bad frame resets only that member's session, a
// local fault restarts the routes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "transport_harness.h"

namespace morvel {
namespace {

using fakes::LinkControls;
using fakes::TransportHarness;
using namespace std::chrono_literals;

std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(std::string(prefix) + " " + std::to_string(i));
  return texts;
}

// Sends every text from device `from`, waiting `between` between two, and answers the message ids.
std::vector<std::string> send_all(TransportHarness& h, std::size_t from,
                                  const std::vector<std::string>& texts,
                                  std::chrono::milliseconds between = 0ms) {
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    ids.push_back(h.send_text(from, text));
    if (between > 0ms) h.io.run_for(between);
  }
  return ids;
}

bool all_delivered(TransportHarness& h, std::size_t from, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (h.delivery_state(from, id) != "delivered") return false;
  }
  return true;
}

TEST(RoomTransport, InternetModeDeliversInOrderAndDeliveredComesBack) {
  TransportHarness h(2, "internet");
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  const auto texts = numbered("in order", 8);
  const auto ids = send_all(h, 0, texts);
  ASSERT_TRUE(h.run_until([&] { return all_delivered(h, 0, ids); }))
      << "received so far: " << h.received_texts(1, 0).size();
  EXPECT_EQ(h.received_texts(1, 0), texts);
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u);
  EXPECT_EQ(h.node(1).counters->restarts.load(), 0u);
  // Only the relay route runs in this mode.
  EXPECT_EQ(h.network->counters(std::string(kRouteLan)).carried, 0u);
  EXPECT_GT(h.network->counters(std::string(kRouteInternet)).carried, 0u);
}

TEST(RoomTransport, AutoModeSurvivesLossDuplicationReorderingAndAFailedLink) {
  TransportHarness h(2, "auto");
  const LinkControls lossy{kLocalLinkCapacity, 0.2, 0.1, 0.2};
  h.network->set_controls(std::string(kRouteLan), lossy);
  h.network->set_controls(std::string(kRouteOffline), lossy);
  h.network->set_controls(std::string(kRouteInternet), LinkControls{kRelayLinkCapacity, 0.2, 0.1, 0.2});
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  const auto first = numbered("before the cut", 6);
  auto ids = send_all(h, 0, first, 30ms);
  // The local link fails while frames are in flight: they move to the relay.
  h.network->cut(std::string(kRouteLan), h.node(0).id, h.node(1).id);
  h.network->cut(std::string(kRouteOffline), h.node(0).id, h.node(1).id);
  const auto second = numbered("after the cut", 6);
  const auto more = send_all(h, 0, second, 30ms);
  ids.insert(ids.end(), more.begin(), more.end());
  ASSERT_TRUE(h.run_until([&] { return all_delivered(h, 0, ids); }, 60s))
      << "received so far: " << h.received_texts(1, 0).size();
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(h.received_texts(1, 0), expected) << "every message exactly once, in order";
  std::size_t lost = 0, duplicated = 0;
  for (const std::string_view route : kRoutePreference) {
    lost += h.network->counters(std::string(route)).lost;
    duplicated += h.network->counters(std::string(route)).duplicated;
  }
  EXPECT_GT(lost, 0u) << "the links did lose frames";
  EXPECT_GT(duplicated, 0u) << "the links did duplicate frames";
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u);
  EXPECT_EQ(h.node(1).counters->restarts.load(), 0u);
}

// A bad image chunk from one member resets that member's session only: the task does not restart, and the
// others keep exchanging.
TEST(RoomTransport, BadImageChunkFromOneMemberResetsOnlyThatMember) {
  TransportHarness h(3, "internet");
  for (std::size_t i = 0; i < 3; ++i) h.start(i);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  // Device 2 sends device 0 a chunk whose message id breaks the rules.
  h.with_room(2, [&](LocalRecords& local, RoomEntry& entry) {
    Meta meta = entry.meta;
    Json item = Json::object();
    item["to"] = h.node(0).id;
    item["payload"] =
        Json{{"t", "chunk"}, {"messageId", "!"}, {"fileId", "x"}, {"i", 0}, {"n", 1}, {"data", ""}};
    item["createdAt"] = 1;
    meta.extra["wireOutbox"]["bad-chunk"] = std::move(item);
    ASSERT_TRUE(persist_room(local, h.node(2).room, std::move(meta)));
  });
  const auto texts = numbered("still flowing", 4);
  const auto ids = send_all(h, 1, texts);
  ASSERT_TRUE(h.run_until([&] {
    return h.with_room(2, [](LocalRecords&, RoomEntry& entry) {
      const Json* outbox = get_member(entry.meta.extra, "wireOutbox");
      return outbox == nullptr || !outbox->contains("bad-chunk");
    });
  })) << "the chunk went out";
  ASSERT_TRUE(h.run_until([&] { return all_delivered(h, 1, ids); }));
  EXPECT_EQ(h.received_texts(0, 1), texts);
  EXPECT_EQ(h.received_texts(2, 1), texts);
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u) << "a member's fault never restarts the routes";
  // Device 0 and device 2 find each other again.
  EXPECT_TRUE(h.run_until([&] { return h.established(0, 2) && h.established(2, 0); }));
}

// A local fault (the receiving device's records refuse every write of the room, so storing what arrives
// fails) restarts that device's routes; once the records take writes again the room works again, and the
// message that could not be stored arrives once, before the next.
TEST(RoomTransport, LocalFaultRestartsTheRoutes) {
  TransportHarness h(2, "internet");
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  const auto refuse_room_writes = [&](bool refuse) {
    h.with_room(1, [&](LocalRecords& local, RoomEntry&) {
      ASSERT_TRUE(morvel::refuse_room_writes(local.store.database(), refuse));
    });
  };
  refuse_room_writes(true);
  auto ids = send_all(h, 0, {"during the fault"});
  ASSERT_TRUE(h.run_until([&] { return h.node(1).counters->restarts.load() > 0; }));
  EXPECT_TRUE(h.received_texts(1, 0).empty());
  refuse_room_writes(false);
  const auto after = send_all(h, 0, {"after the restart"});
  ids.insert(ids.end(), after.begin(), after.end());
  ASSERT_TRUE(h.run_until([&] { return all_delivered(h, 0, ids); }));
  EXPECT_EQ(h.received_texts(1, 0), (std::vector<std::string>{"during the fault", "after the restart"}));
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u) << "the sender had no local fault";
  EXPECT_FALSE(h.node(1).counters->ended.load());
}

// A damaged own wire item (its payload not an object) is dropped where the pump takes its snapshot of the
// wire outbox: it never restarts the routes, and the good item beside it is delivered.
TEST(RoomTransport, DamagedOwnWireItemIsDroppedWithoutARestart) {
  TransportHarness h(2, "internet");
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  h.with_room(0, [&](LocalRecords& local, RoomEntry& entry) {
    Meta meta = entry.meta;
    Json item = Json::object();
    item["to"] = h.node(1).id;
    item["payload"] = "not a frame";
    item["createdAt"] = 1;
    meta.extra["wireOutbox"]["broken"] = std::move(item);
    ASSERT_TRUE(persist_room(local, h.node(0).room, std::move(meta)));
  });
  const auto ids = send_all(h, 0, {"beside the damaged item"});
  ASSERT_TRUE(h.run_until([&] { return all_delivered(h, 0, ids); }));
  EXPECT_EQ(h.received_texts(1, 0), std::vector<std::string>{"beside the damaged item"});
  EXPECT_FALSE(h.with_room(0, [](LocalRecords&, RoomEntry& entry) {
    const Json* outbox = get_member(entry.meta.extra, "wireOutbox");
    return outbox != nullptr && outbox->contains("broken");
  }));
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u);
  EXPECT_EQ(h.node(1).counters->restarts.load(), 0u);
}

// The room removed: the next failed pass ends the task instead of restarting it.
TEST(RoomTransport, TaskEndsWhenTheRoomIsGone) {
  TransportHarness h(2, "lan");
  h.start(0);
  h.start(1);
  ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
  h.with_room(0, [&](LocalRecords& local, RoomEntry&) {
    local.rooms.erase(h.node(0).room);
    return 0;
  });
  ASSERT_TRUE(h.run_until([&] { return h.node(0).counters->ended.load(); }));
  EXPECT_EQ(h.node(0).counters->restarts.load(), 0u);
  // Its links went with it: the other side drops the session.
  EXPECT_TRUE(h.run_until([&] { return !h.established(1, 0); }));
}

// Which routes a mode starts.
TEST(RoomTransport, ModeDecidesTheRoutes) {
  struct Case {
    std::string_view mode;
    bool internet, lan, offline;
  };
  for (const Case c : {Case{"internet", true, false, false}, Case{"lan", false, true, false},
                       Case{"offline", false, false, true}, Case{"auto", true, true, true}}) {
    TransportHarness h(2, c.mode);
    h.start(0);
    h.start(1);
    ASSERT_TRUE(h.run_until([&] { return h.all_established(); })) << c.mode;
    const auto routes =
        h.with_room(0, [](LocalRecords&, RoomEntry& entry) { return entry.meta.extra["availableRoutes"]; });
    const Json& names = routes[h.node(1).id];
    const auto has = [&](std::string_view route) {
      for (const Json& name : names) {
        if (name == route) return true;
      }
      return false;
    };
    EXPECT_EQ(has(kRouteInternet), c.internet) << c.mode;
    EXPECT_EQ(has(kRouteLan), c.lan) << c.mode;
    EXPECT_EQ(has(kRouteOffline), c.offline) << c.mode;
  }
}

// The harness never lets its io_context go while a task it started still runs: each task has ended, and so
// released its frame, its sessions and the records, once the harness is gone.
TEST(RoomTransport, EveryTaskHasEndedWhenTheHarnessGoes) {
  std::vector<std::shared_ptr<TransportCounters>> counters;
  {
    TransportHarness h(2, "internet");
    h.start(0);
    h.start(1);
    ASSERT_TRUE(h.run_until([&] { return h.all_established(); }));
    counters = {h.node(0).counters, h.node(1).counters};
  }
  for (const auto& counter : counters) EXPECT_TRUE(counter->ended.load());
}

// Runs `argv` as a child process with this process's environment; answers its exit status (-1 when it could
// not start or ended by a signal).
int run_child(const std::vector<std::string>& argv, pid_t* started = nullptr) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A task that is stopped releases everything it holds, its coroutine frame, its sessions and the records'
// connection, however busy the machine: the two end-to-end cases run again and again in processes of their
// own (so that LeakSanitizer checks each exit) while a load this test starts keeps up to four cores busy. The
// load ends by itself after 120 s and is stopped with the test.
TEST(RoomTransport, EveryTaskIsReleasedAtExitUnderLoad) {
  if (run_child({"stress-ng", "--version"}) != 0) GTEST_SKIP() << "stress-ng is not installed";
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  pid_t load = 0;
  ASSERT_EQ(run_child({"stress-ng", "--cpu", std::to_string(cores), "--timeout", "120s", "--quiet"}, &load),
            0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 4; ++round) {
    for (const char* name : {"RoomTransport.LocalFaultRestartsTheRoutes",
                             "RoomTransport.InternetModeDeliversInOrderAndDeliveredComesBack"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(run_child({self, std::string("--gtest_filter=") + name}), 0) << "round " << round;
    }
  }
  ::kill(load, SIGTERM);
  int status = 0;
  ::waitpid(load, &status, 0);
}

}  // namespace
}  // namespace morvel
