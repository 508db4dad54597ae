/*
 * Checks that now_ms counts milliseconds of the system clock, and that FakeClock moves its wall
 * and monotonic times together on advance but separately when the wall time is set.
 */
#include "morvel/clock.h"

#include <gtest/gtest.h>


namespace morvel {
namespace {

TEST(Clock, NowMsIsWallClockMilliseconds) {
  auto millis = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  std::uint64_t before = millis();
  // The call is framed by two readings of the system clock, so no tolerance is needed.
  std::uint64_t now = now_ms();
  std::uint64_t after = millis();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  // A count in seconds would be a thousand times too small.
  EXPECT_GT(now, 1'600'000'000'000u);  // milliseconds, not seconds
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(5'000);
  MonoInstant start = clock.monotonic();
  EXPECT_EQ(clock.wall_ms(), 5'000u);
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.wall_ms(), 5'250u);
  EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(250));
  // Setting the wall clock back does not move the monotonic clock.
  clock.set_wall_ms(1'000);
  EXPECT_EQ(clock.wall_ms(), 1'000u);
  EXPECT_EQ(clock.monotonic() - start, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace morvel
