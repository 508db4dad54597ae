#include "channel/pump.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channel/inbound.h"
#include "channel/peer_session.h"
#include "channel/reliability.h"
#include "channel/transport.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

std::uint64_t unsigned_at(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? get_member(object, key) : nullptr;
  return value != nullptr && is_unsigned_integer(*value) ? value->get<std::uint64_t>() : 0;
}

bool is_true(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? get_member(object, key) : nullptr;
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Drops every session (wiped), forgetting the image being sent.
void drop_all_sessions(TransportState& state) {
  state.members.clear();
  state.media.reset();
}

// The member's pending marks, under the lock.
Result<void> clear_pending(TransportState& state, std::string_view member_id) {
  auto locked = state.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  clear_peer_pending(**locked, state.room_id, member_id);
  return {};
}

// Takes the wire items in `acked_wire_items` off the stored wire outbox, in one write.
Result<void> take_off_acked_wire_items(TransportState& state) {
  if (state.acked_wire_items.empty()) return {};
  if (auto removed = remove_wire_items(state.records, state.room_id, state.acked_wire_items); !removed) {
    return removed;
  }
  state.acked_wire_items.clear();
  return {};
}

// ---- route events ----

Result<void> on_status(TransportState& state, StatusEvent& event) {
  bool differs = false;
  {
    auto locked = state.records->lock(kRecordsBusy);
    if (!locked) return {};
    const auto entry = (*locked)->rooms.find(state.room_id);
    if (entry == (*locked)->rooms.end()) return {};
    Json& extra = entry->second.meta.extra;
    if (!extra.is_object()) extra = Json::object();
    Json& discovery = extra["discovery"];
    if (!discovery.is_object()) discovery = Json::object();
    const Json* previous = get_member(discovery, event.route);
    differs = previous == nullptr || !json_equal(*previous, event.status);
    if (event.route == kRouteInternet) {
      extra["relayConnected"] = is_true(event.status, "connected");
      if (auto endpoint = get_string(event.status, "endpoint")) extra["relayEndpoint"] = *endpoint;
    }
    discovery[event.route] = std::move(event.status);
  }
  if (differs && state.changed) state.changed(state.room_id);
  return {};
}

// A new session holding only the event's link. False when the member id cannot open a key exchange: the id
// came from the route, so that is the member's fault, and the link is ignored rather than the routes
// restarted (which would only bring the same link back).
Result<bool> fresh_session(TransportState& state, LinkUpEvent& event) {
  auto made = make_session(state.own_id(), event.member_id, state.invitation.invite);
  if (!made) return false;
  if (auto cleared = clear_pending(state, event.member_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  made->links.insert_or_assign(event.route,
                               PeerLink{event.connection_id, std::move(event.link), event.preferred, {}, {}});
  state.members.insert_or_assign(event.member_id, std::move(*made));
  return true;
}

Result<void> on_link_up(TransportState& state, LinkUpEvent& event) {
  if (!link_permitted(state.gates, event.route, state.auto_mode())) return {};
  const auto found = state.members.find(event.member_id);
  if (found == state.members.end()) {
    if (state.members.size() >= kMaxSessions) return {};
    auto made = fresh_session(state, event);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!*made) return {};
  } else {
    switch (link_up_action(&found->second, event.route, event.connection_id, event.preferred)) {
      case LinkUpAction::ignore:
        return {};
      case LinkUpAction::fresh_session: {
        auto made = fresh_session(state, event);
        if (!made) return std::unexpected(std::move(made.error()));
        if (!*made) return {};
        break;
      }
      case LinkUpAction::add_link:
        found->second.links.insert_or_assign(
            event.route, PeerLink{event.connection_id, std::move(event.link), event.preferred, {}, {}});
        break;
    }
  }
  state.wake_self();
  state.publish_snapshot();
  return {};
}

Result<void> on_link_down(TransportState& state, const LinkDownEvent& event) {
  const auto found = state.members.find(event.member_id);
  if (found == state.members.end()) return {};
  SessionChannel& session = found->second;
  const auto link = session.links.find(event.route);
  if (link == session.links.end() || link->second.connection_id != event.connection_id) return {};
  session.links.erase(link);
  if (session.links.empty()) {
    if (auto cleared = clear_pending(state, event.member_id); !cleared) return cleared;
    if (state.media && state.media->member_id == event.member_id) state.media.reset();
    state.members.erase(found);
  } else if (!session.in_flight.empty()) {
    state.wake_self();
  }
  state.publish_snapshot();
  return {};
}

// One frame of the member through process_channel_frame; `reset` and `established_changed` collect what the
// snapshot needs to know.
Result<void> take_member_frame(TransportState& state, const std::string& member_id, std::string_view route,
                               std::string_view connection_id, const Json& frame, bool& reset) {
  const auto found = state.members.find(member_id);
  if (found == state.members.end()) return {};
  const InboundContext context{state.records,
                               state.changed,
                               state.room_id,
                               state.invitation.invite,
                               state.own_id(),
                               member_id,
                               route,
                               connection_id,
                               state.gates,
                               state.clock,
                               state.registration ? &state.registration->wake() : nullptr,
                               &state.acked_wire_items};
  auto outcome = process_channel_frame(context, frame, found->second);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->reset) {
    reset = true;
    if (state.media && state.media->member_id == member_id) state.media.reset();
  }
  return {};
}

Result<void> on_frame(TransportState& state, FrameEvent& event) {
  if (!route_permitted(state.gates, event.route)) return {};
  const auto found = state.members.find(event.member_id);
  if (found == state.members.end()) return {};
  const auto link = found->second.links.find(event.route);
  if (link == found->second.links.end() || link->second.connection_id != event.connection_id) return {};
  const bool was_established = found->second.established;
  bool reset = false;
  if (auto taken =
          take_member_frame(state, event.member_id, event.route, event.connection_id, event.frame, reset);
      !taken) {
    return taken;
  }
  // Frames that arrived ahead of their turn follow once the gap closed.
  for (;;) {
    const auto member = state.members.find(event.member_id);
    if (member == state.members.end()) break;
    SessionChannel& session = member->second;
    const auto next = session.out_of_order.find(session.next_expected);
    if (next == session.out_of_order.end()) break;
    BufferedFrame buffered = std::move(next->second);
    session.out_of_order.erase(next);
    if (auto taken = take_member_frame(state, event.member_id, buffered.route, buffered.connection_id,
                                       *buffered.frame, reset);
        !taken) {
      return taken;
    }
  }
  const auto member = state.members.find(event.member_id);
  const bool established = member != state.members.end() && member->second.established;
  if (reset || established != was_established) state.publish_snapshot();
  if (state.acked_wire_items.size() >= kMaxAckedWireItems) return take_off_acked_wire_items(state);
  return {};
}

// ---- timed work ----

// Removes links that are closed or no longer pass the link gate, and members left without one.
Result<bool> prune_links(TransportState& state) {
  bool removed = false;
  std::vector<std::string> gone;
  for (auto& [member_id, session] : state.members) {
    const std::size_t before = session.links.size();
    std::erase_if(session.links, [&](const auto& link) {
      return link.second.link.closed() || !link_permitted(state.gates, link.first, state.auto_mode());
    });
    removed = removed || session.links.size() != before;
    if (session.links.empty()) gone.push_back(member_id);
  }
  if (!gone.empty()) {
    auto locked = state.records->lock(kRecordsBusy);
    if (!locked) return std::unexpected(std::move(locked.error()));
    for (const std::string& member_id : gone) {
      clear_peer_pending(**locked, state.room_id, member_id);
      if (state.media && state.media->member_id == member_id) state.media.reset();
      state.members.erase(member_id);
    }
    removed = true;
  }
  return removed;
}

// Steps 4 to 6: the retry revision, finished messages, the image being sent. Answers the members whose
// frames in flight carried a finished message.
Result<std::vector<std::string>> drop_finished(TransportState& state) {
  auto locked = state.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const auto entry = (*locked)->rooms.find(state.room_id);
  if (entry == (*locked)->rooms.end()) return err_text(kRoomNotFound);
  const Meta& room = entry->second.meta;
  const std::uint64_t revision = unsigned_at(room.extra, "deliveryRetryRevision");
  if (revision != state.retry_revision) {
    state.retry_revision = revision;
    for (auto& [member_id, session] : state.members) session.recently_queued.clear();
  }
  std::vector<std::string> noted;
  const auto finished = [&](const std::optional<std::string>& id) {
    return id.has_value() && message_finished(room, *id);
  };
  for (auto& [member_id, session] : state.members) {
    std::erase_if(session.send_queue, [&](const QueuedFrame& frame) { return finished(frame.message_id); });
    const bool in_flight =
        std::any_of(session.in_flight.begin(), session.in_flight.end(),
                    [&](const InFlightFrame& frame) { return finished(frame.message_id); });
    if (!in_flight) continue;
    if (state.auto_mode()) {
      if (auto rekeyed = rekey_peer_session(session, state.own_id(), member_id, state.invitation.invite);
          !rekeyed) {
        return std::unexpected(std::move(rekeyed.error()));
      }
    } else if (!close_peer_session(session, member_id)) {
      continue;
    }
    noted.push_back(member_id);
  }
  if (state.media) {
    const auto own = room.outbox.find(state.media->message_id);
    if (own == room.outbox.end() || is_true(own->second, "manualRetryRequired")) state.media.reset();
  }
  return noted;
}

bool recently(const SessionChannel& session, std::string_view key, std::chrono::milliseconds within,
              MonoInstant now) {
  const auto found = session.recently_queued.find(key);
  return found != session.recently_queued.end() && now - found->second <= within;
}

// Picks the next image to send: the first own message with queued media and a member that still lacks it.
Result<void> select_image(TransportState& state, MonoInstant now) {
  auto locked = state.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  LocalRecords& local = **locked;
  const auto entry = local.rooms.find(state.room_id);
  if (entry == local.rooms.end()) return err_text(kRoomNotFound);
  for (const auto& [message_id, own] : entry->second.meta.outbox) {
    if (!is_true(own, "queuedMedia") || is_true(own, "manualRetryRequired")) continue;
    const Json* recipients = get_member(own, "recipients");
    const Json* delivered = get_member(own, "delivered");
    for (const auto& [member_id, session] : state.members) {
      if (!session.established || recipients == nullptr || !json_array_has_text(*recipients, member_id)) {
        continue;
      }
      if (delivered != nullptr && json_array_has_text(*delivered, member_id)) continue;
      const std::string key = std::string(kMediaQueuedPrefix) + message_id;
      if (recently(session, key, kMediaRequeueAfter, now)) continue;
      const std::string id = message_id;  // the entry may move while the payload is built
      const std::string member = member_id;
      RoomResult<std::vector<Json>> built = build_image_payload(local, state.room_id, id, state.clock);
      if (!built) return std::unexpected(std::move(built.error().text));
      MediaSend media{id, member, {}};
      for (Json& frame : *built) media.frames.emplace_back(std::move(frame));
      state.media = std::move(media);
      return {};
    }
  }
  return {};
}

// Whether the reliable schedule has given up the quick retries of a frame in flight to the member.
bool gave_up_on(const SessionChannel& session) {
  return std::any_of(session.in_flight.begin(), session.in_flight.end(),
                     [](const InFlightFrame& frame) { return frame.attempts >= kEarlyRetransmitAttempts; });
}

Result<void> feed_image(TransportState& state, MonoInstant now) {
  if (!state.media) return {};
  const auto found = state.members.find(state.media->member_id);
  // A member whose session was made anew (a new link, a re-key) has no keys for the chunks yet: the image
  // starts again once the new session is established, instead of failing the pass and with it the routes.
  if (found == state.members.end() || !found->second.established) {
    state.media.reset();
    return {};
  }
  SessionChannel& session = found->second;
  // In mode "auto" a member that stops acknowledging would hold the room's only image slot for ever: once
  // its reliable schedule has fallen back to its slow retries, the image moves on for the others, and this
  // member is offered it again after the usual wait (what it already holds stays queued for it).
  if (state.auto_mode() && gave_up_on(session)) {
    session.recently_queued.insert_or_assign(std::string(kMediaQueuedPrefix) + state.media->message_id, now);
    state.media.reset();
    return {};
  }
  while (session.send_queue.size() < kMaxQueuedChunks && !state.media->frames.empty()) {
    Json frame = std::move(*state.media->frames.front());
    state.media->frames.pop_front();
    if (auto queued = enqueue_peer_frame(session, std::move(frame)); !queued) return queued;
  }
  if (state.media->frames.empty()) {
    session.recently_queued.insert_or_assign(std::string(kMediaQueuedPrefix) + state.media->message_id, now);
    state.media.reset();
  }
  return {};
}

struct WireSnapshot {
  std::vector<std::pair<std::string, Json>> items;
  std::uint64_t profile_revision = 0;
  ~WireSnapshot() {
    for (auto& item : items) wipe_json(item.second);
  }
};

// True when a member's send queue may take `item` now; fill_from_wire_outbox checks the same again.
bool wanted_now(const TransportState& state, const std::string& key, const Json& item, MonoInstant now) {
  const auto to = get_string(item, "to");
  if (!to || is_true(item, "paused")) return false;
  const auto member = state.members.find(*to);
  if (member == state.members.end()) return false;
  const SessionChannel& session = member->second;
  return session.established && !session.closing && has_usable_link(session, state.gates) &&
         !recently(session, key, kWireRequeueAfter, now);
}

// An own wire item that can never become a frame: its payload is not an object (a damaged record). Sending
// it would fail every pass as a local fault and restart the routes for ever.
bool damaged_wire_item(const Json& item) {
  const Json* payload = item.is_object() ? get_member(item, "payload") : nullptr;
  return payload == nullptr || !payload->is_object();
}

// Drops the damaged items of the room's wire outbox and stores the room without them; nothing is written
// when there are none. Errors: those of persist_room. Caller holds the lock.
Result<void> drop_damaged_wire_items(LocalRecords& local, const std::string& room_id, const Meta& room) {
  const Json* outbox = room.extra.is_object() ? get_member(room.extra, "wireOutbox") : nullptr;
  if (outbox == nullptr || !outbox->is_object()) return {};
  std::vector<std::string> damaged;
  for (const auto& [key, item] : outbox->items()) {
    if (damaged_wire_item(item)) damaged.push_back(key);
  }
  if (damaged.empty()) return {};
  RoomEdit edit(local, room_id);
  Json& kept = edit.meta().extra["wireOutbox"];
  for (const std::string& key : damaged) {
    if (auto item = kept.find(key); item != kept.end()) {
      wipe_json_value(*item);
      kept.erase(item);
    }
  }
  return edit.finish();
}

// The room's wire items that some member can take now, in the wire outbox's queue order (as
// sort_outbox_entries gives it), and the profile revision. Only those items are copied: the outbox can hold
// hundreds of sealed envelopes and this runs at every busy pass. Damaged items are dropped first (stored).
Result<void> take_wire_snapshot(TransportState& state, WireSnapshot& snapshot, MonoInstant now) {
  auto locked = state.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto entry = (*locked)->rooms.find(state.room_id);
  if (entry == (*locked)->rooms.end()) return err_text(kRoomNotFound);
  if (auto dropped = drop_damaged_wire_items(**locked, state.room_id, entry->second.meta); !dropped) {
    return dropped;
  }
  entry = (*locked)->rooms.find(state.room_id);
  if (entry == (*locked)->rooms.end()) return err_text(kRoomNotFound);
  const Json& extra = entry->second.meta.extra;
  snapshot.profile_revision = unsigned_at(extra, "profileRevision");
  const Json* outbox = extra.is_object() ? get_member(extra, "wireOutbox") : nullptr;
  if (outbox == nullptr || !outbox->is_object()) return {};
  struct Pick {
    const std::string* key;
    const Json* item;
  };
  std::vector<Pick> picks;
  bool any_without_order = false;
  for (const auto& [key, item] : outbox->items()) {
    if (!wanted_now(state, key, item, now)) continue;
    const Json* order = get_member(item, "queueOrder");
    any_without_order = any_without_order || order == nullptr || !is_unsigned_integer(*order);
    picks.push_back(Pick{&key, &item});
  }
  std::unordered_map<std::string, std::uint64_t> positions;
  const Json* ids = get_member(extra, "messageIds");
  if (any_without_order && ids != nullptr && ids->is_array()) {
    std::uint64_t index = 0;
    for (const Json& id : *ids) {
      if (id.is_string()) positions.emplace(id.get<std::string>(), index);
      ++index;
    }
  }
  std::vector<std::pair<OutboxOrder, std::size_t>> order;
  order.reserve(picks.size());
  for (std::size_t i = 0; i < picks.size(); ++i) {
    order.emplace_back(compare_outbox_order(*picks[i].item, positions), i);
  }
  std::sort(order.begin(), order.end());  // the index breaks ties: equal keys keep the object's order
  snapshot.items.reserve(order.size());
  for (const auto& [key, index] : order) snapshot.items.emplace_back(*picks[index].key, *picks[index].item);
  return {};
}

// Moves the member's wire items into its send queue.
void fill_from_wire_outbox(SessionChannel& session, std::string_view member_id, const WireSnapshot& wire,
                           MonoInstant now) {
  for (const auto& [key, item] : wire.items) {
    if (is_true(item, "paused") || get_string(item, "to") != member_id) continue;
    if (session.send_queue.size() >= kMaxQueuedWireItems) return;
    if (recently(session, key, kWireRequeueAfter, now)) continue;
    static const Json kNone;
    const Json* payload_at = get_member(item, "payload");
    const Json& payload = payload_at != nullptr ? *payload_at : kNone;
    const Json* envelope = get_member(item, "envelope");
    const bool sealed = envelope != nullptr && envelope->is_object();
    const auto kind = payload.is_object() ? get_string(payload, "t") : std::nullopt;
    QueuedFrame queued;
    if (kind == "envelope-ack" || ((envelope == nullptr || envelope->is_null()) && kind != "message")) {
      queued.wire_key = key;
    }
    if (auto preview = message_preview(payload)) {
      queued.message_id = std::move(preview->first);
      queued.plain_text = preview->second;
    }
    queued.frame = sealed ? offline_envelope_frame(*envelope) : payload;
    if (!enqueue_frame(session, std::move(queued))) return;
    session.recently_queued.insert_or_assign(key, now);
  }
}

// The send loop: frames leave the queue while the window is open, control frames before image chunks.
Result<void> send_loop(TransportState& state, SessionChannel& session, std::string_view member_id) {
  while (send_window_open(session) && !session.send_queue.empty()) {
    auto next = std::find_if(session.send_queue.begin(), session.send_queue.end(), [](const QueuedFrame& f) {
      return !f.frame->is_object() || get_string(*f.frame, "t") != "chunk";
    });
    if (next == session.send_queue.end()) next = session.send_queue.begin();
    QueuedFrame queued = std::move(*next);
    session.send_queue.erase(next);
    auto built =
        prepare_outgoing_frame(session, queued, state.auto_mode(),
                               view(state.invitation.invite.room_auth_key), state.own_id(), member_id);
    if (!built) return std::unexpected(std::move(built.error()));
    session.in_flight.push_back(in_flight_frame(queued, std::move(*built)));
  }
  return {};
}

// The frames in flight after the send loop.
Result<void> drive_in_flight(TransportState& state, SessionChannel& session, std::string_view member_id,
                             MonoInstant now) {
  if (state.auto_mode()) {
    process_in_flight(session, member_id, state.gates, now);
    return {};
  }
  std::optional<std::string> wire_key;
  if (transmit_oldest(session, member_id, state.gates, now, wire_key) && wire_key) {
    state.acked_wire_items.insert(std::move(*wire_key));
  }
  return {};
}

}  // namespace

