#include "morvel/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace morvel {
namespace {

TEST(Clock, NowMsIsWallClockMilliseconds) {
  std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
  std::uint64_t now = now_ms();
  std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr)) * 1000 + 1000;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GE(system_clock().wall_ms(), now);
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
