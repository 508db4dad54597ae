/*
 * Keeps a room's relay connection going in an endless loop: each round checks that the room may
 * use transport, waits out a service backoff, runs one connection to its end and pauses before the
 * next. RouteOutage carries the start, the network generation and the failure count from round to
 * round, and a new generation resets it. How long a connection lasted is learned from the start
 * time it leaves in the room's records, so that value is cleared before each attempt. The backoff
 * and retry waits can be cut short by a nudge.
 */
#include "routes/relay_route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "channel/route_gates.h"
#include "common/signals.h"
#include "morvel/relay.h"
#include "routes/relay_bridged.h"
#include "routes/relay_connect.h"

namespace morvel {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

std::chrono::milliseconds relay_retry_delay(std::uint32_t failed_attempts, std::uint64_t wall_ms) {
  // Zero and one failure both take the first step, two the second, and counts past the end stay on
  // the last.
  const std::size_t index =
      std::min<std::size_t>(failed_attempts == 0 ? 0 : failed_attempts - 1, kRelayRetrySteps.size() - 1);
  // The wall clock adds 0 to 499 ms, so that retries do not all fall on whole seconds: a wall time
  // of 1234 adds 234.
  return std::chrono::milliseconds(std::uint64_t{kRelayRetrySteps[index]} * 1000 + wall_ms % 500);
}

bool relay_connection_long_lived(const Json* connected_since, std::uint64_t wall_ms) {
  // The null that clear_connected_since writes ends here, so a connection that never got as far as
  // its session is not long-lived.
  if (connected_since == nullptr || !is_unsigned_integer(*connected_since)) return false;
  const std::uint64_t since = connected_since->get<std::uint64_t>();
  // A wall clock that was set back gives zero instead of wrapping to a huge duration: since 5000,
  // now 4000 counts as 0.
  const std::uint64_t lasted = wall_ms > since ? wall_ms - since : 0;
  return lasted >= kRelayLongLivedMs;
}

void relay_note_generation(RouteOutage& outage, std::uint64_t generation, MonoInstant now) {
  // With an unchanged generation nothing happens, so the loop can call this as often as it likes.
  if (generation == outage.network_epoch) return;
  outage.started = now;
  outage.network_epoch = generation;
  outage.failed_attempts = 0;
}

void relay_note_connection_end(RouteOutage& outage, std::uint64_t connect_generation, bool long_lived,
                               MonoInstant now) {
  // An end from an older generation does not count: with a connect at 4 and the outage already at
  // 5, the new network keeps its count of 0.
  if (connect_generation != outage.network_epoch) return;
  // The end of a long-lived connection opens a new outage with this as its first failure: a count
  // of 6 becomes 1, not 7, and the retry takes the first step again.
  if (long_lived) {
    outage.started = now;
    outage.failed_attempts = 1;
  } else if (outage.failed_attempts != std::numeric_limits<std::uint32_t>::max()) {
    // Stops at the largest value, because wrapping to 0 would make a long outage look like a fresh
    // start.
    ++outage.failed_attempts;
  }
}

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for `duration` or a nudge of the route tasks, whichever comes first.
awaitable<void> wait_or_nudge(std::chrono::milliseconds duration, VersionSignal& nudge) {
  // Read before the wait begins, so a nudge counts from this moment on.
  const std::uint64_t seen = nudge.version();
  // The operator resumes when either side finishes and cancels the other, so no timer is left
  // running.
  co_await (sleep_for(duration) || nudge.wait_past(seen));
}

// Answers whether the connection that just ended was long-lived; a broken lock or a missing room: not.
bool connection_was_long_lived(const SharedRecords& records, std::string_view room_id,
                               std::uint64_t wall_ms) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return false;
  const auto room = (*guard)->rooms.find(room_id);
  if (room == (*guard)->rooms.end() || !room->second.meta.extra.is_object()) return false;
  return relay_connection_long_lived(get_member(room->second.meta.extra, kRelayConnectedSinceKey), wall_ms);
}

