/*
 * Drives ServiceRecovery with a fake clock, so that back-off times can be compared exactly and no
 * test has to sleep. The tests report failures, successes or overload answers, move the clock, and
 * then read the result through the endpoint order, the remaining service back-off, the nudge
 * signal or the locked state. Two kinds of waiting are kept apart: one for a single host, keyed by
 * host and port, and one for the service as a whole, which concerns lists made up of built-in
 * hosts.
 */
#include "system/recovery.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/signals.h"

namespace morvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// None of these URLs names a port, so their keys end in :443, as in console.test:443. The overload
// rows below depend on console.test and relay.test being in this list.
const std::vector<std::string> kBuiltIn = {"wss://console.test", "wss://connect-1.test",
                                           "wss://connect-2.test", "wss://relay.test"};

class RecoveryTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Must stay below the clock: members are built in order of declaration, and this one takes the
  // clock in its constructor. GoogleTest makes a new fixture for each test, so no failures carry
  // over from one test to the next.
  ServiceRecovery recovery{kBuiltIn, clock};

  // Looks the host up under the same key the recovery code uses, so a URL with a path or without a
  // port still finds its entry. The lock is held until the function returns, so it must not be
  // called while the caller holds the recovery lock.
  std::optional<MonoInstant> retry_at(std::string_view url) {
    auto locked = recovery.lock_recovery_state();
    const auto found = locked.state.hosts.find(endpoint_host_port(url));
    if (found == locked.state.hosts.end()) return std::nullopt;
    return found->second.retry_at;
  }
};

TEST(EndpointHostPort, Table) {
  struct Case {
    const char* url;
    const char* key;
  };
  // The key is the lower-cased host plus a port; user info and path are dropped and a missing port
  // becomes 443. A plain ws URL on port 80 shares the key of the secure one. An empty key stands
  // for a URL without a scheme, without a host or with a bad port.
  const Case cases[] = {
      {"wss://relay.test", "relay.test:443"},
      {"wss://relay.test:443/path", "relay.test:443"},
      {"https://Relay.Test", "relay.test:443"},
      {"https://relay.test:8443/v1", "relay.test:8443"},
      {"ws://relay.test:80", "relay.test:443"},
      {"http://relay.test:443", "relay.test:443"},
      {"wss://127.0.0.1:40001", "127.0.0.1:40001"},
      {"wss://[::1]:40001", "[::1]:40001"},
      {"wss://user@relay.test:444", "relay.test:444"},
      {"relay.test", ""},
      {"wss://", ""},
      {"wss://relay.test:99999", ""},
      {"wss://relay.test:x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(endpoint_host_port(c.url), c.key);
  }
}

TEST_F(RecoveryTest, BackoffDoublesUpTo120Seconds) {
  // The wait is 5 s doubled for each earlier failure: the fifth failure gives 5 * 16 = 80 s, and
  // the sixth would give 160 s but is held at 120 s. The clock stands still, so each wait is
  // measured from the same instant.
  const seconds expected[] = {seconds(5),  seconds(10),  seconds(20), seconds(40),
                              seconds(80), seconds(120), seconds(120)};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    recovery.note_endpoint_failure(kBuiltIn[0], "RELAY_TIMEOUT");
    EXPECT_EQ(retry_at(kBuiltIn[0]), clock.monotonic() + expected[i]);
  }
  // Seven failures were reported, yet the count stops at 6, where the wait has already reached its
  // limit.
  EXPECT_EQ(recovery.lock_recovery_state().state.hosts.begin()->second.failures, 6u);
  // One success ends the wait at once, however many failures came before, and makes this host the
  // preferred one.
  recovery.note_endpoint_success(kBuiltIn[0]);
  EXPECT_FALSE(retry_at(kBuiltIn[0]).has_value());
  EXPECT_EQ(recovery.lock_recovery_state().state.preferred_host, "console.test:443");
}

