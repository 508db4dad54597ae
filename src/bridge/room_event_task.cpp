/*
 * Turns marks on changed messages into session events for the room the front end has open. A wake
 * leads to one pass, which takes the pending marks, loads the stored messages, sorts them by
 * arrival and lets `room_message_events` compare each with its last snapshot. The new snapshots go
 * into `Bridge`, and the events are sent after the records are released but with `Bridge` still
 * held. The lock order, `Bridge` before records, has to be kept by any code that holds both.
 */
#include "bridge/room_event_task.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <utility>

#include "bridge/message_views.h"
#include "bridge/view_values.h"
#include "common/signals.h"
#include "control/policy.h"
#include "morvel/record_store.h"
#include "records/model.h"
#include "records/session_lock.h"
#include "rooms/domain.h"

namespace morvel {
namespace {

// A positive integer deadline not later than `now_ms`.
bool past_deadline(const Json& record, std::uint64_t now_ms) {
  // A missing, zero, negative or non-integer deadline never passes. With `expiresAt` 1000 the
  // message is still valid at 999 and past its deadline at 1000.
  const Json* expires = get_member(record, "expiresAt");
  if (expires == nullptr) return false;
  if (expires->is_number_unsigned()) {
    const std::uint64_t at = expires->get<std::uint64_t>();
    return at > 0 && at <= now_ms;
  }
  if (expires->is_number_integer()) {
    const std::int64_t at = expires->get<std::int64_t>();
    return at > 0 && static_cast<std::uint64_t>(at) <= now_ms;
  }
  return false;
}

// Whether the snapshot's `key` differs from the previous one's (a missing key counts as null).
bool changed(const Json& previous, const Json& snapshot, std::string_view key) {
  static const Json kNull;
  const Json* before = get_member(previous, key);
  const Json* after = get_member(snapshot, key);
  return !json_equal(before != nullptr ? *before : kNull, after != nullptr ? *after : kNull);
}

// The elements of an initializer list are const, so each value is copied into the object and not
// moved.
Json ordered_object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  Json object = Json::object();
  for (const auto& [key, value] : members) object[std::string(key)] = value;
  return object;
}

// Keeps the "new" mark beside its row, so that sorting by arrival cannot separate them.
struct KeptMessage {
  StoredMessage row;
  bool is_new = false;
};

}  // namespace

// Works by building the full view, reducing it to a snapshot and comparing that with `previous`.
// For example, a new incoming message with a deadline and no previous snapshot gives
// "room-message" followed by "room-destroy-offer"; run again with the returned snapshot and an
// unchanged record it gives nothing.
RoomMessageDecision room_message_events(const std::unordered_map<std::string, Json>& members, Json record,
                                        std::int64_t arrival, bool is_new,
                                        const std::optional<Json>& previous, std::uint64_t now_ms) {
  RoomMessageDecision decision;
  if (past_deadline(record, now_ms)) return decision;
  // Copied before the record is moved into the view on the next line.
  const std::string id(get_string(record, "id").value_or(""));
  Json view = build_message_view(members, std::move(record), false, arrival);
  Json snapshot = delivery_state_view(view);
  const bool withdrawn = is_true(snapshot, "withdrawn");
  const bool out = is_true(view, "out");
  // A message that was withdrawn before it was ever shown still gets this event, and none of the
  // message events below.
  if (withdrawn && (!previous || changed(*previous, snapshot, "withdrawn"))) {
    decision.events.push_back({std::string(kRoomMessageWithdrawnChannel),
                               ordered_object({{"messageId", id},
                                               {"from", copy_or_null(view, "from")},
                                               {"out", copy_or_null(view, "out")},
                                               {"profile", copy_or_null(view, "profile")}})});
  }
  if (out) {
    // With a previous snapshot only the digest decides, even for a withdrawn message. Without one,
    // the receipt is sent unless the message is withdrawn.
    if (previous ? changed(*previous, snapshot, "receiptDigest") : !withdrawn) {
      decision.events.push_back({std::string(kRoomReceiptChannel), copy_or_null(view, "receipt")});
    }
  } else if (!previous && is_new && !withdrawn) {
    // The view is given away here, so code further down may read only `snapshot`.
    decision.events.push_back({std::string(kRoomMessageChannel), std::move(view)});
  }
  // A deadline moved from 5000 to 9000 is offered again with 9000; one that was removed sends
  // nothing.
  const Json expires = copy_or_null(snapshot, "expiresAt");
  if (!expires.is_null() && (!previous || changed(*previous, snapshot, "expiresAt"))) {
    decision.events.push_back(
        {std::string(kRoomDestroyOfferChannel), ordered_object({{"messageId", id}, {"expiresAt", expires}})});
  }
  decision.snapshot = std::move(snapshot);
  return decision;
}

