/*
 * Reads the wall clock as whole milliseconds since the Unix epoch, answering 0 when reading fails
 * or time predates 1970.
 */
#include "morvel/clock.h"

#include <ctime>

namespace morvel {

std::uint64_t now_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace morvel