TEST_F(RecoveryTest, OrderingTable) {
  const std::vector<std::string> abc = {"wss://a.test", "wss://b.test", "wss://c.test"};
  // The second failure sets a wait of 10 s, so the 11 s below are just enough to end it while the
  // failure count stays at 2.
  recovery.note_endpoint_failure(abc[0], "x");
  recovery.note_endpoint_failure(abc[0], "x");
  clock.advance(seconds(11));  // A free again, with 2 failures
  recovery.note_endpoint_success(abc[1]);
  // b leads as the host that last succeeded, and c, without failures, comes before a with its two.
  EXPECT_EQ(recovery.order_relay_endpoints(abc), (std::vector<std::string>{abc[1], abc[2], abc[0]}));

  recovery.note_endpoint_failure(abc[0], "x");  // A: 20 s
  recovery.note_endpoint_failure(abc[1], "x");  // B: 5 s
  // While one host is free, those still waiting are left out of the order and not merely moved to
  // its end.
  EXPECT_EQ(recovery.order_relay_endpoints(abc), std::vector<std::string>{abc[2]});
  recovery.note_endpoint_failure(abc[2], "x");  // C: 5 s, after B
  // With a, b and c all waiting, a single host is still offered, so the caller has something to
  // try. The clock has not moved since b failed, so b and c become free at the same instant, well
  // before a, and b wins the tie.
  EXPECT_EQ(recovery.order_relay_endpoints(abc), std::vector<std::string>{abc[1]});
  EXPECT_TRUE(recovery.order_relay_endpoints({}).empty());
}

