// How the nearby route's tasks wait for time to pass: the manager's one-second tick and the byte pump's send
// deadline go through a `NearbyTimer`, so tests move a manual clock instead of sleeping. Used by the nearby
// manager and the byte pumps; any thread may share the system timer.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "morvel/clock.h"

namespace morvel {

class NearbyTimer {
 public:
  virtual ~NearbyTimer() = default;
  // The clock the deadlines are measured on (monotonic) and the wall time is read from.
  virtual const Clock& clock() const = 0;
  // Completes once the clock's monotonic time has reached `deadline`. Cancelled through the coroutine's slot,
  // it throws boost::system::system_error (operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(MonoInstant deadline) = 0;

  boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    return sleep_until(clock().monotonic() + duration);
  }
};

// The real clock with Asio's steady timer on the waiting coroutine's executor.
NearbyTimer& system_nearby_timer();

}  // namespace morvel
