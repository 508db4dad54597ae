/*
 * Tests the JSON answers built from local records: the saved-room list, the unread summary and the
 * safety state. The fixture fills rooms in memory over a scratch store, and many checks compare
 * compact text, so the order of keys counts too. One test replays oracle vectors, and the safety
 * test swaps the process-wide policy state for its own and puts it back.
 */
#include "bridge/app_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "control/policy.h"
#include "morvel/clock.h"
#include "morvel/record_store.h"
#include "test_support.h"
#include "view_test_support.h"

namespace morvel {
namespace {

using fakes::parsed;

// Local records on a real store in a temporary directory; rooms are built in code.
class AppViewsTest : public ::testing::Test {
 protected:
  AppViewsTest() : records_(fakes::open_scratch_store(directory_), SecretBytes(32, 5)) {}

  // emplace leaves an existing room untouched, so a test opens each id once. The returned Meta is
  // the stored one, and changes to it show in the views.
  Meta& open_room(const std::string& room, std::uint64_t unread, Json extra = Json::object()) {
    Meta meta;
    meta.code = "code";
    meta.peer = "self-" + room;
    meta.alias = "me";
    meta.name = "name " + room;
    meta.unread = unread;
    meta.extra = std::move(extra);
    return records_.rooms.emplace(room, RoomEntry(std::move(meta))).first->second.meta;
  }

  // Declared before records_, whose store opens inside it: members are built in this order and
  // destroyed in reverse, so the store goes before its directory.
  fakes::TemporaryDirectory directory_;
  LocalRecords records_;
};

TEST_F(AppViewsTest, SavedRoomsListsOpenAndLockedRoomsById) {
  Meta& crowded = open_room("room-b", 3,
                            parsed(R"({"retention":"burn","mode":"auto","expiresAt":5,)"
                                   R"("roomAvatar":{"image":"img"},"avatarIndex":7})"));
  // The room's own `peer` id falls in the middle of the member ids and is left out by the loop
  // below, so its place in the avatar list shows that the view adds it and sorts it in.
  crowded.peer = "m05";
  for (int n = 0; n < 12; ++n) {
    if (n == 5) continue;
    const std::string id = (n < 10 ? "m0" : "m") + std::to_string(n);
    crowded.members.emplace(id, Json{{"avatarIndex", n}, {"avatarImage", "i" + std::to_string(n)}});
  }
  // Capital Z sorts before small m by byte value, so this member comes first in the list.
  crowded.members.emplace("Z-first", Json::object());
  open_room("room-left", 4, Json{{"left", true}});
  open_room("room-d", 0, Json(nullptr));
  records_.unopened_rooms.push_back(UnopenedRoom{"room-c", "error"});
  records_.unopened_rooms.push_back(UnopenedRoom{"room-a", "error"});

  const Json list = saved_rooms_view(records_);
  // Of five rooms the left one is missing; the others are sorted by id across open and unopened
  // rooms, giving a, b, c, d.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(
      compact(list[0]),
      R"({"id":"room-a","name":"已保存房间 · 待解锁","unavailable":true,"retention":"room","unread":0})");
  EXPECT_EQ(list[2]["id"], "room-c");
  EXPECT_EQ(
      compact(list[3]),
      R"({"id":"room-d","name":"name room-d","alias":"me","unread":0,"retention":null,"expiresAt":null,)"
      R"("mode":null,"roomAvatar":"","roomAvatarMembers":[{"peerId":"self-room-d","avatarIndex":null,)"
      R"("avatarImage":null}]})");
  const Json& item = list[1];
  EXPECT_EQ(json_object_keys(item),
            (std::vector<std::string>{"id", "name", "alias", "unread", "retention", "expiresAt", "mode",
                                      "roomAvatar", "roomAvatarMembers"}));
  EXPECT_EQ(item["retention"], "burn");
  EXPECT_EQ(item["roomAvatar"], "img");
  std::vector<std::string> peers;
  for (const Json& entry : item["roomAvatarMembers"]) peers.push_back(entry["peerId"].get<std::string>());
  // Eleven numbered members, Z-first and the own id make 13 entries; the list keeps the first nine
  // by id, which drops m08 to m11.
  EXPECT_EQ(peers,
            (std::vector<std::string>{"Z-first", "m00", "m01", "m02", "m03", "m04", "m05", "m06", "m07"}));
  EXPECT_EQ(compact(item["roomAvatarMembers"][6]), R"({"peerId":"m05","avatarIndex":7,"avatarImage":null})");
  EXPECT_EQ(compact(item["roomAvatarMembers"][1]), R"({"peerId":"m00","avatarIndex":0,"avatarImage":"i0"})");
}

TEST_F(AppViewsTest, UnreadSummaryLeavesOutLeftAndReadRooms) {
  open_room("room-b", 0);
  open_room("room-left", 4, Json{{"left", true}});
  const Json empty = unread_state_view(records_);
  EXPECT_EQ(json_object_keys(empty), (std::vector<std::string>{"revision", "total", "rooms"}));
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["rooms"], Json::array());
  open_room("room-c", 2);
  open_room("room-a", 5, Json{{"left", false}});
  const Json next = unread_state_view(records_);
  EXPECT_EQ(next["revision"], empty["revision"].get<std::uint64_t>() + 1);
  // room-c was added first, yet the rooms come sorted by id; the total below is 5 + 2 = 7.
  EXPECT_EQ(compact(next["rooms"]), R"([{"id":"room-a","unread":5},{"id":"room-c","unread":2}])");
  EXPECT_EQ(next["total"], 7);
}

