/*
 * Checks two parts of the bridge directly, without a router: the shared set of changed rooms,
 * which is marked and then taken, and the notification status event, which goes out through a
 * recording sink. The set lives outside any fixture, so its test drains it before marking. The
 * status tests write a session and a room into the guarded bridge and then look at what reached
 * the sink.
 */
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace morvel {
namespace {

class RecordingSink final : public EventSink {
 public:
  Result<void> emit(std::string_view event, const Json& payload) override {
    events.push_back({std::string(event), payload});
    return {};
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST(ChangedRooms, MarksOfOneRoomCombineUntilTaken) {
  (void)take_changed_rooms();
  mark_room_changed("room-a", 0);
  mark_room_changed("room-b", 0);
  // The flag sits between two plain marks: 0, kChangedByRoomTasks, 0 must end as
  // kChangedByRoomTasks, so a later mark adds to the earlier ones and does not overwrite them.
  mark_room_changed("room-a", kChangedByRoomTasks);
  mark_room_changed("room-a", 0);
  auto changed = take_changed_rooms();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed.at("room-a"), kChangedByRoomTasks);
  EXPECT_EQ(changed.at("room-b"), 0);
  EXPECT_TRUE(take_changed_rooms().empty());
}

class NotificationStatusTest : public ::testing::Test {
 protected:
  void open(std::string session, std::string room) {
    auto locked = bridge_.lock("busy");
    (*locked)->session_id = std::move(session);
    (*locked)->room_id = std::move(room);
  }
  Guarded<Bridge> bridge_;
  RecordingSink sink_;
};

TEST_F(NotificationStatusTest, GoesOnlyToTheSessionOfTheOpenRoom) {
  open("session-1", "room-a");
  emit_notification_status(bridge_, sink_, "room-a", kNotificationShown);
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, kNativeEvent);
  EXPECT_EQ(
      compact(sink_.events[0].second),
      R"({"channel":"notification-status","envelope":{"sessionId":"session-1","payload":{"status":"shown"}}})");

  // The count stays at 1 because room-b is not the open room.
  emit_notification_status(bridge_, sink_, "room-b", kNotificationFailed);
  EXPECT_EQ(sink_.events.size(), 1u);
}

TEST_F(NotificationStatusTest, NothingWithoutASessionOrWithABrokenLock) {
  open("", "room-a");
  emit_notification_status(bridge_, sink_, "room-a", kNotificationFailed);
  EXPECT_TRUE(sink_.events.empty());
  // The session is set again so that the poisoned lock is the one remaining reason for silence.
  open("session-1", "room-a");
  (*bridge_.lock("busy")).poison();
  emit_notification_status(bridge_, sink_, "room-a", kNotificationFailed);
  EXPECT_TRUE(sink_.events.empty());
}

}  // namespace
}  // namespace morvel
