/*
 * Moves messages on as time passes: overdue sends fail when the room has no connection, expired
 * rooms and messages are removed, and a failed message can be started again.
 * update_delivery_states runs a RoomPass over each room in that order and gathers its events,
 * while retry_message handles one message on request. Changes to a room are made on a copy of its
 * Meta that is handed to persist_room, after which a fresh copy is needed. None of the functions
 * here takes a lock.
 */
#include "rooms/delivery.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "morvel/record_store.h"
#include "rooms/domain.h"
#include "rooms/images.h"
#include "rooms/outbox.h"
#include "rooms/receive.h"
#include "rooms/send.h"

namespace morvel {
namespace {

constexpr std::string_view kDeleteMessage = "DELETE FROM messages WHERE room=?1 AND id=?2";

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

// Gives nothing for a value that is absent or of another type, so each caller picks its own
// default with value_or.
std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key) {
  const Json* value = get_member(object, key);
  if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

// A value that is no list holds nothing, so a message without a "delivered" list counts as
// delivered to nobody.
bool holds(const Json& list, const Json& element) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const Json& each) { return json_equal(each, element); });
}

// Takes a copy, so the caller's record keeps its attachments while the outbox entry goes without
// them.
Json without_attachments(Json message) {
  message.erase("attachments");
  return message;
}

Json room_event(std::string_view type, std::string_view room) { return Json{{"type", type}, {"room", room}}; }

// Sets `key` to `value` on every "message" item of `message_id` in the wire outbox.
void mark_message_items(Meta& meta, std::string_view message_id,
                        std::initializer_list<std::pair<const char*, bool>> marks) {
  Json& outbox = meta.extra["wireOutbox"];
  if (!outbox.is_object()) return;
  for (auto& [key, item] : outbox.items()) {
    const Json& payload = member_or_null(item, "payload");
    if (get_string(payload, "t") != "message" || get_string(payload, "messageId") != message_id) continue;
    for (const auto& [name, value] : marks) item[name] = value;
  }
}

// The pass over one room; events go to `events` only once what they report is stored.
class RoomPass {
 public:
  // The wall time is read once, so one pass over the room judges every message by the same moment.
  RoomPass(LocalRecords& records, std::string room, const Clock& clock, std::vector<Json>& events)
      : records_(records), room_(std::move(room)), clock_(clock), now_(clock.wall_ms()), events_(events) {}

  // Fails overdue messages one at a time, each stored before the next is looked at. A failure in
  // the middle therefore leaves the earlier ones stored, and report still announces them with a
  // single event for the room.
  Result<void> fail_unavailable() {
    Meta meta = this->meta();
    bool failed_any = false;
    const auto report = [&] {
      if (failed_any) events_.push_back(room_event("send-state", room_));
    };
    for (const std::string& id : queued_delivery_state(meta.outbox, now_)) {
      Result<std::optional<StoredMessage>> found = find_message_by_logical_id(records_.store, room_, id);
      if (!found) {
        report();
        return std::unexpected(found.error());
      }
      if (!found->has_value()) continue;
      StoredMessage& stored = **found;
      Json& message = stored.record;
      Json missing = Json::array();
      // A recipient is done if the message was delivered or stored in the cloud for it. With
      // recipients a, b, c, delivered a and cloud-stored b, only c is missing.
      for (const Json& recipient : member_or_null(message, "recipients")) {
        if (!holds(member_or_null(message, "delivered"), recipient) &&
            !holds(member_or_null(message, "cloudStoredPeers"), recipient)) {
          missing.push_back(recipient);
        }
      }
      if (!member_or_null(message, "recipients").is_array() || missing.empty()) continue;
      message["deliveryState"] = "failed";
      message["failureReason"] = kCommunicationUnavailable;
      message["failedRecipients"] = std::move(missing);
      message["manualRetryRequired"] = true;
      // The outbox copy now says "failed", so queued_delivery_state does not pick this message
      // again on the next pass.
      meta.outbox[id] = without_attachments(message);
      ensure_json_object(meta.extra);
      // The wire items stay paused until retry_message clears the mark.
      mark_message_items(meta, id, {{"paused", true}});
      Result<void> persisted =
          persist_room(records_, room_, std::move(meta), MessageToSave{stored.id, message});
      // The record is wiped after persist_room has finished with it, on success and failure alike.
      wipe_json(message);
      if (!persisted) {
        report();
        return persisted;
      }
      failed_any = true;
      // The previous copy was moved away, so the next message starts from the room's current Meta.
      meta = this->meta();
    }
    report();
    return {};
  }

  // A missing expiry or 0 means that the room does not expire. Either clock can end it: the wall
  // time reaching expiresAt, or the monotonic deadline, which still holds if the wall clock is set
  // back.
  bool expired() const {
    const std::optional<std::uint64_t> at = unsigned_of(meta().extra, "expiresAt");
    if (!at || *at == 0) return false;
    if (now_ >= *at) return true;
    const auto deadline = records_.room_expiry.find(room_);
    return deadline != records_.room_expiry.end() && clock_.monotonic() >= deadline->second;
  }

