// What a room's connectivity looks like from outside its transport: the relay route's status record while it
// is not connected, the room route snapshot (which members the transport holds, which are established, over
// which routes each can be reached and which route it would use now), and the route choice both share. The
// transport task and the relay route task use it; the front end and diagnostics read what it writes.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "channel/session_channel.h"
#include "morvel/clock.h"
#include "records/model.h"

namespace morvel {

// The service gates a route depends on, handed in by whoever starts the transport: the usage gate of the
// relay and the local-transport permit of the local and nearby routes. A missing function counts as closed.
struct TransportGates {
  std::function<bool()> usage_confirmed_recently;
  std::function<bool()> local_transport_permitted;
};

// The order in which routes are preferred: a nearby link before a local-network link before the relay.
inline constexpr std::array<std::string_view, 3> kRoutePreference = {kRouteOffline, kRouteLan,
                                                                     kRouteInternet};

// The room's run-time status text in the snapshot.
inline constexpr std::string_view kRoomStatusConnected = "connected";
inline constexpr std::string_view kRoomStatusDiscovering = "discovering";
// The relay route's status words while it is not connected.
inline constexpr std::string_view kRouteStatusConnecting = "connecting";
inline constexpr std::string_view kRouteStatusRecovering = "recovering";

// Called with the room id whenever the transport changed what the front end shows of the room.
using RoomChangedCallback = std::function<void(std::string_view room_id)>;

// True when `route` may carry frames now: "internet" under the usage gate, any other route under the
// local-transport permit.
bool route_permitted(const TransportGates& gates, std::string_view route);

// True when a link of `route` may join or stay in a session: the route gate, except that in mode "auto" a
// relay link also stays while the local-transport permit holds.
bool link_permitted(const TransportGates& gates, std::string_view route, bool auto_mode);

// A link the member can be reached by now.
struct ReachableLink {
  std::string_view route;
  const PeerLink* link = nullptr;
};

// Walks `candidates` from `position` and answers the next one the member has a link for, whose route is
// permitted and whose link task is alive; `position` moves past every candidate looked at. None at the end.
std::optional<ReachableLink> pick_reachable_peer(const std::map<std::string, PeerLink, std::less<>>& links,
                                                 std::span<const std::string_view> candidates,
                                                 std::size_t& position, const TransportGates& gates);

// Writes the room route snapshot of `members` into the room's entry (status text, online count, and
// `onlinePeers`, `transportPeers`, `availableRoutes`, `routes` in `extra`) under the records lock, releases
// it, then calls `changed` with the room id, in every case (a broken lock or a closed room write nothing).
// The caller holds no lock.
void room_routes_snapshot(const SharedRecords& records, const RoomChangedCallback& changed,
                          std::string_view room_id, const MemberTable& members, const TransportGates& gates);

// What the relay route task remembers of its current outage.
struct RouteOutage {
  MonoInstant started;
  std::uint64_t network_epoch = 0;
  std::uint32_t failed_attempts = 0;
};

// The relay route's status record while it is not connected: {status, connected false, outageMs,
// failedAttempts, retryInSeconds (whole seconds, at least 1; only with a retry delay), lastError (only when
// given)}, before the network epoch is added.
Json route_status_record(const RouteOutage& outage, MonoInstant now, std::string_view status,
                         std::optional<std::chrono::milliseconds> retry_in,
                         std::optional<std::string_view> last_error);

// Builds the record and posts it for "internet" stamped with the outage's network epoch. Never waits: a
// full or closed queue drops it.
void publish_route_status(const RouteEventSender& routes, const RouteOutage& outage, MonoInstant now,
                          std::string_view status, std::optional<std::chrono::milliseconds> retry_in,
                          std::optional<std::string_view> last_error);

}  // namespace morvel