void forward_room_messages_pass(const BridgeApp& app) {
  if (!ensure_version_allowed()) return;
  SharedRecords shared;
  {
    // The slot is held just long enough to copy the handle, and is free again before the other
    // locks are taken.
    auto slot = app.records.lock(kRecordsBusy);
    if (!slot || **slot == nullptr) return;
    shared = **slot;
  }
  auto bridge = app.bridge.lock(kFrontSessionBusy);
  if (!bridge) return;
  Bridge& state = **bridge;
  std::vector<SessionEvent> queued;
  {
    auto locked = shared->lock(kRecordsBusy);
    if (!locked) return;
    LocalRecords& records = **locked;
    if (state.concealed || privacy_locked(app.session_lock) || state.session_id.empty() ||
        state.room_id != records.current_room) {
      return;
    }
    const std::string& room = state.room_id;
    auto entry = records.pending_messages.find(room);
    if (entry == records.pending_messages.end() || entry->second.empty()) return;
    if (!find_room(records, room, app.clock)) return;
    // The marks are taken only after the checks above have passed, so an earlier return loses
    // none. The whole map is moved out first because a failed read below puts its mark back under
    // the same room while this loop is still running.
    std::map<std::string, bool, std::less<>> pending = std::move(entry->second);
    records.pending_messages.erase(entry);

    std::vector<KeptMessage> kept;
    kept.reserve(pending.size());
    for (auto& [id, is_new] : pending) {
      Result<std::optional<StoredMessage>> found = find_message_by_logical_id(records.store, room, id);
      if (!found) {
        // Retried on the next wake; a change marked meanwhile cannot exist, the records are held.
        records.pending_messages[room].emplace(id, is_new);
      } else if (*found) {
        kept.push_back({std::move(**found), is_new});
      }
    }
    // The marks come out ordered by id, not by time. If "a" arrived at 9 and "b" at 4, this puts
    // "b" first; equal arrivals keep their id order.
    std::stable_sort(kept.begin(), kept.end(), [](const KeptMessage& a, const KeptMessage& b) {
      return a.row.arrival < b.row.arrival;
    });

    const auto& members = records.rooms.find(room)->second.meta.members;
    // One reading serves the whole pass, so messages with the same deadline are judged alike.
    const std::uint64_t now = app.clock.wall_ms();
    for (KeptMessage& message : kept) {
      const std::string id(get_string(message.row.record, "id").value_or(""));
      std::optional<Json> previous;
      if (auto known = state.delivery_states.find(id); known != state.delivery_states.end()) {
        previous = known->second;
      }
      RoomMessageDecision decision = room_message_events(members, std::move(message.row.record),
                                                         message.row.arrival, message.is_new, previous, now);
      // No snapshot means the deadline has passed. An older snapshot stays in `delivery_states`
      // until `RoomStateTask` handles the expiry event.
      if (!decision.snapshot) continue;
      state.delivery_states.insert_or_assign(id, std::move(*decision.snapshot));
      for (SessionEvent& event : decision.events) queued.push_back(std::move(event));
    }
  }
  for (SessionEvent& event : queued) {
    emit_session_event(app.events, state.session_id, event.channel, std::move(event.payload));
  }
}

// The handle is taken by value so that it lives in the coroutine for as long as the task does.
// Marks left by a pass that could not run wait for the next wake, as there is no timer here.
boost::asio::awaitable<void> forward_room_messages(BridgeApp app) {
  for (;;) {
    try {
      co_await room_event_signal().wait();
    } catch (const boost::system::system_error&) {
      co_return;
    }
    forward_room_messages_pass(app);
  }
}

}  // namespace morvel
