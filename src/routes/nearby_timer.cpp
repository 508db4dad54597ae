/*
 * Waits for a monotonic deadline with a fresh Asio steady timer per call, on the waiting
 * coroutine's own executor, so the one shared object holds no state that concurrent callers could
 * disturb.
 */
#include "routes/nearby_timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel {
namespace {

class SystemNearbyTimer final : public NearbyTimer {
 public:
  const Clock& clock() const override { return system_clock(); }
  boost::asio::awaitable<void> sleep_until(MonoInstant deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

NearbyTimer& system_nearby_timer() {
  static SystemNearbyTimer timer;
  return timer;
}

}  // namespace morvel
