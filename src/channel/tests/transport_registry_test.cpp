/*
 * Exercises the wake registry of room transport tasks: a test registers a room, wakes it by id or
 * through the wake-all call, and reads the result from the registration's wake handle. take()
 * answers true for a stored wake and clears it, so a second take() shows whether more than one was
 * kept. The registration object carries the entry, so the tests also destroy, replace and move it.
 */
#include "channel/transport_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <thread>

namespace morvel {
namespace {

namespace asio = boost::asio;

// Each test names its own rooms: the registry is process-wide.
std::string room(const char* test, int n) { return std::string(test) + "-room-" + std::to_string(n); }

TEST(TransportRegistry, WakingARoomWithoutTaskDoesNothing) {
  wake_room_transport(room("unknown", 1));
  wake_all_room_transports();
  // Registered after both calls, so a wake sent while the room had no task must not be kept for
  // this one.
  TransportRegistration other = register_room_transport(room("unknown", 2));
  wake_room_transport(room("unknown", 1));
  EXPECT_FALSE(other.wake().take());
}

TEST(TransportRegistry, WakesCoalesceIntoOneStoredWake) {
  TransportRegistration registration = register_room_transport(room("coalesce", 1));
  for (int i = 0; i < 5; ++i) wake_room_transport(room("coalesce", 1));
  EXPECT_TRUE(registration.wake().take());
  EXPECT_FALSE(registration.wake().take());
}

TEST(TransportRegistry, AWaitingTaskWakesFromAnotherThread) {
  asio::io_context context;
  TransportRegistration registration = register_room_transport(room("waiting", 1));
  bool woken = false;
  std::exception_ptr error;
  asio::co_spawn(context, registration.wake().wait(), [&](std::exception_ptr e) {
    woken = true;
    error = e;
  });
  // poll() runs the coroutine up to its wait without blocking, so the wake from the other thread
  // meets a waiting task and not a stored wake.
  context.poll();
  ASSERT_FALSE(woken);
  std::thread waker([] { wake_room_transport(room("waiting", 1)); });
  waker.join();
  // poll() leaves the context stopped if it runs out of work, and run_for() would then return at
  // once.
  context.restart();
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woken);
  EXPECT_FALSE(error);
}

TEST(TransportRegistry, AnEndingOlderTaskLeavesTheNewerEntry) {
  const std::string id = room("stale", 1);
  std::optional<TransportRegistration> older = register_room_transport(id);
  TransportRegistration newer = register_room_transport(id);
  // The older holder ends after the newer one took over the same id; a release that erased by id
  // alone would drop the live entry.
  older.reset();
  wake_room_transport(id);
  EXPECT_TRUE(newer.wake().take());

  // A registration moved into another place is released once, by its last holder.
  TransportRegistration moved = std::move(newer);
  wake_room_transport(id);
  EXPECT_TRUE(moved.wake().take());
}

TEST(TransportRegistry, ReleaseRemovesTheOwnEntry) {
  const std::string id = room("release", 1);
  { TransportRegistration registration = register_room_transport(id); }
  // A new task for the room after the old one released: only the new one is woken.
  TransportRegistration next = register_room_transport(id);
  wake_room_transport(id);
  EXPECT_TRUE(next.wake().take());
}

TEST(TransportRegistry, WakeAllReachesEveryLiveTask) {
  TransportRegistration first = register_room_transport(room("all", 1));
  TransportRegistration second = register_room_transport(room("all", 2));
  { TransportRegistration ended = register_room_transport(room("all", 3)); }
  wake_all_room_transports();
  EXPECT_TRUE(first.wake().take());
  EXPECT_TRUE(second.wake().take());
}

}  // namespace
}  // namespace morvel