// Summaries are built under the records' lock, by whichever thread holds it; the revision counter alone
// orders them. Here the threads only read the same records at once.
TEST_F(AppViewsTest, RevisionsDistinctAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kSummaries = 1000;
  open_room("room-a", 2);
  // Sized before the threads start and written by one thread per element, so the results need no
  // lock of their own.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &seen, t] {
      const LocalRecords& records = records_;
      for (int i = 0; i < kSummaries; ++i)
        seen[t].push_back(unread_state_view(records)["revision"].get<std::uint64_t>());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& revisions : seen) {
    // Sorted with no equal neighbours means strictly increasing within a thread; the same
    // neighbour check on the merged, sorted list finds duplicates between threads.
    EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
    EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end()), revisions.end());
    all.insert(all.end(), revisions.begin(), revisions.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kSummaries));
  EXPECT_EQ(next_unread_revision(), all.back() + 1);
}

// The oracle's saved-room list, unread summary (its revision aside: it depends on the process) and safety
// state, byte for byte.
TEST(AppViewsOracleTest, VectorsByteForByte) {
  std::size_t checked = 0;
  for (const Json& vector : fakes::oracle_view_vectors()) {
    const Json& input = vector["input"];
    const Json expected = vector["answer"].value("ok", Json());
    const std::string command = vector["command"].get<std::string>();
    if (command != "saved-rooms-view" && command != "unread-state-view" && command != "safety-state-view")
      continue;
    SCOPED_TRACE(vector["name"].get<std::string>());
    fakes::TemporaryDirectory directory;
    LocalRecords records(fakes::open_scratch_store(directory), SecretBytes(32, 0));
    // Kept in a named variable because value() returns a temporary, while items() only refers to
    // the object it walks.
    const Json rooms = input.value("rooms", Json::object());
    for (const auto& [id, meta] : rooms.items()) {
      records.rooms.emplace(id, RoomEntry(value_of(read_room_meta(meta))));
    }
    for (const Json& id : input.value("unopened", Json::array())) {
      records.unopened_rooms.push_back(UnopenedRoom{id.get<std::string>(), "error"});
    }
    if (command == "saved-rooms-view") {
      EXPECT_EQ(compact(saved_rooms_view(records)), compact(expected));
    } else if (command == "unread-state-view") {
      Json summary = unread_state_view(records);
      summary["revision"] = expected["revision"];
      EXPECT_EQ(compact(summary), compact(expected));
    } else {
      EXPECT_EQ(compact(safety_state_of(input["control"])), compact(expected));
    }
    ++checked;
  }
  // Vectors of other commands are skipped, so without this count a set holding none of the three
  // would pass unnoticed.
  EXPECT_EQ(checked, 3u);
}

TEST(SafetyStateTest, FlagsFixedControlFromThePolicy) {
  FakeClock clock;
  PolicyState state("test-key", clock);
  PolicyState* previous = install_policy_state(&state);
  // The blocked phase shows up only inside `control`; the four flags keep their fixed values.
  set_held_status(state, Json{{"phase", "blocked"}, {"notice", "n"}});
  const Json safety = safety_state_view();
  // Put back before `state` goes out of scope, since the process-wide pointer would otherwise
  // dangle into later tests.
  install_policy_state(previous);
  EXPECT_EQ(compact(safety),
            R"({"textOnly":false,"images":true,"stickers":true,"contentChecking":false,"control":)" +
                compact(policy_status(state)) + "}");
  EXPECT_EQ(compact(safety_state_of(Json{{"x", 1}})),
            R"({"textOnly":false,"images":true,"stickers":true,"contentChecking":false,"control":{"x":1}})");
}

}  // namespace
}  // namespace morvel
