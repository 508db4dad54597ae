// The small questions every route task asks of its room: what is the room's invitation and this device's id
// in it, is a queued link message the reconnect marker, and how a status reaches the transport task stamped
// with the network generation. Used by the relay route, local discovery and links, and the nearby route.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// A room's decoded invitation and this device's member id in it. Its secrets are wiped on release.
struct RoomInvitation {
  RoomInvitation() = default;
  RoomInvitation(RoomInvite invite, std::string own_member_id)
      : invite(std::move(invite)), own_member_id(std::move(own_member_id)) {}
  RoomInvitation(RoomInvitation&&) noexcept = default;
  RoomInvitation& operator=(RoomInvitation&& other) noexcept {
    wipe_room_invite(invite);
    invite = std::move(other.invite);
    own_member_id = std::move(other.own_member_id);
    return *this;
  }
  ~RoomInvitation() { wipe_room_invite(invite); }

  RoomInvite invite;
  std::string own_member_id;
};

// The room's invitation decoded as of the clock's wall time, and the room's own member id. Takes the
// records lock only for the lookup (the caller holds no lock). Errors: "记录忙" (kRecordsBusy) when the lock
// is broken, those of find_room ("房间不存在", "你已离开房间", ...), those of decode_room_code.
Result<RoomInvitation> load_room_invitation(const SharedRecords& records, std::string_view room_id,
                                            const Clock& clock = system_clock());

// True exactly when the message's frame is the bare JSON text of the reconnect marker.
bool is_reconnect_marker(const LinkMessage& message);

// Stamps `status` (an object) with `networkEpoch` = `epoch` (an existing key keeps its place) and posts it
// as the route's Status event without waiting. A full or closed queue drops it silently.
void publish_network_epoch(const RouteEventSender& routes, std::string_view route, Json status,
                           std::uint64_t epoch);

}  // namespace morvel
