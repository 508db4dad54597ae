// Inbound channel frames: one frame a member's link delivered to the room's transport task. In mode "auto"
// the receiving half of the reliability layer unwraps, acknowledges and orders it first; key exchanges are
// accepted, `enc` frames decrypted in strict order, and the inner frame either handled here (profile, local
// check, nearby open, offline envelope) or handed to the room domain. A bad frame never reaches the user: it
// is dropped, or it resets that member's session. Used by the transport pump on the room's transport task.
#pragma once
#include <set>
#include <string>
#include <string_view>

#include "channel/route_status.h"
#include "channel/session_channel.h"
#include "channel/transport_registry.h"
#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kLocalCheckUsedInternet = "验证期间使用了公网路径，不能认定为本地验证";
inline constexpr std::string_view kLocalCheckStateInvalid = "本地验证状态无效";
// A nearby-open within this time of the previous one changes nothing.
inline constexpr std::uint64_t kNearbyOpenSpacingMs = 60'000;

// Who and where a frame came from, and what the room's transport knows of the room.
struct InboundContext {
  const SharedRecords& records;
  const RoomChangedCallback& changed;
  std::string_view room_id;
  const RoomInvite& invite;
  std::string_view own_id;
  std::string_view member_id;
  std::string_view route;  // the route the frame arrived on
  std::string_view connection_id;
  const TransportGates& gates;
  const Clock& clock;
  // The room's transport task's own wake handle; without one the room is woken through the registry.
  WakeHandle* wake = nullptr;
  // Where the transport task collects the wire items whose frames the member acknowledged, to take them off
  // the wire outbox in one write at its next timed pass; without one each is taken off at once.
  std::set<std::string, std::less<>>* acked_wire_items = nullptr;
};

struct InboundOutcome {
  // The member's session was reset, or this device answered the member's new key exchange.
  bool reset = false;
};

// Handles one frame from the member whose session is `session`. A refused `enc` frame, a failed identity
// proof, a downgraded profile and a member's fault reported by the room domain reset the session (mode
// "auto": re-key keeping the links; else close with reconnect markers) and clear the member's pending marks;
// so do a send queue filled by the member's own checks and a profile that left no member record. Errors,
// every one a local fault, which makes the transport restart its routes: kRecordsBusy, kRoomNotFound,
// kKexPublicKeyInvalid, kKexNotReady, kLocalCheckStateInvalid, the room domain's local faults and persist
// errors. The caller holds no lock.
Result<InboundOutcome> process_channel_frame(const InboundContext& context, const Json& frame,
                                             SessionChannel& session);

// Queues this device's profile for the member: alias, avatar, capabilities, offline capability, `autoWindow`
// 4 in mode "auto", and the identity proof over the session transcript. Errors: kRecordsBusy, those of
// find_room, room_offline_keys, persist_room, room_identity_seed ("设备身份损坏"), sign_device_record, and
// kSendQueueFull. The caller holds no lock.
Result<void> send_own_profile(const SharedRecords& records, std::string_view room_id, std::string_view own_id,
                              std::string_view member_id, const RoomInvite& invite, SessionChannel& session,
                              const Clock& clock = system_clock());

// Offers `frame` to the member's link of `route` when the route is permitted; whether it was taken is not
// looked at.
void send_to_route(SessionChannel& session, std::string_view member_id, std::string_view route, Json frame,
                   const TransportGates& gates);

}  // namespace morvel