TEST_F(RecoveryTest, RefusalsFromTwoBuiltInHostsWithin15Seconds) {
  recovery.note_endpoint_failure(kBuiltIn[0], kRelayRefusedCode);
  // A second refusal by the same host does not count as a second witness, and neither does one
  // from a host outside the built-in list.
  recovery.note_endpoint_failure(kBuiltIn[0], kRelayRefusedCode);
  EXPECT_EQ(recovery.service_backoff_remaining(kBuiltIn), milliseconds(0));
  recovery.note_endpoint_failure("wss://custom.test", kRelayRefusedCode);
  EXPECT_EQ(recovery.service_backoff_remaining(kBuiltIn), milliseconds(0));
  clock.advance(seconds(14));
  // The second built-in host refuses 14 s after the first, inside the window, and the 30 s
  // back-off starts at this moment.
  recovery.note_endpoint_failure(kBuiltIn[1], kRelayRefusedCode);
  EXPECT_EQ(recovery.service_backoff_remaining(kBuiltIn), milliseconds(30'000));

  // A separate instance, because the refusals and the back-off recorded above would otherwise
  // decide the result. Here the gap is exactly 15 s, which is already too long.
  ServiceRecovery later(kBuiltIn, clock);
  later.note_endpoint_failure(kBuiltIn[0], kRelayRefusedCode);
  clock.advance(seconds(15));
  later.note_endpoint_failure(kBuiltIn[1], kRelayRefusedCode);
  EXPECT_EQ(later.service_backoff_remaining(kBuiltIn), milliseconds(0));
}

TEST_F(RecoveryTest, OverloadAnswersTable) {
  struct Case {
    const char* name;
    std::string url;
    std::uint16_t status;
    std::string body;
    milliseconds backoff;
  };
  // A back-off needs three things together: the right status, the expected words somewhere in the
  // body, and a URL whose host and port belong to a built-in endpoint. The scheme and path do not
  // matter, so an https control URL matches the wss entry.
  const Case cases[] = {
      {"quota", "https://relay.test", 429, "code 1027", milliseconds(300'000)},
      {"quota on port 443", "https://relay.test:443/v1/control", 429, "1027", milliseconds(300'000)},
      {"429 without the code", "https://relay.test", 429, "102", milliseconds(0)},
      {"control unavailable", "https://console.test", 503, "x Control unavailable", milliseconds(30'000)},
      {"503 short body", "https://console.test", 503, "Control unavailabl", milliseconds(0)},
      {"503 not built in", "https://custom.test", 503, "Control unavailable", milliseconds(0)},
      {"other port", "https://relay.test:8443", 429, "1027", milliseconds(0)},
      {"200", "https://relay.test", 200, "1027", milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance per row keeps the back-off set by one row from showing up in the next.
    ServiceRecovery fresh(kBuiltIn, clock);
    EXPECT_EQ(fresh.note_service_overload(c.url, c.status, c.body), c.backoff.count() > 0);
    EXPECT_EQ(fresh.service_backoff_remaining(kBuiltIn), c.backoff);
  }
}

TEST_F(RecoveryTest, BackoffConcernsOnlyListsOfBuiltInHosts) {
  ASSERT_TRUE(recovery.note_service_overload("https://relay.test", 429, "1027"));
  const std::vector<std::string> mixed = {kBuiltIn[0], "wss://own.test"};
  EXPECT_EQ(recovery.service_backoff_remaining(mixed), milliseconds(0));
  // One foreign host is enough to lift the service back-off from the list, but the built-in host
  // in it is still passed over.
  EXPECT_EQ(recovery.order_relay_endpoints(mixed), std::vector<std::string>{"wss://own.test"});
  // When the whole list is backing off, one endpoint is returned instead of none.
  EXPECT_EQ(recovery.order_relay_endpoints(kBuiltIn), std::vector<std::string>{kBuiltIn[0]});
  clock.advance(seconds(300));
  EXPECT_EQ(recovery.service_backoff_remaining(kBuiltIn), milliseconds(0));
}

// Counts the wakes of the nudge signal seen by a waiting coroutine.
std::uint64_t wakes(ServiceRecovery& recovery, std::uint64_t seen) {
  return recovery.nudge_signal().version() - seen;
}

TEST_F(RecoveryTest, NudgeAtMostOnceEveryThreeSeconds) {
  const std::uint64_t start = recovery.nudge_signal().version();
  recovery.nudge_route_tasks();
  clock.advance(seconds(1));
  recovery.nudge_route_tasks();
  EXPECT_EQ(wakes(recovery, start), 1u);
  // This makes exactly 3 s since the first nudge, which is enough. The swallowed nudge at 1 s did
  // not restart the interval; otherwise only 2 s would have passed.
  clock.advance(seconds(2));
  recovery.nudge_route_tasks();
  EXPECT_EQ(wakes(recovery, start), 2u);

  // A waiting task wakes.
  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        woken = co_await recovery.nudge_signal().wait_past(recovery.nudge_signal().version());
      },
      boost::asio::detached);
  // Runs the coroutine up to its wait. Without this step it would read the version after the nudge
  // below and wait for a further one.
  io.poll();
  clock.advance(seconds(3));
  recovery.nudge_route_tasks();
  io.run();
  EXPECT_TRUE(woken);
}

TEST_F(RecoveryTest, ResetRaisesTheGenerationAndForgetsFailures) {
  recovery.note_endpoint_failure(kBuiltIn[0], "x");
  recovery.note_endpoint_success(kBuiltIn[1]);
  EXPECT_EQ(recovery.network_generation(), 0u);
  {
    // The generation goes up even while the lock is held elsewhere.
    auto held = recovery.lock_recovery_state();
    std::thread other([&] { recovery.reset_service_recovery(); });
    while (recovery.network_generation() == 0) std::this_thread::yield();
    // Must come before the join: the other thread has raised the generation but may still need
    // this lock to clear the hosts, and the join would then never return.
    held.lock.unlock();
    other.join();
  }
  EXPECT_EQ(recovery.network_generation(), 1u);
  auto locked = recovery.lock_recovery_state();
  EXPECT_TRUE(locked.state.hosts.empty());
  // The reset forgets failures but keeps the preferred host.
  EXPECT_EQ(locked.state.preferred_host, "connect-1.test:443");
}

// Clears the service's back-off and refusals only; a host that failed stays backed off.
TEST_F(RecoveryTest, ClearingTheBackoffWakesOnlyWhenOneWasSet) {
  const std::uint64_t start = recovery.nudge_signal().version();
  recovery.clear_service_backoff();
  EXPECT_EQ(wakes(recovery, start), 0u);
  recovery.note_service_overload("https://relay.test", 503, "Control unavailable");
  // This one call leaves both a refusal and a waiting host, so the checks below can tell which of
  // the two gets cleared.
  recovery.note_endpoint_failure(kBuiltIn[0], kRelayRefusedCode);
  recovery.clear_service_backoff();
  EXPECT_EQ(wakes(recovery, start), 1u);
  auto locked = recovery.lock_recovery_state();
  EXPECT_FALSE(locked.state.service_backoff_until.has_value());
  EXPECT_TRUE(locked.state.refusals.empty());
  EXPECT_EQ(locked.state.hosts.size(), 1u);
}

TEST_F(RecoveryTest, HostMapIsClearedPast64Hosts) {
  for (int i = 0; i < 64; ++i) recovery.note_endpoint_failure("wss://h" + std::to_string(i) + ".test", "x");
  EXPECT_EQ(recovery.lock_recovery_state().state.hosts.size(), 64u);
  // h3 already has an entry, so a full map stays as it is. A new host instead empties the map
  // before it is added, which leaves 1 entry and not 65.
  recovery.note_endpoint_failure("wss://h3.test", "x");
  EXPECT_EQ(recovery.lock_recovery_state().state.hosts.size(), 64u);
  recovery.note_endpoint_failure("wss://new.test", "x");
  EXPECT_EQ(recovery.lock_recovery_state().state.hosts.size(), 1u);
}

}  // namespace
}  // namespace morvel
