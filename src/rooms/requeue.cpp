/*
 * Rebuilds wire items from a pending room's outbox entries, working on a copy of its meta that is
 * handed to persist_room only at the end. An entry with a recipients array gives one payload,
 * offered in turn to the recipients still owed it. The flag in meta.extra links the calls: it
 * decides whether a walk runs, and is rewritten with its outcome.
 */
#include "rooms/requeue.h"

#include <algorithm>
#include <string>
#include <vector>

#include "rooms/domain.h"
#include "rooms/outbox.h"

namespace morvel {
namespace {

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = get_member(object, key);
  return value != nullptr ? *value : kNull;
}

}  // namespace

Result<void> requeue_legacy_outbox(LocalRecords& records, std::string_view room, const Clock& clock) {
  const auto open = records.rooms.find(room);
  if (open == records.rooms.end()) return err_text(kRoomNotFound);
  if (get_bool(open->second.meta.extra, "legacyQueuePending") != true) return {};

  // A return on error inside the walk drops this copy, so items queued before the failure never
  // reach the open room.
  Meta meta = open->second.meta;
  // In message-id order, so that a walk cut short by a full queue resumes where it stopped.
  std::vector<std::string> ids;
  for (const auto& [id, entry] : meta.outbox) ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  OutboxSealer sealer(clock);
  bool left_over = false;
  for (const std::string& id : ids) {
    // Copied out of the outbox because queue_wire_message is given the same meta to change, while
    // `recipients` must stay valid through the inner loop.
    const Json entry = meta.outbox.at(id);
    const Json& recipients = member_or_null(entry, "recipients");
    if (!recipients.is_array()) continue;
    Json payload = Json::object();
    payload["t"] = "message";
    payload["messageId"] = id;
    payload["text"] = member_or_null(entry, "text");
    payload["sentAt"] = member_or_null(entry, "sentAt");
    payload["files"] = Json::array();
    payload["quote"] = member_or_null(entry, "quote");
    payload["mentions"] = member_or_null(entry, "mentions");
    payload["sticker"] = member_or_null(entry, "sticker");
    for (const Json& recipient : recipients) {
      if (!recipient.is_string()) continue;
      const std::string& to = recipient.get_ref<const std::string&>();
      if (json_array_has_text(member_or_null(entry, "delivered"), to) || !meta.members.contains(to)) continue;
      RoomResult<bool> queued = queue_wire_message(meta, to, payload, sealer);
      if (!queued) {
        // A full queue is the one failure that leaves work for later; it is the only one a full queue gives.
        const Json& outbox = member_or_null(meta.extra, "wireOutbox");
        if (!outbox.is_object() || outbox.size() < kMaxWireItems)
          return fault_text(std::move(queued.error()));
        left_over = true;
        break;
      }
    }
    // The inner break leaves only the recipients. With ids a, b, c and the queue full at b's
    // second recipient, a's items and b's first are persisted and c is not tried.
    if (left_over) break;
  }
  ensure_json_object(meta.extra);
  meta.extra["legacyQueuePending"] = left_over;
  return persist_room(records, room, std::move(meta));
}

Result<void> requeue_at_opening(LocalRecords& records, std::string_view room) {
  // The walk itself checks only that the room is open, so rooms refused for other reasons are
  // filtered here, as a success.
  if (!find_room(records, room)) return {};
  return requeue_legacy_outbox(records, room);
}

}  // namespace morvel
