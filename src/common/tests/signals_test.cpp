#include "common/signals.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace morvel {
namespace {

namespace asio = boost::asio;

// How a spawned waiting coroutine ended, if it has.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<bool> value;

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

void spawn_wait(asio::io_context& context, WakeSignal& signal, Outcome& outcome,
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(context, signal.wait(), asio::bind_cancellation_slot(slot, [&outcome](std::exception_ptr e) {
                   outcome.done = true;
                   outcome.error = e;
                 }));
}

template <class T>
void spawn_changed(asio::io_context& context, WatchReceiver<T>& receiver, Outcome& outcome) {
  asio::co_spawn(context, receiver.changed(), [&outcome](std::exception_ptr e, bool changed) {
    outcome.done = true;
    outcome.error = e;
    if (!e) outcome.value = changed;
  });
}

// Runs what is ready. A context that ran out of work stops, so it is restarted first.
void drain(asio::io_context& context) {
  context.restart();
  context.poll();
}

// The context is declared before the signals in each test so that it outlives them: a signal that goes away
// hands its parked waiters back to the context.

TEST(WakeSignal, WaiterWakesOnNotifyButNotInsideIt) {
  asio::io_context context;
  WakeSignal signal;
  Outcome outcome;
  spawn_wait(context, signal, outcome);
  drain(context);
  EXPECT_FALSE(outcome.done);

  signal.notify();
  EXPECT_FALSE(outcome.done);  // resumed on its executor, not by the notifier
  drain(context);
  EXPECT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(signal.take());  // the wake went to the waiter
}

TEST(WakeSignal, RemembersOneWakeForTheNextWait) {
  asio::io_context context;
  WakeSignal signal;
  signal.notify();
  signal.notify();  // absorbed into the stored wake

  Outcome first;
  spawn_wait(context, signal, first);
  drain(context);
  EXPECT_TRUE(first.done);

  Outcome second;
  spawn_wait(context, signal, second);
  drain(context);
  EXPECT_FALSE(second.done);
  signal.notify();
  drain(context);
  EXPECT_TRUE(second.done);
}

TEST(WakeSignal, TakeConsumesTheStoredWake) {
  WakeSignal signal;
  EXPECT_FALSE(signal.take());
  signal.notify();
  EXPECT_TRUE(signal.take());
  EXPECT_FALSE(signal.take());
}

TEST(WakeSignal, CancelledWaiterLosesNoWake) {
  asio::io_context context;
  WakeSignal signal;
  asio::cancellation_signal cancel;
  Outcome outcome;
  spawn_wait(context, signal, outcome, cancel.slot());
  drain(context);
  cancel.emit(asio::cancellation_type::terminal);
  drain(context);
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.aborted());

  signal.notify();  // nobody waits any more: stored
  EXPECT_TRUE(signal.take());
}

TEST(WakeSignal, NotifyFromAnotherThreadWakesARunningContext) {
  asio::io_context context;
  auto signal = std::make_shared<WakeSignal>();
  Outcome outcome;
  spawn_wait(context, *signal, outcome);
  drain(context);  // parked before the runner starts
  std::thread runner([&context] { context.run(); });
  signal->notify();
  runner.join();  // run() returns only once the woken coroutine has finished
  EXPECT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.error);
}

TEST(WakeSignal, DroppedSignalAbortsItsWaiter) {
  asio::io_context context;
  auto signal = std::make_unique<WakeSignal>();
  Outcome outcome;
  spawn_wait(context, *signal, outcome);
  drain(context);
  signal.reset();
  drain(context);
  EXPECT_TRUE(outcome.done);
  EXPECT_TRUE(outcome.aborted());
}

struct Counter {
  int value = 0;
};

TEST(Watch, ReceiverWakesOnAChangeAndSeesTheValue) {
  asio::io_context context;
  WatchSender<Counter> sender;
  WatchReceiver<Counter> receiver = sender.subscribe();
  EXPECT_FALSE(receiver.has_changed());

  Outcome outcome;
  spawn_changed(context, receiver, outcome);
  drain(context);
  EXPECT_FALSE(outcome.done);

  // An update that reports no change publishes nothing.
  EXPECT_FALSE(sender.update([](Counter&) { return false; }));
  drain(context);
  EXPECT_FALSE(outcome.done);

  EXPECT_TRUE(sender.update([](Counter& c) {
    c.value = 7;
    return true;
  }));
  drain(context);
  ASSERT_TRUE(outcome.done);
  EXPECT_EQ(outcome.value, true);
  EXPECT_FALSE(receiver.has_changed());  // marked seen by changed()
  EXPECT_EQ(receiver.value().value, 7);
}

TEST(Watch, DroppingTheSenderClosesAfterUnseenChanges) {
  asio::io_context context;
  auto sender = std::make_optional<WatchSender<Counter>>();
  WatchReceiver<Counter> receiver = sender->subscribe();
  WatchWriter<Counter> writer = sender->writer();
  writer.send(Counter{3});
  sender.reset();
  EXPECT_TRUE(receiver.closed());

  Outcome unseen;
  spawn_changed(context, receiver, unseen);
  drain(context);
  EXPECT_EQ(unseen.value, true);  // the last change still arrives
  EXPECT_EQ(receiver.read().value, 3);

  Outcome closed;
  spawn_changed(context, receiver, closed);
  drain(context);
  EXPECT_EQ(closed.value, false);
}

TEST(Watch, ReplacingTheSenderWakesTheOldChannelsWaiter) {
  asio::io_context context;
  WatchSender<Counter> sender;
  WatchReceiver<Counter> receiver = sender.subscribe();
  Outcome outcome;
  spawn_changed(context, receiver, outcome);
  drain(context);
  EXPECT_FALSE(outcome.done);

  sender = WatchSender<Counter>();
  drain(context);
  EXPECT_EQ(outcome.value, false);
  EXPECT_FALSE(sender.subscribe().closed());
}

TEST(Watch, NewReceiverStartsAtTheCurrentVersion) {
  WatchSender<Counter> sender;
  sender.send(Counter{1});
  WatchReceiver<Counter> late = sender.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.value().value, 1);
  sender.send(Counter{2});
  EXPECT_TRUE(late.has_changed());
}

}  // namespace
}  // namespace morvel
