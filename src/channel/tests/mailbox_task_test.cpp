// The mailbox task's wiring with its passes replaced: what it publishes, and when it ends. Its timing rules
// are the schedule's own tests.
#include "channel/mailbox_task.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "morvel/random.h"
#include "morvel/record_store.h"
#include "room_codes.h"
#include "system/recovery.h"
#include "temporary_directory.h"

namespace morvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parameters, not captures: the coroutine may run after the closure that made it is gone.
asio::awaitable<Result<MailboxPassDone>> fake_pass(std::atomic<int>* passes,
                                                   Result<MailboxPassDone> outcome) {
  // The awaitable is lazy, so the count rises when the pass first runs, not when the hook returns
  // it. It is atomic because test threads poll it while the task runs.
  ++*passes;
  co_return outcome;
}

// A pass that would take an hour; `aborted` tells whether it was abandoned.
asio::awaitable<Result<MailboxPassDone>> endless_pass(std::atomic<int>* passes, std::atomic<bool>* aborted) {
  ++*passes;
  asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
  // as_tuple hands the cancellation back as an error value. With plain use_awaitable it would be
  // thrown, and the next line, which records the abort, would be skipped.
  auto [error] = co_await hour.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) *aborted = true;
  co_return MailboxPassDone{};
}

// A room in a record store on disk, with the task's passes faked. The directory is declared before
// the records because the constructor opens the database inside it; the counters are atomic
// because the task and the side threads share them.
class MailboxTaskTest : public ::testing::Test {
 protected:
  MailboxTaskTest()
      : records_(share_local_records(LocalRecords(
            open_record_store((directory_.path() / "chat.sqlite").string(), view(random_secret(32))).value(),
            random_secret(32)))) {
    auto guard = records_->lock(kRecordsBusy);
    room_ = add_room(**guard, fakes::lasting_room_code(3), "me", "").value();
  }

  // Builds hooks with an open gate whose passes are counted and answered by `outcome`, which is
  // asked once per pass with its kind. The closure keeps `this`, so the hooks must not outlive the
  // fixture.
  MailboxTaskHooks hooks(std::function<Result<MailboxPassDone>(MailboxPass)> outcome) {
    MailboxTaskHooks h;
    h.usage_gate = [] { return true; };
    h.recovery = &recovery_;
    // A plain lambda, not a coroutine: it works out the outcome here and passes it by value, so
    // the coroutine's frame holds nothing that belongs to the closure.
    h.pass = [this, outcome](SharedRecords, std::string, RoomChanged, MailboxPass kind) {
      return fake_pass(&passes_, outcome(kind));
    };
    return h;
  }

  // Runs the task until it ends or `limit` passes; answers whether it ended.
  bool run(MailboxTaskHooks h, std::chrono::seconds limit, const std::function<void()>& meanwhile = {}) {
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io,
                   run_mailbox_watch(
                       room_, [this](std::string_view) { ++changes_; }, records_, std::move(h)),
                   [&](std::exception_ptr error) {
                     // An exception that escapes the task would arrive here, so the test fails on
                     // it instead of counting it as a normal end.
                     EXPECT_FALSE(error);
                     ended = true;
                   });
    std::thread side([&] {
      if (meanwhile) meanwhile();
    });
    // Returns as soon as the task ends and no work is left, or at the limit. The completion
    // handler runs on this thread, so `ended` can be a plain bool.
    io.run_for(limit);
    // Joined before returning, because `meanwhile` refers to locals of the calling test.
    side.join();
    return ended;
  }

  Json extra() {
    // The copy to return is made while the guard is still held, so a side thread can call this
    // while the task writes.
    auto guard = records_->lock(kRecordsBusy);
    return (*guard)->rooms.at(room_).meta.extra;
  }
  void set_left() {
    auto guard = records_->lock(kRecordsBusy);
    // Works on a copy and hands it to persist_room, so the stored record and the open room are
    // changed by one call.
    Meta meta = (*guard)->rooms.at(room_).meta;
    meta.extra["left"] = true;
    EXPECT_TRUE(persist_room(**guard, room_, std::move(meta)));
  }

  fakes::TemporaryDirectory directory_;
  SharedRecords records_;
  std::string room_;
  const std::vector<std::string> builtin_ = {"wss://relay.example.invalid"};
  ServiceRecovery recovery_{builtin_, system_clock()};
  std::atomic<int> passes_{0};
  std::atomic<int> changes_{0};
};

