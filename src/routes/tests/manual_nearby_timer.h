// A NearbyTimer on a FakeClock: sleepers wake only when the test advances the clock past their deadline.
#pragma once
#include <chrono>

#include "common/signals.h"
#include "routes/nearby_timer.h"

namespace morvel::test {

class ManualNearbyTimer final : public NearbyTimer {
 public:
  const Clock& clock() const override { return clock_; }
  boost::asio::awaitable<void> sleep_until(MonoInstant deadline) override {
    for (;;) {
      const std::uint64_t seen = moves_.version();
      if (clock_.monotonic() >= deadline) co_return;
      co_await moves_.wait_past(seen);
    }
  }
  // Moves the clock and wakes every sleeper to look again.
  void advance(std::chrono::milliseconds by) {
    clock_.advance(by);
    moves_.bump();
  }
  FakeClock& fake_clock() { return clock_; }

 private:
  FakeClock clock_;
  VersionSignal moves_;
};

}  // namespace morvel::test