TransportState::TransportState(SharedRecords records, RoomChangedCallback changed, std::string room_id,
                               RoomInvitation invitation, TransportGates gates, const Clock& clock)
    : records(std::move(records)),
      changed(std::move(changed)),
      room_id(std::move(room_id)),
      invitation(std::move(invitation)),
      gates(std::move(gates)),
      clock(clock),
      events(make_route_event_queue()) {}

TransportState::~TransportState() {
  registration.reset();
  media.reset();
  members.clear();
  if (events) {
    events->close();
    events->drain();
  }
}

void TransportState::wake_self() const {
  if (registration) registration->wake().notify();
}

void TransportState::publish_snapshot() const {
  room_routes_snapshot(records, changed, room_id, members, gates);
}

MonoInstant TransportState::next_pass_deadline() const {
  return next_deadline(members, media.has_value(), auto_mode(), gates, clock.monotonic());
}

bool message_finished(const Meta& room, std::string_view message_id) {
  for (const std::string_view key : {"destroyed", "expiredSent", "withdrawn"}) {
    const Json* map = room.extra.is_object() ? get_member(room.extra, key) : nullptr;
    if (map != nullptr && map->is_object() && map->contains(std::string(message_id))) return true;
  }
  const auto own = room.outbox.find(std::string(message_id));
  return own != room.outbox.end() && is_true(own->second, "manualRetryRequired");
}

