// The transport pump: one pass of a room's transport task. A pass either handles one route event (a route's
// status, a link coming up or going down, a frame from a member) or runs the timed work: it keeps the member
// table in step with the open links and the service gates, moves wire-outbox items and image chunks into the
// members' send queues, encrypts queued frames and hands them to links, and in mode "auto" drives the
// frames in flight. The synchronous halves live here so that tests can drive them on an injected clock; the
// waiting pass itself is `pump_room_transport` (transport.h). Only the room's transport task calls them.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "channel/route_event.h"
#include "channel/route_gates.h"
#include "channel/route_status.h"
#include "channel/session_channel.h"
#include "channel/transport_registry.h"
#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

// A closed route-event queue ends the pass with this.
inline constexpr std::string_view kConnectionEnded = "连接已结束";

// A member gets at most this many wire items and image chunks queued at a time.
inline constexpr std::size_t kMaxQueuedWireItems = 100;
inline constexpr std::size_t kMaxQueuedChunks = 8;
// A wire item is not offered to the same member again within this time, nor an image within the second,
// unless the delivery-retry revision changes.
inline constexpr std::chrono::milliseconds kWireRequeueAfter{15'000};
inline constexpr std::chrono::milliseconds kMediaRequeueAfter{30'000};
// Wire items taken off at once when this many wait to be taken off after their frames were acknowledged.
inline constexpr std::size_t kMaxAckedWireItems = 32;
// The prefix of an image's key in a member's recently-queued map.
inline constexpr std::string_view kMediaQueuedPrefix = "media:";

// The image being sent: its message, the member, and the frames still to queue (the announcement, then the
// chunks), wiped as they go.
struct MediaSend {
  std::string message_id;
  std::string member_id;
  std::deque<WipedJson> frames;
};

// Everything a room's transport task owns apart from its routes. Touched only by that task.
struct TransportState {
  TransportState(SharedRecords records, RoomChangedCallback changed, std::string room_id,
                 RoomInvitation invitation, TransportGates gates, const Clock& clock);
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;
  // Releases, in this order, the registration, the image send state, the member table (each session
  // wiped), the route-event queue (closed), and the invitation (wiped).
  ~TransportState();

  SharedRecords records;
  RoomChangedCallback changed;
  std::string room_id;
  RoomInvitation invitation;
  TransportGates gates;
  const Clock& clock;
  std::shared_ptr<RouteEventQueue> events;
  std::optional<TransportRegistration> registration;  // none in tests that drive the halves by hand
  MemberTable members;
  std::uint64_t retry_revision = 0;
  std::optional<MediaSend> media;
  // Wire items whose frames went out (or, in mode "auto", were acknowledged) but which the stored wire
  // outbox still holds: taken off together in one write of the room at the start and at the end of each
  // timed pass, instead of one write each. Only this device's own outbox is concerned, so nothing a peer
  // relies on waits for them; one left behind by a stop is sent again and recognised as a repeat.
  std::set<std::string, std::less<>> acked_wire_items;

  bool auto_mode() const { return invitation.invite.mode == "auto"; }
  const std::string& own_id() const { return invitation.own_member_id; }
  // Notifies the task's own wake handle, so the next pass comes at once.
  void wake_self() const;
  // Writes the room route snapshot and tells the front end.
  void publish_snapshot() const;
  // When the next pass is due (next_deadline over the member table).
  MonoInstant next_pass_deadline() const;
};

// Handles one route event. Errors (each a local fault, which restarts the routes): kRecordsBusy and those of
// process_channel_frame. A member's faulty frame resets that member's session, and a link whose member id
// cannot open a key exchange is ignored; neither is an error. The caller holds no lock.
Result<void> handle_route_event(TransportState& state, RouteEvent event);

// The timed work of one pass. Errors: kRecordsBusy, those of find_room, rekey_peer_session,
// build_image_payload, enqueue_peer_frame (feeding image chunks), send_own_profile, the encryption texts of
// prepare_outgoing_frame and those of remove_wire_items. An own wire item whose payload is not an object is
// dropped from the wire outbox (the room stored without it; errors those of persist_room) and the others go
// on. The caller holds no lock.
Result<void> run_timed_work(TransportState& state);

// True when the message is finished with: withdrawn, destroyed or expired after sending, or its outbox entry
// needs a manual retry.
bool message_finished(const Meta& room, std::string_view message_id);

}  // namespace morvel
