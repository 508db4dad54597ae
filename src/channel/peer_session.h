// What the room's transport does to one member's session: queue a frame for it, offer a frame to one of its
// links, take a finished item off the room's wire outbox, close the session (telling each link with the
// reconnect marker) or replace it by a fresh key exchange, and accept the member's key exchange. Used by the
// transport pump and its inbound frame handling, on the room's transport task only.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "channel/session_channel.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// Queues `frame` for encryption, with its message id and plain-text flag from the room domain's
// message_preview. Errors: kSendQueueFull ("发送队列已满") when 128 frames wait; the frame is wiped.
Result<void> enqueue_peer_frame(SessionChannel& session, Json frame);

// Offers {member id, the link's connection id, frame} to the link without waiting; true when accepted.
bool send_on_link(const PeerLink& link, std::string_view member_id, Json frame);

// Takes `wire_key` off the room's `wireOutbox` (when that is an object) and persists the room; when the
// outbox does not hold it nothing is written. Takes the records lock itself (the caller holds none). Errors:
// kRecordsBusy ("记录忙"), kRoomNotFound ("房间不存在"), those of persist_room.
Result<void> remove_wire_item(const SharedRecords& records, std::string_view room_id,
                              std::string_view wire_key);

// remove_wire_item for several keys in one write of the room (none when the outbox holds none of them).
// Same errors; on one the room is left as it was.
Result<void> remove_wire_items(const SharedRecords& records, std::string_view room_id,
                               const std::set<std::string, std::less<>>& wire_keys);

// Starts or continues closing the session: each closed link is dropped, each open one is offered the
// reconnect marker and dropped once it took it. True when no link remains (the send queue is then emptied
// and wiped); false while links remain, for the pump to call again.
bool close_peer_session(SessionChannel& session, std::string_view member_id);

// Replaces the session by a fresh key exchange that keeps its links, its last early retransmission and its
// remembered member keys and streams (to which the replaced ones are added). Errors: those of
// start_key_exchange, with the session unchanged.
Result<void> rekey_peer_session(SessionChannel& session, std::string_view own_id, std::string_view member_id,
                                const RoomInvite& invite);

enum class KexOutcome {
  ignored,    // not a valid exchange of this member, or one this session already replaced
  duplicate,  // the exchange this session is keyed with, again
  answered,   // the member started over: this device re-keyed, queued its own exchange and keyed
  keyed,      // the pending exchange completed
};

// Accepts the member's `kex` frame. A frame that fails the exchange checks is ignored and the session left
// as it is. Errors: kKexPublicKeyInvalid ("握手公钥无效") without a `pub` text, kKexNotReady ("握手未就绪"),
// those of start_key_exchange and accept_key_exchange.
Result<KexOutcome> accept_peer_kex(SessionChannel& session, const RoomInvite& invite, std::string_view own_id,
                                   std::string_view member_id, const Json& kex);

}  // namespace morvel