  Result<void> remove_room() {
    // The stored rows go first, so a failure here leaves the room in memory. After the erase
    // below, meta() must not be called again, as it looks the room up without a check.
    if (Result<void> removed = remove_room_records(records_.store, room_); !removed) return removed;
    forget_room_pending(records_, room_);
    records_.rooms.erase(records_.rooms.find(room_));
    if (records_.current_room == room_) records_.current_room.clear();
    events_.push_back(room_event("expired", room_));
    return {};
  }

  Result<void> expire_messages() {
    // A copy, because expire_message stores a changed Meta while this loop is still running.
    const Json deadlines = member_or_null(meta().extra, "deadlines");
    if (!deadlines.is_object()) return {};
    for (const auto& [id, entry] : deadlines.items()) {
      const std::uint64_t expiry = unsigned_of(entry, "expiresAt").value_or(0);
      const std::pair<std::string, std::string> key{room_, id};
      auto deadline = records_.message_deadlines.find(key);
      if (deadline == records_.message_deadlines.end()) {
        // The first time a deadline is seen, the wall time left is turned into a monotonic one:
        // expiry 10000 at time 4000 gives 6000 ms ahead. If the expiry has passed, the remainder
        // is 0 and the message is due in this pass.
        const std::uint64_t remaining = expiry > now_ ? expiry - now_ : 0;
        const auto ahead = std::chrono::milliseconds(std::min(remaining, kMessageDeadlineCapMs));
        deadline = records_.message_deadlines.emplace(key, clock_.monotonic() + ahead).first;
      }
      if (now_ < expiry && clock_.monotonic() < deadline->second) continue;
      records_.message_deadlines.erase(deadline);
      if (Result<void> expired = expire_message(id, expiry); !expired) return expired;
    }
    return {};
  }

 private:
  const Meta& meta() const { return records_.rooms.find(room_)->second.meta; }

  // Works in two stored steps. The first records the expiry for the other side, then the row is
  // deleted, and the second clears the deadline and the queued items. Since the deadline entry
  // stays stored until the end, a failure in between leaves the message for a later pass.
  Result<void> expire_message(const std::string& id, std::uint64_t expiry) {
    Meta meta = this->meta();
    ensure_json_object(meta.extra);
    Result<std::optional<StoredMessage>> found = find_message_by_logical_id(records_.store, room_, id);
    if (!found) return std::unexpected(found.error());
    if (found->has_value()) {
      StoredMessage& stored = **found;
      const Json& message = stored.record;
      // A sent message leaves a list of recipients with no acknowledgements yet; a received one
      // with a known sender is noted as destroyed and a destroy-ack is queued to that sender.
      if (member_or_null(message, "out") == Json(true)) {
        ensure_json_object(meta.extra["expiredSent"]);
        meta.extra["expiredSent"][id] = Json{{"recipients", member_or_null(message, "recipients")},
                                             {"expiresAt", expiry},
                                             {"acked", Json::array()}};
      } else if (const std::optional<std::string_view> from = get_string(message, "from");
                 from && !from->empty()) {
        ensure_json_object(meta.extra["destroyed"]);
        meta.extra["destroyed"][id] = Json{{"from", *from}};
        RoomResult<bool> queued =
            queue_wire_message(meta, *from, Json{{"t", "destroy-ack"}, {"messageId", id}}, clock_);
        if (!queued) {
          wipe_json(stored.record);
          return std::unexpected(std::move(queued.error().text));
        }
      }
      // Has to wait until here, because message and from both point into this record.
      wipe_json(stored.record);
      if (Result<void> persisted = persist_room(records_, room_, std::move(meta)); !persisted)
        return persisted;
      // The row id in stored.id is used for the delete, which need not be the logical id that the
      // deadlines are kept under.
      std::optional<sqlite::Statement> statement = records_.store.database().prepare(kDeleteMessage);
      if (!statement || !statement->bind_text(1, room_) || !statement->bind_text(2, stored.id) ||
          !statement->run()) {
        return err_text(kMessageRemoveFailed);
      }
      meta = this->meta();
      ensure_json_object(meta.extra);
    }
    // Reached even when no row was found, so a deadline left over without its message is cleared
    // too.
    if (Json& deadlines = meta.extra["deadlines"]; deadlines.is_object()) deadlines.erase(id);
    meta.outbox.erase(id);
    drop_message_items(meta.extra["wireOutbox"], id);
    drop_image_reception(records_, room_, id);
    if (Result<void> persisted = persist_room(records_, room_, std::move(meta)); !persisted) return persisted;
    events_.push_back(Json{{"type", "message-expired"}, {"room", room_}, {"messageId", id}});
    return {};
  }

  LocalRecords& records_;
  std::string room_;
  const Clock& clock_;
  std::uint64_t now_;
  std::vector<Json>& events_;
};

}  // namespace