Result<void> handle_route_event(TransportState& state, RouteEvent event) {
  return std::visit(
      [&](auto& item) -> Result<void> {
        using Kind = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Kind, StatusEvent>) return on_status(state, item);
        if constexpr (std::is_same_v<Kind, LinkUpEvent>) return on_link_up(state, item);
        if constexpr (std::is_same_v<Kind, LinkDownEvent>) return on_link_down(state, item);
        if constexpr (std::is_same_v<Kind, FrameEvent>) return on_frame(state, item);
      },
      event);
}

// Sets up anew the session of a member whose send queue is full: re-keyed in mode "auto" (keeping its
// links), else closed; what it was sending or receiving is dropped. Errors: kRecordsBusy, those of
// rekey_peer_session.
Result<void> reset_stalled_member(TransportState& state, SessionChannel& session,
                                  const std::string& member_id) {
  if (state.auto_mode()) {
    if (auto rekeyed = rekey_peer_session(session, state.own_id(), member_id, state.invitation.invite);
        !rekeyed) {
      return rekeyed;
    }
  } else {
    close_peer_session(session, member_id);
  }
  if (state.media && state.media->member_id == member_id) state.media.reset();
  auto locked = state.records->lock(kRecordsBusy);
  if (!locked) return std::unexpected(std::move(locked.error()));
  clear_peer_pending(**locked, state.room_id, member_id);
  return {};
}