void clear_connected_since(const SharedRecords& records, std::string_view room_id) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return;
  const auto room = (*guard)->rooms.find(room_id);
  if (room == (*guard)->rooms.end()) return;
  Json& extra = room->second.meta.extra;
  if (!extra.is_object()) extra = Json::object();
  // Without this, an attempt that fails before its session would be judged by the start time of
  // the connection before it.
  extra[std::string(kRelayConnectedSinceKey)] = nullptr;
}

}  // namespace

// Both parameters are values, since the loop has no exit of its own and the task owns them until
// it is cancelled or destroyed.
awaitable<void> run_relay_route(RouteTaskContext context, RelayEnvironment environment) {
  PolicyState& policy = environment.policy_state_ref();
  ServiceRecovery& recovery = environment.recovery_ref();
  const Clock& clock = environment.clock_ref();
  RouteOutage outage{clock.monotonic(), recovery.network_generation(), 0};

  for (;;) {
    relay_note_generation(outage, recovery.network_generation(), clock.monotonic());
    if (!room_transport_allowed(context.records, context.room_id, policy, clock)) {
      // This wait does not listen for nudges, so a room that becomes allowed is noticed after at
      // most one idle step.
      co_await sleep_for(kRelayIdleStep);
      continue;
    }
    std::vector<std::string> hosts;
    // The invitation exists only inside this `if`, so its secrets are not held through the waits
    // and the connection below. If it cannot be loaded, `hosts` stays empty.
    if (Result<RoomInvitation> invitation = load_room_invitation(context.records, context.room_id, clock)) {
      hosts = relay_endpoints_for(invitation->invite.relay_url);
    }
    if (const std::chrono::milliseconds backoff = recovery.service_backoff_remaining(hosts);
        backoff.count() != 0) {
      publish_route_status(context.events, outage, clock.monotonic(), kRouteStatusRecovering, backoff,
                           kServiceRecoveringCode);
      // Waiting out a backoff is not a failed attempt, so the count stays. The next round checks
      // everything afresh.
      co_await wait_or_nudge(backoff, recovery.nudge_signal());
      continue;
    }
    // Read once and noted, so that the outage and this attempt start on the same generation; the
    // comparisons after the connection rely on it.
    const std::uint64_t connect_generation = recovery.network_generation();
    relay_note_generation(outage, connect_generation, clock.monotonic());
    clear_connected_since(context.records, context.room_id);
    // The first attempt of an outage shows as connecting, later ones as recovering.
    publish_route_status(context.events, outage, clock.monotonic(),
                         outage.failed_attempts == 0 ? kRouteStatusConnecting : kRouteStatusRecovering,
                         std::nullopt, std::nullopt);

    // The bridged form (through the native services helper's sockets) takes this place once the helper's
    // client installs its socket hook; until then every connection uses the direct form.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    (void)co_await asio::co_spawn(
        strand, connect_relay(context.records, context.room_id, context.events, environment),
        asio::use_awaitable);

    // Must come after the connection has ended and before the next round clears the start time.
    const bool long_lived = connection_was_long_lived(context.records, context.room_id, clock.wall_ms());
    // If the network changed meanwhile, this resets the count and the next call ignores the old
    // connection's end, so the retry takes the first step.
    relay_note_generation(outage, recovery.network_generation(), clock.monotonic());
    relay_note_connection_end(outage, connect_generation, long_lived, clock.monotonic());
    const std::chrono::milliseconds delay = relay_retry_delay(outage.failed_attempts, clock.wall_ms());
    // A connection lost on an unchanged network is shown as unavailable with its code; after a
    // network change the status is connecting, without one.
    if (recovery.network_generation() == connect_generation) {
      publish_route_status(context.events, outage, clock.monotonic(), kRouteStatusRecovering, delay,
                           kRelayUnavailableCode);
    } else {
      publish_route_status(context.events, outage, clock.monotonic(), kRouteStatusConnecting, delay,
                           std::nullopt);
    }
    co_await wait_or_nudge(delay, recovery.nudge_signal());
  }
}

RouteFactory relay_route_factory(RelayEnvironment environment) {
  // The lambda keeps its own copy of the environment and passes another to each task, so it can be
  // called repeatedly and the tasks do not depend on it.
  return [environment](RouteTaskContext context) -> awaitable<void> {
    return run_relay_route(std::move(context), environment);
  };
}

}  // namespace morvel
