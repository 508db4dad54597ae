/*
 * Checks boot, which runs the opening job, starts the task pairs of the rooms and answers a
 * snapshot, and also checks snapshot called alone. The fixture replaces the opening job with one
 * that fills the shared slot from prepared records after a delay, which makes overlapping boots
 * testable. Single tests then set the privacy lock, the policy, a poisoned lock or a damaged
 * stored item to reach one particular refusal or fallback.
 */
#include "shell/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "control/policy_cache.h"
#include "shell_fixture.h"

namespace morvel {
namespace {

using namespace std::chrono_literals;

class BootTest : public fakes::ShellFixture {
 protected:
  // The records are prepared but the slot stays empty, so a test that wants a successful snapshot
  // without a boot has to call fill_slot first.
  BootTest() {
    prepared_ = make_records();
    first_ = add_room(prepared_, 1);
    second_ = add_room(prepared_, 2);
    put_message(prepared_, first_, "m-1");
    newest_first_ = put_message(prepared_, first_, "m-2");
    newest_second_ = put_message(prepared_, second_, "m-3");
    // The opening as the real one behaves: it holds the slot's lock while it opens, and an opening finds the
    // records already there and returns at once.
    open_records_ = [this]() -> Result<void> {
      // Counted before the lock, so jobs_ is the number of calls while openings_ counts only those
      // that filled the slot.
      ++jobs_;
      // Held through the sleep below: a second job waits here and then finds the slot filled.
      // Releasing it earlier would let both jobs open.
      auto slot = state_.records.lock(kRecordsBusy);
      if (!slot) return std::unexpected(slot.error());
      if (**slot) return {};
      std::this_thread::sleep_for(100ms);
      ++openings_;
      **slot = prepared_;
      return {};
    };
  }

  std::vector<std::string> room_ids(const Json& answer) {
    std::vector<std::string> ids;
    for (const Json& room : answer["rooms"]) ids.push_back(room["id"].get<std::string>());
    return ids;
  }