Result<void> run_timed_work(TransportState& state) {
  if (auto taken = take_off_acked_wire_items(state); !taken) return taken;
  {
    auto locked = state.records->lock(kRecordsBusy);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (auto found = find_room(**locked, state.room_id, state.clock); !found) return found;
  }
  const auto& usage = state.gates.usage_confirmed_recently;
  const auto& local = state.gates.local_transport_permitted;
  if (!(usage && usage()) && !(local && local())) {
    if (!state.members.empty()) {
      drop_all_sessions(state);
      state.publish_snapshot();
    }
    state.media.reset();
    return {};
  }
  auto pruned = prune_links(state);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  if (*pruned) state.publish_snapshot();

  auto noted = drop_finished(state);
  if (!noted) return std::unexpected(std::move(noted.error()));
  if (!noted->empty()) {
    {
      auto locked = state.records->lock(kRecordsBusy);
      if (!locked) return std::unexpected(std::move(locked.error()));
      for (const std::string& member_id : *noted) {
        clear_peer_pending(**locked, state.room_id, member_id);
        if (state.media && state.media->member_id == member_id) state.media.reset();
      }
    }
    state.publish_snapshot();
  }

  const MonoInstant now = state.clock.monotonic();
  if (!state.media) {
    if (auto selected = select_image(state, now); !selected) return selected;
  }
  if (auto fed = feed_image(state, now); !fed) return fed;

  WireSnapshot wire;
  if (auto taken = take_wire_snapshot(state, wire, now); !taken) return taken;

  bool changed = false;
  for (auto& [member_id, session] : state.members) {
    if (session.closing) {
      const std::size_t before = session.links.size();
      close_peer_session(session, member_id);
      changed = changed || session.links.size() != before;
      continue;
    }
    if (!has_usable_link(session, state.gates)) continue;
    if (session.send_queue.size() >= kMaxSendQueue) {
      // A member that stops reading fills its own send queue (its checks are answered there): that member
      // is set up anew, never the room's routes.
      if (auto reset = reset_stalled_member(state, session, member_id); !reset) return reset;
      changed = true;
      continue;
    }
    if (session.established) {
      if (session.sent_profile_revision != wire.profile_revision) {
        if (auto sent = send_own_profile(state.records, state.room_id, state.own_id(), member_id,
                                         state.invitation.invite, session, state.clock);
            !sent) {
          return sent;
        }
        session.sent_profile_revision = wire.profile_revision;
      }
      fill_from_wire_outbox(session, member_id, wire, now);
    }
    if (auto sent = send_loop(state, session, member_id); !sent) return sent;
    if (auto driven = drive_in_flight(state, session, member_id, now); !driven) return driven;
    const std::size_t before = session.links.size();
    std::erase_if(session.links, [](const auto& link) { return link.second.link.closed(); });
    changed = changed || session.links.size() != before;
  }
  if (changed) state.publish_snapshot();
  return take_off_acked_wire_items(state);
}

}  // namespace morvel
