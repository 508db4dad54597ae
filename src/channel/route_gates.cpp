/*
 * Loads a room's invitation from the records, recognizes marker messages and posts epoch-stamped
 * statuses.
 */
#include "channel/route_gates.h"

#include "channel/channel_frame.h"
#include "rooms/domain.h"

namespace morvel {

Result<RoomInvitation> load_room_invitation(const SharedRecords& records, std::string_view room_id,
                                            const Clock& clock) {
  auto guard = records->lock(kRecordsBusy);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const LocalRecords& local = **guard;
  if (auto found = find_room(local, room_id, clock); !found) return std::unexpected(std::move(found.error()));
  // Dereferenced without a check: find_room has just succeeded under the same lock.
  const RoomEntry& entry = local.rooms.find(room_id)->second;
  // The guard lives until return, so `entry` stays valid while it is decoded and the member id is
  // read.
  auto invite = decode_room_code(entry.meta.code, clock.wall_ms());
  if (!invite) return std::unexpected(std::move(invite.error()));
  return RoomInvitation(std::move(*invite), entry.meta.peer);
}

bool is_reconnect_marker(const LinkMessage& message) { return is_reconnect_marker_frame(message.frame); }

void publish_network_epoch(const RouteEventSender& routes, std::string_view route, Json status,
                           std::uint64_t epoch) {
  // Any other kind of value is discarded for an empty object, so the key can be set.
  if (!status.is_object()) status = Json::object();
  status["networkEpoch"] = epoch;
  (void)routes.post(StatusEvent{std::string(route), std::move(status)});
}

}  // namespace morvel
