// The relay route task of a room: it keeps the room connected to the relay for as long as it lives —
// connect, let the connection run, wait, connect again — and owns what lies between connections: whether the
// room may connect, the service back-off, the retry schedule, and the "internet" status the front end sees
// meanwhile. The retry rules are pure functions; the shell hands `relay_route_factory` to each room's
// transport task.
#pragma once
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "channel/route_status.h"
#include "channel/transport.h"
#include "morvel/json.h"
#include "routes/relay_session.h"

namespace morvel {

inline constexpr std::string_view kRelayUnavailableCode = "RELAY_UNAVAILABLE";
inline constexpr std::string_view kServiceRecoveringCode = "SERVICE_RECOVERING";

// The waits after consecutive failures, in seconds; the last one repeats.
inline constexpr std::array<std::uint32_t, 7> kRelayRetrySteps = {1, 2, 5, 10, 20, 40, 60};
// A connection that lasted this long restarts the schedule and the outage.
inline constexpr std::uint64_t kRelayLongLivedMs = 30'000;
// How long an unusable room idles before it looks again.
inline constexpr std::chrono::seconds kRelayIdleStep{1};

// The wait before the next attempt after `failed_attempts` failures: the step at index failures − 1 (0 for
// none), at most the last, plus `wall_ms` mod 500 ms.
std::chrono::milliseconds relay_retry_delay(std::uint32_t failed_attempts, std::uint64_t wall_ms);

// True when the room's `relayConnectedSince` (null when absent) is a non-negative integer at least 30 s
// before `wall_ms` (a time ahead of the clock counts as 0 s).
bool relay_connection_long_lived(const Json* connected_since, std::uint64_t wall_ms);

// The route's outage counters after the network generation was read as `generation` at `now`: a new
// generation starts a new outage with no failures.
void relay_note_generation(RouteOutage& outage, std::uint64_t generation, MonoInstant now);

// The counters after a connection ended: with the generation unchanged since it started, a long-lived
// connection begins a new outage with this one failure, any other adds one (saturating); after a change the
// failures stay 0.
void relay_note_connection_end(RouteOutage& outage, std::uint64_t connect_generation, bool long_lived,
                               MonoInstant now);

// The route task body: never returns on its own; ends when cancelled through its coroutine's slot.
boost::asio::awaitable<void> run_relay_route(RouteTaskContext context, RelayEnvironment environment);

// The factory the transport task starts the relay route with.
RouteFactory relay_route_factory(RelayEnvironment environment = {});

}  // namespace morvel