  SharedRecords prepared_;
  std::string first_;
  std::string second_;
  std::int64_t newest_first_ = 0;
  std::int64_t newest_second_ = 0;
  std::atomic<int> jobs_{0};
  std::atomic<int> openings_{0};
};

// The rooms are expected in order of their ids, so the two ids are sorted before the comparison.
// The order of the answer's keys is checked as well.
TEST_F(BootTest, OpensStartsEveryRoomAndAnswersTheSnapshot) {
  Result<Json> answer = run(boot(app()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(openings_, 1);
  std::vector<std::string> expected = {first_, second_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(room_ids(*answer), expected);
  std::vector<std::string> keys;
  for (auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rooms", "allowed", "policy"}));
  EXPECT_EQ((*answer)["allowed"], true);
  EXPECT_TRUE(json_equal((*answer)["policy"], policy_status()));
  EXPECT_EQ(stub_tasks_->mailboxes, 2);
  EXPECT_EQ(stub_tasks_->transports, 2);
  // Started in list order, each room's mailbox task before its transport task.
  EXPECT_EQ(stub_tasks_->started,
            (std::vector<std::string>{"mailbox " + expected[0], "transport " + expected[0],
                                      "mailbox " + expected[1], "transport " + expected[1]}));
  EXPECT_EQ(watermark(first_), newest_first_);
  EXPECT_EQ(watermark(second_), newest_second_);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BootTest, PrivacyLockRefusesBeforeAnyOpening) {
  (*session_lock_.state.lock("busy"))->locked = true;
  EXPECT_EQ(error_of(run(boot(app()))), kAppLocked);
  EXPECT_EQ(error_of(snapshot(app())), kAppLocked);
  // The job counter shows that the refusal comes before the opening and not after it.
  EXPECT_EQ(jobs_, 0);
  EXPECT_EQ(stub_tasks_->mailboxes, 0);
}

TEST_F(BootTest, TwoBootsAtOnceOpenOnceAndStartOnePairPerRoom) {
  auto a = boost::asio::co_spawn(io_, boot(app()), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io_, boot(app()), boost::asio::use_future);
  // The zero waits only poll, so get() is reached once both boots have finished and cannot block.
  ASSERT_TRUE(run_until([&] {
    return a.wait_for(0s) == std::future_status::ready && b.wait_for(0s) == std::future_status::ready;
  }));
  Result<Json> first = a.get();
  Result<Json> second = b.get();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Both boots ran the job, but the second one found the records there, hence two jobs and one
  // opening.
  EXPECT_EQ(jobs_, 2);
  EXPECT_EQ(openings_, 1);
  EXPECT_TRUE(json_equal((*first)["rooms"], (*second)["rooms"]));
  EXPECT_EQ(room_ids(*first).size(), 2u);
  EXPECT_EQ(stub_tasks_->mailboxes, 2);
  EXPECT_EQ(stub_tasks_->transports, 2);
  EXPECT_EQ((*state_.tasks.lock(kTasksBusy))->size(), 2u);
}

// The first room gets a newer message and the second a planted watermark of 12345. The second boot
// must move the first forward and put the second back to its newest message, without touching the
// running pairs.
TEST_F(BootTest, BootAgainStartsNoSecondPairAndResetsEveryWatermark) {
  ASSERT_TRUE(run(boot(app())).has_value());
  const std::int64_t newer = put_message(prepared_, first_, "m-4");
  (**notifications_.watermark.lock(kNotificationsBusy))[second_] = 12345;
  ASSERT_TRUE(run(boot(app())).has_value());
  EXPECT_EQ(openings_, 1);
  EXPECT_EQ(stub_tasks_->mailboxes, 2);
  EXPECT_EQ(stub_tasks_->transports, 2);
  EXPECT_EQ(watermark(first_), newer);
  EXPECT_EQ(watermark(second_), newest_second_);
}

TEST_F(BootTest, OpeningErrorsAndAJobThatDidNotComplete) {
  open_records_ = []() -> Result<void> { return err_text("找不到记录目录"); };
  EXPECT_EQ(error_of(run(boot(app()))), "找不到记录目录");
  // An exception from the job is turned into the general boot error, and its own text does not
  // reach the caller. An error the job returns is passed on unchanged, as the case above shows.
  open_records_ = []() -> Result<void> { throw std::runtime_error("stopped"); };
  EXPECT_EQ(error_of(run(boot(app()))), kBootFailed);
  // An opening that answers success but left the slot empty.
  open_records_ = []() -> Result<void> { return {}; };
  // Success of the job is not taken as proof that records exist; the empty slot is noticed when it
  // is read.
  EXPECT_EQ(error_of(run(boot(app()))), kRecordsOpening);
  EXPECT_EQ(stub_tasks_->mailboxes, 0);
}

TEST_F(BootTest, AFailingCheckpointSyncWritesItsLineAndBootGoesOn) {
  // A plain string stored under the checkpoint item makes the sync fail on its content while the
  // store itself keeps working.
  with(prepared_, [](LocalRecords& r) {
    EXPECT_TRUE(vault_put(r.store, kCheckpointItem, Json("not a checkpoint")).has_value());
  });
  Result<Json> answer = run(boot(app()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The failure is visible only in this one line; the answer still lists both rooms.
  ASSERT_EQ(lines_.size(), 1u);
  const std::string prefix(kCheckpointNotRestoredLine);
  EXPECT_EQ(lines_[0], prefix + std::string(kCheckpointInvalid));
  EXPECT_EQ(room_ids(*answer).size(), 2u);
}

// The opening itself succeeds here, so the error can only come from starting the room tasks.
TEST_F(BootTest, ABrokenTasksLockEndsBootWithConnectionBusy) {
  (*state_.tasks.lock(kTasksBusy)).poison();
  EXPECT_EQ(error_of(run(boot(app()))), kTasksBusy);
  EXPECT_EQ(stub_tasks_->mailboxes, 0);
}

TEST_F(BootTest, SnapshotBeforeTheRecordsAreOpen) {
  EXPECT_EQ(error_of(snapshot(app())), kRecordsOpening);
  (*state_.records.lock(kRecordsBusy)).poison();
  EXPECT_EQ(error_of(snapshot(app())), kRecordsBusy);
}

// The slot holds two rooms, yet the answer lists none: a version that is not allowed is decided
// before the records are read.
TEST_F(BootTest, SnapshotWhileTheVersionIsNotAllowed) {
  fill_slot(prepared_);
  policy_.state.version_allowed = false;
  Result<Json> answer = snapshot(app());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(json_equal((*answer)["rooms"], Json::array()));
  EXPECT_EQ((*answer)["allowed"], false);
  EXPECT_TRUE(json_equal((*answer)["policy"], policy_status()));
  // Not even a broken records lock is touched.
  (*prepared_->lock(kRecordsBusy)).poison();
  // The poisoned lock would give kRecordsBusy if the snapshot took it, so success shows that it
  // did not.
  EXPECT_TRUE(snapshot(app()).has_value());
}

TEST_F(BootTest, SnapshotAllowedFollowsTheUsageGateAndABrokenRecordsLockIsBusy) {
  fill_slot(prepared_);
  PolicyState unconfirmed{policy_.signer.key, policy_.clock};
  install_policy_state(&unconfirmed);
  Result<Json> answer = snapshot(app());
  // The installed pointer refers to a local object, so the fixture's state goes back before the
  // first assertion that could leave the test early.
  install_policy_state(&policy_.state);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["allowed"], false);
  // Here the rooms are still listed although `allowed` is false, in contrast to a version that is
  // not allowed.
  EXPECT_EQ((*answer)["rooms"].size(), 2u);
  (*prepared_->lock(kRecordsBusy)).poison();
  // With rooms to be read, the poisoned lock now does end the snapshot.
  EXPECT_EQ(error_of(snapshot(app())), kRecordsBusy);
}

}  // namespace
}  // namespace morvel
