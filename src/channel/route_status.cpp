/*
 * Decides which routes may carry frames and turns connectivity into JSON for readers outside the
 * transport. route_permitted is the base rule; pick_reachable_peer adds that a link exists and is
 * open, and the room snapshot uses that choice to name each member's current route. Separately,
 * the outage record is built from the relay's remembered outage and posted through
 * publish_network_epoch.
 */
#include "channel/route_status.h"

#include <algorithm>

#include "channel/route_gates.h"
#include "morvel/record_store.h"

namespace morvel {

bool route_permitted(const TransportGates& gates, std::string_view route) {
  const auto& gate =
      route == kRouteInternet ? gates.usage_confirmed_recently : gates.local_transport_permitted;
  // An unset function answers false here instead of throwing when called.
  return gate && gate();
}

bool link_permitted(const TransportGates& gates, std::string_view route, bool auto_mode) {
  if (route_permitted(gates, route)) return true;
  // Such a relay link stays in the session, but pick_reachable_peer still passes over it while the
  // usage gate is closed.
  return auto_mode && route == kRouteInternet && gates.local_transport_permitted &&
         gates.local_transport_permitted();
}

std::optional<ReachableLink> pick_reachable_peer(const std::map<std::string, PeerLink, std::less<>>& links,
                                                 std::span<const std::string_view> candidates,
                                                 std::size_t& position, const TransportGates& gates) {
  while (position < candidates.size()) {
    const std::string_view route = candidates[position];
    // Advanced before the checks, so a repeated call resumes after this candidate whether it was
    // rejected or returned.
    ++position;
    const auto found = links.find(route);
    if (found == links.end() || !route_permitted(gates, route) || found->second.link.closed()) continue;
    // Points into `links`, so the result is valid only while that map entry exists.
    return ReachableLink{route, &found->second};
  }
  return std::nullopt;
}

void room_routes_snapshot(const SharedRecords& records, const RoomChangedCallback& changed,
                          std::string_view room_id, const MemberTable& members, const TransportGates& gates) {
  if (auto locked = records->lock(kRecordsBusy)) {
    LocalRecords& local = **locked;
    if (auto entry = local.rooms.find(room_id); entry != local.rooms.end()) {
      RoomEntry& room = entry->second;
      Json online = Json::array();
      Json transport = Json::array();
      Json available = Json::object();
      Json routes = Json::object();
      for (const auto& [member_id, session] : members) {
        if (session.established) online.push_back(member_id);
        transport.push_back(member_id);
        Json names = Json::array();
        for (const auto& link : session.links) names.push_back(link.first);
        available[member_id] = std::move(names);
        // Starts afresh for each member, so the search begins at the most preferred route. A
        // member whose links are all unusable still lists them in `availableRoutes` but gets null
        // in `routes`.
        std::size_t position = 0;
        const auto best = pick_reachable_peer(session.links, kRoutePreference, position, gates);
        routes[member_id] = best ? Json(best->route) : Json(nullptr);
      }
      // Counted before `online` is moved into `extra` below.
      room.online = online.size();
      // One member in the table is enough for "connected", even if none is established and the
      // online count is 0.
      room.status = members.empty() ? kRoomStatusDiscovering : kRoomStatusConnected;
      if (!room.meta.extra.is_object()) room.meta.extra = Json::object();
      room.meta.extra["onlinePeers"] = std::move(online);
      room.meta.extra["transportPeers"] = std::move(transport);
      room.meta.extra["availableRoutes"] = std::move(available);
      room.meta.extra["routes"] = std::move(routes);
    }
  }
  // The lock guard ended with the if block, so the callback may take the records lock itself.
  if (changed) changed(room_id);
}

Json route_status_record(const RouteOutage& outage, MonoInstant now, std::string_view status,
                         std::optional<std::chrono::milliseconds> retry_in,
                         std::optional<std::string_view> last_error) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Clamped to 0, since a negative duration would become a huge number in the unsigned cast.
  const milliseconds outage_ms =
      now > outage.started ? duration_cast<milliseconds>(now - outage.started) : milliseconds(0);
  Json record = Json::object();
  record["status"] = status;
  record["connected"] = false;
  record["outageMs"] = static_cast<std::uint64_t>(outage_ms.count());
  record["failedAttempts"] = outage.failed_attempts;
  if (retry_in) {
    // Rounds down but never to 0: 2500 ms gives 2, 400 ms gives 1.
    const auto seconds = std::max<std::int64_t>(1, retry_in->count() / 1000);
    record["retryInSeconds"] = static_cast<std::uint64_t>(seconds);
  }
  if (last_error) record["lastError"] = *last_error;
  return record;
}

void publish_route_status(const RouteEventSender& routes, const RouteOutage& outage, MonoInstant now,
                          std::string_view status, std::optional<std::chrono::milliseconds> retry_in,
                          std::optional<std::string_view> last_error) {
  publish_network_epoch(routes, kRouteInternet,
                        route_status_record(outage, now, status, retry_in, last_error), outage.network_epoch);
}

}  // namespace morvel
