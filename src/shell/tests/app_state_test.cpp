/*
 * Checks how a room's two background tasks, mailbox and transport, are started and stopped, using
 * stubs that only count and record. start_room_tasks reads the records, writes the room's
 * notification watermark, then takes the tasks lock and adds a pair unless the room has one;
 * stop_room_tasks removes and cancels that pair. The fixture puts records with one room into the
 * shared state, and the error tests poison one lock at a time to see which failures end a start.
 */
#include "shell/app_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell_fixture.h"

namespace morvel {
namespace {

class RoomTasksTest : public fakes::ShellFixture {
 protected:
  RoomTasksTest() {
    records_ = make_records();
    room_ = add_room(records_, 1);
    fill_slot(records_);
  }

  // Waits for both counts to match, since tasks begin and end as the loop runs and not inside the
  // start or stop call. The cancelled count adds up over a test: stopping one pair and starting
  // another ends at (2, 2).
  bool settled(int running, int cancelled) {
    return run_until([&] { return stub_tasks_->running == running && stub_tasks_->cancelled == cancelled; });
  }

  SharedRecords records_;
  std::string room_;
};

TEST_F(RoomTasksTest, ARoomWithoutMessagesGetsWatermarkZero) {
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  EXPECT_EQ(watermark(room_), 0);
  EXPECT_EQ(stub_tasks_->started, (std::vector<std::string>{"mailbox " + room_, "transport " + room_}));
  EXPECT_TRUE(settled(2, 0));
}

// The message arrives between the two starts, so the second start moves the watermark to it while
// the task counts stay at one pair.
TEST_F(RoomTasksTest, EveryStartWritesTheWatermarkButARunningPairStays) {
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  const std::int64_t newest = put_message(records_, room_, "m-1");
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  EXPECT_EQ(watermark(room_), newest);
  EXPECT_EQ(stub_tasks_->mailboxes, 1);
  EXPECT_EQ(stub_tasks_->transports, 1);
}

TEST_F(RoomTasksTest, StopThenStartMakesAFreshPair) {
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  ASSERT_TRUE(settled(2, 0));
  stop_room_tasks(app(), room_);
  // The entry is gone as soon as the stop returns, whereas the end of its two tasks has to be
  // waited for.
  EXPECT_TRUE((*state_.tasks.lock(kTasksBusy))->empty());
  ASSERT_TRUE(settled(0, 2));
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  EXPECT_EQ(stub_tasks_->mailboxes, 2);
  EXPECT_TRUE(settled(2, 2));
}

TEST_F(RoomTasksTest, StoppingARoomWithoutAPairDoesNothing) {
  const std::string other = add_room(records_, 2);
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  ASSERT_TRUE(settled(2, 0));
  stop_room_tasks(app(), other);
  EXPECT_EQ((*state_.tasks.lock(kTasksBusy))->size(), 1u);
  // A broken lock: nothing either, and no failure.
  (*state_.tasks.lock(kTasksBusy)).poison();
  // Stopping reports nothing, so the proof is that both tasks of the pair are still running.
  stop_room_tasks(app(), room_);
  EXPECT_TRUE(settled(2, 0));
}

// Both threads spin on `go` so that their starts overlap as closely as possible, and the rounds
// repeat because a single one could miss the race. Each round stops the previous pair first, so
// the totals grow by exactly one.
TEST_F(RoomTasksTest, TwoConcurrentStartsOfOneRoomMakeOnePair) {
  for (int round = 0; round < 20; ++round) {
    stop_room_tasks(app(), room_);
    std::atomic<bool> go{false};
    auto start = [&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(start_room_tasks(app(), room_).has_value());
    };
    std::thread a(start);
    std::thread b(start);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(stub_tasks_->mailboxes, round + 1);
    EXPECT_EQ(stub_tasks_->transports, round + 1);
  }
}

TEST_F(RoomTasksTest, ErrorsOfTheRecordsAndTheTasksLock) {
  // An empty slot means the records are still opening, while a poisoned slot lock is reported as
  // busy.
  AppState empty;
  EXPECT_EQ(error_of(start_room_tasks(app_over(empty), room_)), kRecordsOpening);
  (*empty.records.lock(kRecordsBusy)).poison();
  EXPECT_EQ(error_of(start_room_tasks(app_over(empty), room_)), kRecordsBusy);

  (*state_.tasks.lock(kTasksBusy)).poison();
  EXPECT_EQ(error_of(start_room_tasks(app(), room_)), kTasksBusy);
  // The watermark is written before the tasks lock is taken.
  EXPECT_EQ(watermark(room_), 0);
  EXPECT_EQ(stub_tasks_->mailboxes, 0);
}

// Unlike the tasks lock, a failure of the watermark lock does not end the start.
TEST_F(RoomTasksTest, ABrokenWatermarkLockStillStartsThePair) {
  (*notifications_.watermark.lock(kNotificationsBusy)).poison();
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  EXPECT_EQ(stub_tasks_->mailboxes, 1);
  EXPECT_EQ(stub_tasks_->transports, 1);
}

TEST_F(RoomTasksTest, TheCallbackSendsRoomChangedWithOnlyTheIdAndMarksTheRoom) {
  ASSERT_TRUE(start_room_tasks(app(), room_).has_value());
  ASSERT_TRUE(stub_tasks_->callback);
  (void)take_changed_rooms();
  // This mark of 0 comes before the callback's own, and the room must still appear once, with the
  // callback's value.
  mark_room_changed(room_, 0);
  stub_tasks_->callback(room_);
  auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, kRoomChangedEvent);
  Json expected = Json::object();
  expected["id"] = room_;
  EXPECT_TRUE(json_equal(events[0].payload, expected));
  EXPECT_EQ(events[0].payload.size(), 1u);
  auto changed = take_changed_rooms();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.at(room_), kChangedByRoomTasks);
}

}  // namespace
}  // namespace morvel
