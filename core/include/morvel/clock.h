// Time: wall-clock milliseconds for everything stored, a monotonic instant for deadlines and timers. Modules take
// a Clock so tests can inject a FakeClock; timing rules themselves are pure functions of the times given.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace morvel {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads a time before the epoch. Never fails.
std::uint64_t now_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t wall_ms() const = 0;
  virtual MonoInstant monotonic() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  std::uint64_t wall_ms() const override { return now_ms(); }
  MonoInstant monotonic() const override { return MonoClock::now(); }
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told. Safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t wall_ms = 1'700'000'000'000) : wall_(wall_ms) {}
  std::uint64_t wall_ms() const override { return wall_.load(); }
  MonoInstant monotonic() const override { return MonoInstant(std::chrono::milliseconds(mono_.load())); }
  void set_wall_ms(std::uint64_t ms) { wall_.store(ms); }
  // Moves both clocks forward.
  void advance(std::chrono::milliseconds by) {
    wall_ += static_cast<std::uint64_t>(by.count());
    mono_ += by.count();
  }

 private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::int64_t> mono_{1'000'000};
};

}  // namespace morvel