std::vector<std::string> queued_delivery_state(const std::unordered_map<std::string, Json>& outbox,
                                               std::uint64_t now) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : outbox) {
    if (get_string(entry, "deliveryState") != "sending") continue;
    // An entry without a start time counts as started now, so its age is 0.
    const std::uint64_t started = unsigned_of(entry, "attemptStartedAt").value_or(now);
    const std::uint64_t limit =
        member_or_null(entry, "queuedMedia") == Json(true) ? kSendingLimitWithImagesMs : kSendingLimitMs;
    // The first test keeps the unsigned subtraction from wrapping round when the clock was set
    // back to before the start. An age equal to the limit is already overdue.
    if (now >= started && now - started >= limit) ids.push_back(id);
  }
  return ids;
}

// The first failure ends the whole pass; the events gathered so far are returned along with it.
DeliveryPass update_delivery_states(LocalRecords& records, const std::function<ConnectivityGates()>& gates,
                                    const Clock& clock) {
  DeliveryPass pass;
  drop_stalled_image_receptions(records, clock);
  // The ids are copied first because remove_room erases from records.rooms during the walk.
  std::vector<std::string> rooms;
  for (const auto& [id, entry] : records.rooms) rooms.push_back(id);
  for (const std::string& room : rooms) {
    RoomPass room_pass(records, room, clock, pass.events);
    // The gates are asked again for each room, so a change during the pass reaches the rooms that
    // follow.
    const Json summary = connectivity_summary(records, room, gates());
    if (summary["status"] == "unavailable") {
      if (Result<void> done = room_pass.fail_unavailable(); !done) {
        pass.failure = done.error();
        return pass;
      }
    }
    if (room_pass.expired()) {
      if (Result<void> removed = room_pass.remove_room(); !removed) {
        pass.failure = removed.error();
        return pass;
      }
      // The room is gone now, and expire_messages would look it up.
      continue;
    }
    if (Result<void> done = room_pass.expire_messages(); !done) {
      pass.failure = done.error();
      return pass;
    }
  }
  return pass;
}

// Resets a message to "sending" for the recipients who still lack it. Everything before
// persist_room changes copies, so a failure while queueing drops the items already queued for
// other members.
Result<Json> retry_message(LocalRecords& records, std::string_view room, std::string_view message_id,
                           const Clock& clock) {
  if (Result<void> found = find_room(records, room, clock); !found) return std::unexpected(found.error());
  Meta meta = records.rooms.find(room)->second.meta;
  const std::string row = message_row_id(meta.peer, message_id);
  Result<std::optional<Json>> stored = read_message(records.store, room, row);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return err_text(kMessageGone);
  Json message = std::move(**stored);
  const std::uint64_t now = clock.wall_ms();
  const std::optional<std::uint64_t> expires = unsigned_of(message, "expiresAt");
  // The message must be an outgoing one from meta.peer, not withdrawn and not expired; an expiry
  // equal to now is already too late.
  if (member_or_null(message, "out") != Json(true) || get_string(message, "from") != meta.peer ||
      member_or_null(message, "withdrawn") == Json(true) || (expires && *expires <= now)) {
    return err_text(kMessageNotRetriable);
  }
  const std::vector<Json> missing = undelivered_recipients(member_or_null(message, "recipients"), message);
  // With nobody left to reach, the record is returned as stored and nothing is written.
  if (missing.empty()) return message;

  ensure_json_object(meta.extra);
  meta.extra["deliveryRetryRevision"] = unsigned_of(meta.extra, "deliveryRetryRevision").value_or(0) + 1;
  message["deliveryState"] = "sending";
  // A new start time gives the attempt its full limit. With the old one, the next pass without a
  // connection could fail it again at once.
  message["attemptStartedAt"] = now;
  message["failedRecipients"] = Json::array();
  message["manualRetryRequired"] = false;
  message.erase("failureReason");
  meta.outbox[std::string(message_id)] = without_attachments(message);

  const Json& attachments = member_or_null(message, "attachments");
  // A message with attachments is not queued again here; its existing wire items just have their
  // marks reset below.
  if (!attachments.is_array() || attachments.empty()) {
    OutboxSealer sealer(clock);
    Json payload = Json::object();
    payload["t"] = "message";
    payload["messageId"] = message_id;
    payload["text"] = member_or_null(message, "text");
    payload["files"] = Json::array();
    payload["sticker"] = member_or_null(message, "sticker");
    payload["quote"] = member_or_null(message, "quote");
    payload["mentions"] = member_or_null(message, "mentions");
    payload["sentAt"] = member_or_null(message, "sentAt");
    for (const Json& member : missing) {
      if (!member.is_string()) return err_text(kRetryMemberInvalid);
      RoomResult<bool> queued = queue_wire_message(meta, member.get<std::string>(), payload, sealer);
      if (!queued) return std::unexpected(std::move(queued.error().text));
    }
  }
  // Runs after the queueing so that message items just added to the wire outbox are covered as
  // well.
  mark_message_items(meta, message_id, {{"paused", false}, {"uploaded", false}});
  if (Result<void> persisted = persist_room(records, room, std::move(meta), MessageToSave{row, message});
      !persisted) {
    return std::unexpected(persisted.error());
  }
  return message;
}

}  // namespace morvel
