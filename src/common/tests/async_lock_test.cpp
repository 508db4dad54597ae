#include "common/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace morvel {
namespace {

namespace asio = boost::asio;

// One task that waits for the lock and keeps what it got, so the test decides when it lets go.
struct Holder {
  bool done = false;
  bool aborted = false;
  AsyncLockGuard guard;
};

void spawn_acquire(asio::io_context& context, AsyncSemaphore& permits, Holder& holder,
                   asio::cancellation_slot slot = {}) {
  asio::co_spawn(context, permits.acquire(),
                 asio::bind_cancellation_slot(slot, [&holder](std::exception_ptr e, AsyncLockGuard guard) {
                   holder.done = true;
                   holder.guard = std::move(guard);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& error) {
                     holder.aborted = error.code() == asio::error::operation_aborted;
                   }
                 }));
}

void spawn_lock(asio::io_context& context, AsyncMutex& mutex, Holder& holder) {
  asio::co_spawn(context, mutex.lock(), [&holder](std::exception_ptr e, AsyncLockGuard guard) {
    holder.done = true;
    holder.aborted = e != nullptr;
    holder.guard = std::move(guard);
  });
}

void drain(asio::io_context& context) {
  context.restart();
  context.poll();
}

// Which of the holders hold a permit now, as a string of their indexes ("02" = the first and third).
std::string holding(const std::vector<Holder>& holders) {
  std::string out;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (holders[i].guard) out += std::to_string(i);
  }
  return out;
}

// The context outlives the locks in each test: a lock that goes away hands its waiters back to it.

TEST(AsyncMutex, ServesThreeWaitersInArrivalOrderNeverInsideTheRelease) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<Holder> holders(3);
  for (Holder& holder : holders) spawn_lock(context, mutex, holder);
  drain(context);
  EXPECT_EQ(holding(holders), "0");
  EXPECT_EQ(mutex.waiting(), 2u);
  EXPECT_FALSE(mutex.try_lock());

  holders[0].guard.release();
  EXPECT_EQ(holding(holders), "");  // handed on, but the next waiter resumes on its executor
  EXPECT_TRUE(mutex.locked());
  drain(context);
  EXPECT_EQ(holding(holders), "1");
  holders[1].guard = AsyncLockGuard();  // a guard given up by assignment releases too
  drain(context);
  EXPECT_EQ(holding(holders), "2");
  holders[2].guard.release();
  EXPECT_FALSE(mutex.locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  // Cancelled while the lock is held, and cancelled after the lock was freed: in neither case does the
  // cancelled task end up holding it, and the others keep their order.
  for (const bool release_first : {false, true}) {
    SCOPED_TRACE(release_first ? "released, then cancelled" : "cancelled while held");
    asio::io_context context;
    AsyncSemaphore mutex(1);
    std::vector<Holder> holders(4);
    asio::cancellation_signal cancel;
    spawn_acquire(context, mutex, holders[0]);
    spawn_acquire(context, mutex, holders[1], cancel.slot());
    spawn_acquire(context, mutex, holders[2]);
    spawn_acquire(context, mutex, holders[3]);
    drain(context);
    ASSERT_EQ(holding(holders), "0");

    if (release_first) {
      holders[0].guard.release();                      // the permit is now on its way to waiter 1...
      cancel.emit(asio::cancellation_type::terminal);  // ...which can no longer be cancelled out of the queue
      drain(context);
      EXPECT_EQ(holding(holders), "1");
      holders[1].guard.release();
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      drain(context);
      EXPECT_TRUE(holders[1].done);
      EXPECT_TRUE(holders[1].aborted);
      EXPECT_FALSE(holders[1].guard);
      EXPECT_EQ(mutex.waiting(), 2u);
      holders[0].guard.release();
    }
    drain(context);
    EXPECT_EQ(holding(holders), "2");
    holders[2].guard.release();
    drain(context);
    EXPECT_EQ(holding(holders), "3");
    holders[3].guard.release();
    EXPECT_EQ(mutex.available(), 1u);
  }
}

TEST(AsyncSemaphore, TwoPermitsServeFiveWaitersTwoAtATimeInOrder) {
  asio::io_context context;
  AsyncSemaphore permits(2);
  std::vector<Holder> holders(5);
  for (Holder& holder : holders) spawn_acquire(context, permits, holder);
  drain(context);
  EXPECT_EQ(holding(holders), "01");
  EXPECT_EQ(permits.available(), 0u);
  EXPECT_EQ(permits.waiting(), 3u);

  holders[1].guard.release();
  drain(context);
  EXPECT_EQ(holding(holders), "02");
  holders[0].guard.release();
  holders[2].guard.release();
  drain(context);
  EXPECT_EQ(holding(holders), "34");
  holders[4].guard.release();
  holders[3].guard.release();
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST(AsyncSemaphore, ReleaseFromAnotherThreadResumesTheWaiterOnItsOwnExecutor) {
  asio::io_context context;
  AsyncSemaphore permits(1);
  AsyncLockGuard held = permits.try_acquire();
  ASSERT_TRUE(held);
  std::thread::id resumed_on;
  bool done = false;
  asio::co_spawn(context, permits.acquire(), [&](std::exception_ptr e, AsyncLockGuard guard) {
    done = !e && guard.holds();
    resumed_on = std::this_thread::get_id();
  });
  drain(context);
  ASSERT_FALSE(done);

  std::thread releaser([&] { held.release(); });
  releaser.join();
  EXPECT_FALSE(done);
  // The parked waiter kept the context's work count up, so run() does not return before it resumed.
  context.restart();
  context.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(permits.available(), 1u);
}

TEST(AsyncSemaphore, DestroyingTheLockAbortsItsWaitersAndOutlivingGuardsReleaseIntoNothing) {
  asio::io_context context;
  Holder first;
  Holder parked;
  {
    AsyncSemaphore permits(1);
    spawn_acquire(context, permits, first);
    spawn_acquire(context, permits, parked);
    drain(context);
    ASSERT_TRUE(first.guard);
  }
  drain(context);
  EXPECT_TRUE(parked.done);
  EXPECT_TRUE(parked.aborted);
  EXPECT_FALSE(parked.guard);
  first.guard.release();  // must not touch the gone semaphore
  EXPECT_FALSE(first.guard);
}

TEST(AsyncSemaphore, PermitOfAHandlerThatNeverRunsComesBack) {
  AsyncSemaphore permits(1);
  AsyncLockGuard held = permits.try_acquire();
  Holder holder;
  {
    asio::io_context context;
    spawn_acquire(context, permits, holder);
    drain(context);
    held.release();  // granted to the parked task, whose resumption is now queued on `context`...
    EXPECT_EQ(permits.available(), 0u);
  }  // ...and destroyed unrun with its context
  EXPECT_FALSE(holder.done);
  EXPECT_EQ(permits.available(), 1u);
}

}  // namespace
}  // namespace morvel