TEST_F(MailboxTaskTest, PublishesTheStatusOfEachPassAndEndsWhenTheRoomIsLeft) {
  struct Case {
    const char* name;
    bool fails;
    const char* status;
  };
  const Case cases[] = {{"a pass that succeeds", false, "connected"},
                        {"a pass that fails", true, "retrying"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passes_ = 0;
    changes_ = 0;
    const bool fails = c.fails;
    const bool ended = run(hooks([fails](MailboxPass) -> Result<MailboxPassDone> {
                             if (fails) return err_text("投递暂不可用");
                             return MailboxPassDone{};
                           }),
                           30s, [&] {
                             // The first fetch starts within a second of the task; then the room is left.
                             for (int i = 0; i < 200 && passes_ == 0; ++i) std::this_thread::sleep_for(20ms);
                             // A pass is counted before its status is published. Leaving the room
                             // on the count alone could end the task with no status to check, so
                             // this waits for the key too, up to 200 × 20 ms = 4 s.
                             for (int i = 0; i < 200 && !extra().contains("mailboxStatus"); ++i)
                               std::this_thread::sleep_for(20ms);
                             set_left();
                           });
    EXPECT_TRUE(ended) << "a refresh that finds the room left ends the task";
    EXPECT_GE(passes_.load(), 1);
    EXPECT_EQ(extra()["mailboxStatus"], c.status);
    EXPECT_EQ(extra()["mailboxStatusEpoch"], 0);
    EXPECT_EQ(changes_.load(), 1) << "the first status is news; the same one again is not";
    // Let the room be used again by the next case.
    auto guard = records_->lock(kRecordsBusy);
    // The old status must go as well as the left mark: otherwise the second case would find
    // "mailboxStatus" at once, stop waiting, and compare against "connected".
    Meta meta = (*guard)->rooms.at(room_).meta;
    meta.extra.erase("left");
    meta.extra.erase("mailboxStatus");
    meta.extra.erase("mailboxStatusEpoch");
    EXPECT_TRUE(persist_room(**guard, room_, std::move(meta)));
  }
}

TEST_F(MailboxTaskTest, ARoomThatIsNotOpenEndsTheTaskAtOnce) {
  {
    // Removes the room from the open rooms only; its stored record is not touched. The task has to
    // end within the 5 s without starting a pass.
    auto guard = records_->lock(kRecordsBusy);
    (*guard)->rooms.erase(room_);
  }
  EXPECT_TRUE(run(hooks([](MailboxPass) { return Result<MailboxPassDone>(MailboxPassDone{}); }), 5s));
  EXPECT_EQ(passes_.load(), 0);
}

TEST_F(MailboxTaskTest, AClosedGateStartsNothing) {
  MailboxTaskHooks h = hooks([](MailboxPass) { return Result<MailboxPassDone>(MailboxPassDone{}); });
  h.usage_gate = [] { return false; };
  const bool ended = run(std::move(h), 10s, [&] {
    // Longer than the second in which a first fetch would start, so zero passes is the gate's
    // doing and not a matter of timing. The room is then left to show that the task still ends
    // behind a closed gate.
    std::this_thread::sleep_for(2'500ms);
    set_left();
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(passes_.load(), 0);
}

// Stopping the room's tasks cancels the mailbox task, and its pass in flight is abandoned with it, on a run
// time with several threads.
TEST_F(MailboxTaskTest, CancellingTheTaskAbandonsItsPassInFlight) {
  // Declared before the io_context so that it outlives it: the pass writes through this pointer
  // from a coroutine the context runs.
  std::atomic<bool> aborted{false};
  MailboxTaskHooks h = hooks([](MailboxPass) { return Result<MailboxPassDone>(MailboxPassDone{}); });
  h.pass = [this, &aborted](SharedRecords, std::string, RoomChanged, MailboxPass) {
    return endless_pass(&passes_, &aborted);
  };
  asio::io_context io;
  asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  asio::co_spawn(io, run_mailbox_watch(room_, nullptr, records_, std::move(h)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  std::thread second([&] { io.run_for(30s); });
  std::thread stopper([&] {
    // Cancelling before a pass has begun would prove nothing about one in flight, so this waits
    // for the count, up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && passes_ == 0; ++i) std::this_thread::sleep_for(10ms);
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  });
  // This thread and `second` run the same context. Both return early once the cancelled task
  // leaves no work; a pass that ignored the cancellation would hold them for the full 30 s.
  io.run_for(30s);
  stopper.join();
  second.join();
  EXPECT_EQ(passes_.load(), 1);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(aborted) << "the pass was abandoned, not left running for its hour";
}

}  // namespace
}  // namespace morvel
