// The small questions every route task asks of its room: may it still communicate over this route, what is
// the room's invitation and this device's id in it, is a queued link message the reconnect marker, and how a
// status reaches the transport task stamped with the network generation. Used by the relay route, local
// discovery and links, and the nearby route.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "control/policy.h"
#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// The gates never fail: a lapsed confirmation, no permit, a broken lock, or a room that is gone, left or
// expired is a plain false. The service-control gates are asked first, before the records lock is taken; the
// records lock is held only for find_room. The caller holds no lock.

// Local discovery and links: the local-transport permit holds and the room is found.
bool local_route_gate(const SharedRecords& records, std::string_view room_id,
                      PolicyState& policy = policy_state(), const Clock& clock = system_clock());
// Relay sessions: the usage confirmation holds — or, in a room of mode "auto" (`allow_local`), the
// local-transport permit does — and the room is found. The usage gate is always asked first.
bool relay_route_gate(const SharedRecords& records, std::string_view room_id, bool allow_local,
                      PolicyState& policy = policy_state(), const Clock& clock = system_clock());
// The relay route and its connection: the usage confirmation holds and the room is found.
bool room_transport_allowed(const SharedRecords& records, std::string_view room_id,
                            PolicyState& policy = policy_state(), const Clock& clock = system_clock());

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
