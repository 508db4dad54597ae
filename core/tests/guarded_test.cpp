/*
 * Shows that a guarded value refuses access once poisoned, whether an exception unwinds through a
 * live guard or the holder calls poison(), and that try_lock can tell poisoned, busy and free
 * apart. A lock() that is refused answers with the text its caller passed in.
 */
#include "morvel/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace morvel {
namespace {

TEST(Guarded, AnExceptionWhileHeldPoisonsAndLocksFailClosed) {
  Guarded<int> value(1);
  {
    auto guard = value.lock("记录忙");
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  try {
    auto guard = value.lock("记录忙");
    ASSERT_TRUE(guard);
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  auto again = value.lock("记录忙");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_of(again), "记录忙");
  EXPECT_EQ(value.try_lock().first, Guarded<int>::TryLock::poisoned);
}

TEST(Guarded, TryLockTellsBusyFromFree) {
  Guarded<int> value(0);
  {
    auto held = value.lock("busy");
    ASSERT_TRUE(held);
    std::thread other([&] { EXPECT_EQ(value.try_lock().first, Guarded<int>::TryLock::busy); });
    other.join();
  }
  auto [state, guard] = value.try_lock();
  EXPECT_EQ(state, Guarded<int>::TryLock::acquired);
  ASSERT_TRUE(guard);
  guard->poison();
  // Released first, so the next lock() meets the poison mark and not this thread's own hold.
  guard.reset();
  EXPECT_EQ(error_of(value.lock("锁定状态忙")), "锁定状态忙");
}

}  // namespace
}  // namespace morvel
