/*
 * Turns a payload into a stored queue item, and a stored queue into a sorted walk. Queuing first
 * scans the waiting items for an equal or replaceable one, then tests the limit, then obtains the
 * room code and, where an envelope is due, the keys from an `OutboxSealer`, and writes
 * `wireOutbox` and `lastWireOrder` after the last check that can fail. That counter gives each new
 * item its place. The ids that `register_message_id` appends to `messageIds` serve the sort as a
 * tie-breaker for items stored without such a number. The JSON helpers at the end repair or wipe
 * values of an unexpected shape.
 */
#include "rooms/outbox.h"

#include <algorithm>
#include <array>
#include <limits>

#include "morvel/content.h"
#include "morvel/random.h"
#include "morvel/secret.h"

namespace morvel {
namespace {

// Payload kinds a mailbox may carry for a member who is offline.
constexpr std::array<std::string_view, 7> kEnvelopeKinds = {
    "message", "withdraw", "delivered", "read", "destroy-offer", "destroy-ack", "envelope-ack",
};

std::string_view text_or_empty(const Json& object, std::string_view key) {
  return get_string(object, key).value_or(std::string_view());
}

// A missing, non-array or empty `files` passes; one entry in it is enough to keep the payload out
// of an envelope. Kinds outside the list, such as "room-name", are queued without one.
bool gets_envelope(const Json& payload, std::string_view kind) {
  if (std::find(kEnvelopeKinds.begin(), kEnvelopeKinds.end(), kind) == kEnvelopeKinds.end()) return false;
  const Json* files = get_member(payload, "files");
  return files == nullptr || !files->is_array() || files->empty();
}

// Sealing fails for the recipient's capability or id (the member's fault) or for the room and this device
// (ours).
RoomFault seal_fault(std::string text) {
  // Decided before `text` is moved into the fault, since the comparisons need the text intact.
  const bool local = text == kOfflineRoomExpired || text == kOfflineCipherKeyInvalid ||
                     text == kOfflineEncryptionFailed || text == kOwnOfflineKeysInvalid;
  return RoomFault{local ? FaultKind::local : FaultKind::peer, std::move(text)};
}

// Kinds this device sends in answer to a member's payload.
bool is_reply_kind(std::string_view kind) {
  return kind == "delivered" || kind == "read" || kind == "envelope-ack" || kind == "destroy-ack" ||
         kind == "room-name" || kind == "room-avatar";
}

std::uint64_t unsigned_or_zero(const Json* value) {
  return value != nullptr && is_unsigned_integer(*value) ? value->get<std::uint64_t>() : 0;
}

}  // namespace

Json to_json(const WireOutboxEntry& entry) {
  Json out = Json::object();
  out["to"] = entry.to;
  out["payload"] = entry.payload;
  out["uploaded"] = entry.uploaded;
  out["createdAt"] = entry.created_at;
  if (entry.envelope) out["envelope"] = *entry.envelope;
  out["queueOrder"] = entry.queue_order;
  return out;
}

// ---- OutboxSealer ----

OutboxSealer::OutboxSealer(const Clock& clock) : now_(clock.wall_ms()) {}

OutboxSealer::~OutboxSealer() {
  if (invite_) wipe_room_invite(*invite_);
}

// The decoded code is kept after the first success, so later calls return it without looking at
// `meta`; this is why a sealer must not be shared between rooms. A failure is not kept, and the
// next call decodes again. The pointer leads into the sealer and ends with it.
RoomResult<const RoomInvite*> OutboxSealer::room(const Meta& meta) {
  if (!invite_) {
    Result<RoomInvite> decoded = decode_open_room(meta, now_);
    if (!decoded) return local_fault(decoded.error());
    invite_ = std::move(*decoded);
  }
  return &*invite_;
}

RoomResult<const OfflineKeys*> OutboxSealer::keys(Meta& meta) {
  if (!keys_) {
    Result<std::shared_ptr<const OfflineKeyCache>> keys = cached_room_offline_keys(meta);
    if (!keys) return local_fault(keys.error());
    // Holding the shared pointer keeps the key cache alive for as long as callers use the pointer
    // returned below.
    keys_ = std::move(*keys);
  }
  return &keys_->keys;
}

// ---- queuing ----

RoomResult<bool> queue_wire_message(Meta& meta, std::string_view to, const Json& payload,
                                    OutboxSealer& sealer) {
  const std::string_view kind = text_or_empty(payload, "t");
  const std::string_view message_id = text_or_empty(payload, "messageId");

  const Json* outbox = get_member(meta.extra, "wireOutbox");
  // An outbox that is missing or not an object counts as empty here, and becomes an object just
  // before the item is written.
  const bool outbox_is_object = outbox != nullptr && outbox->is_object();
  // Only the latest shared name and avatar matter to a member: a newer reply replaces the one waiting.
  const bool replaces = kind == "room-name" || kind == "room-avatar";
  std::optional<std::string> replaced;
  std::size_t replies_to_member = 0;
  if (outbox_is_object) {
    for (const auto& [key, item] : outbox->items()) {
      const Json* waiting = get_member(item, "payload");
      if (waiting == nullptr || get_string(item, "to") != to) continue;
      const std::string_view waiting_kind = text_or_empty(*waiting, "t");
      if (waiting_kind == kind && replaces) {
        // The key is copied, and the erasing waits until sealing and numbering have succeeded, so
        // a failure leaves the old item waiting.
        replaced = key;
      } else if (waiting_kind == kind && get_string(*waiting, "messageId") == message_id) {
        return false;
      }
      // Counted whatever the new payload is: with 512 items waiting, 256 replies to `to` make even
      // a new "message" a peer fault, while 255 give the busy one.
      if (is_reply_kind(waiting_kind)) ++replies_to_member;
    }
  }
  // Tested after the scan, so a duplicate still answers false on a full queue. A replacement is
  // exempt because it removes one item for the one it adds.
  if (outbox_is_object && !replaced && outbox->size() >= kMaxWireItems) {
    // Replies to one member that hold half the queue are that member's doing; otherwise this device's own
    // items fill it, which passes once they leave: the payload waits with its sender.
    if (replies_to_member >= kMaxWireItems / 2) return peer_fault(kWireQueueFull);
    return busy_fault(kWireQueueFull);
  }

  // Asked for even when no envelope follows, so a room code that cannot be decoded stops every
  // kind of payload.
  RoomResult<const RoomInvite*> room = sealer.room(meta);
  if (!room) return std::unexpected(std::move(room.error()));

  WireOutboxEntry entry;
  entry.to = std::string(to);
  entry.payload = payload;
  entry.created_at = sealer.now();

  const auto member = meta.members.find(std::string(to));
  const Json* capability = member != meta.members.end() ? get_member(member->second, "offline") : nullptr;
  if (capability != nullptr && !capability->is_null() && gets_envelope(payload, kind)) {
    RoomResult<const OfflineKeys*> keys = sealer.keys(meta);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (Result<void> parsed = parse_offline_capability(*capability); !parsed) {
      return peer_fault(parsed.error());
    }
    Result<Json> sealed = seal_offline_envelope(**keys, *capability, (*room)->discovery_tag, meta.peer, to,
                                                payload, static_cast<std::int64_t>((*room)->expires_at),
                                                static_cast<std::int64_t>(sealer.now()));
    if (!sealed) return std::unexpected(seal_fault(std::move(sealed.error())));
    entry.envelope = std::move(*sealed);
  }

  std::string key;
  if (entry.envelope) {
    key = std::string(text_or_empty(*entry.envelope, "id"));
  }
  if (key.empty()) key = random_token(kWireKeyBytes);

  // A missing or malformed counter reads as 0, which makes the first order 1. A replacement also
  // takes a new number and so moves to the end of the queue.
  const std::uint64_t previous = unsigned_or_zero(get_member(meta.extra, "lastWireOrder"));
  if (previous == std::numeric_limits<std::uint64_t>::max()) return local_fault(kWireOrderExhausted);
  entry.queue_order = previous + 1;

  ensure_json_object(meta.extra);
  meta.extra["lastWireOrder"] = entry.queue_order;
  ensure_json_object(meta.extra["wireOutbox"]);
  if (replaced) meta.extra["wireOutbox"].erase(*replaced);
  meta.extra["wireOutbox"][key] = to_json(entry);
  return true;
}

RoomResult<bool> queue_wire_message(Meta& meta, std::string_view to, const Json& payload,
                                    const Clock& clock) {
  OutboxSealer sealer(clock);
  return queue_wire_message(meta, to, payload, sealer);
}

RoomResult<void> register_message_id(Meta& meta, std::string_view id, std::string_view author) {
  // Looked up before the limit, so an id already registered to the same author succeeds even when
  // the list is full.
  if (std::optional<std::string_view> known = registered_author(meta, id)) {
    if (*known == author) return {};
    return peer_fault(kMessageIdAuthorConflict);
  }
  if (room_list_has(meta, "messageIds", id)) return peer_fault(kMessageIdAuthorUnknown);
  const Json* ids = get_member(meta.extra, "messageIds");
  if (ids != nullptr && ids->is_array() && ids->size() >= kMaxMessageIds) return peer_fault(kMessageIdsFull);

  // The id and its author are written together; an id listed without an author would be refused
  // from then on as kMessageIdAuthorUnknown.
  room_list_add(meta, "messageIds", id);
  register_author(meta, id, author);
  return {};
}

// ---- queue order ----

OutboxOrder compare_outbox_order(const Json& item,
                                 const std::unordered_map<std::string, std::uint64_t>& positions) {
  const Json* queue_order = get_member(item, "queueOrder");
  if (queue_order != nullptr && is_unsigned_integer(*queue_order)) {
    return OutboxOrder{1, queue_order->get<std::uint64_t>(), 0};
  }
  // An item created at 1000 whose id is at index 3 gets {0, 1000, 3}, ahead of {1, 7, 0} for queue
  // order 7. An id that is absent or unknown keeps the largest position and comes last among items
  // of the same time.
  OutboxOrder order{0, unsigned_or_zero(get_member(item, "createdAt")),
                    std::numeric_limits<std::uint64_t>::max()};
  const Json* payload = get_member(item, "payload");
  if (std::optional<std::string_view> id =
          payload != nullptr ? get_string(*payload, "messageId") : std::nullopt) {
    if (auto found = positions.find(std::string(*id)); found != positions.end())
      order.position = found->second;
  }
  return order;
}

std::vector<std::pair<std::string, Json>> sort_outbox_entries(const Json& wire_outbox,
                                                              const Json& message_ids) {
  std::vector<std::pair<std::string, Json>> entries;
  if (!wire_outbox.is_object()) return entries;
  entries.reserve(wire_outbox.size());
  bool any_without_order = false;
  for (const auto& [key, item] : wire_outbox.items()) {
    entries.emplace_back(key, item);
    const Json* queue_order = get_member(item, "queueOrder");
    any_without_order = any_without_order || queue_order == nullptr || !is_unsigned_integer(*queue_order);
  }
  std::unordered_map<std::string, std::uint64_t> positions;
  if (any_without_order && message_ids.is_array()) {
    std::uint64_t index = 0;
    for (const Json& id : message_ids) {
      // `emplace` keeps the first index of a repeated id. Elements that are not strings still
      // advance the index, so positions match the array.
      if (id.is_string()) positions.emplace(id.get<std::string>(), index);
      ++index;
    }
  }
  std::vector<OutboxOrder> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(compare_outbox_order(entry.second, positions));
  std::vector<std::size_t> index(entries.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
  // Sorts indexes instead of the entries, so each JSON item is moved just once, afterwards.
  std::stable_sort(index.begin(), index.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::pair<std::string, Json>> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : index) sorted.push_back(std::move(entries[i]));
  return sorted;
}

// ---- JSON operations ----

void ensure_json_object(Json& value) {
  if (value.is_object()) return;
  // Assigning the new object alone would release the old texts without overwriting them.
  wipe_json(value);
  value = Json::object();
}

bool push_unique_json(Json& value, const Json& element) {
  if (!value.is_array()) {
    wipe_json(value);
    value = Json::array();
  }
  for (const Json& present : value) {
    if (json_equal(present, element)) return false;
  }
  value.push_back(element);
  return true;
}

bool json_array_has_text(const Json& value, std::string_view text) {
  if (!value.is_array()) return false;
  return std::any_of(value.begin(), value.end(), [&](const Json& element) {
    return element.is_string() && element.get_ref<const std::string&>() == text;
  });
}

int listed_in(const Json* value, std::string_view text) {
  if (value == nullptr) return 2;
  return json_array_has_text(*value, text) ? 1 : 0;
}

Json received_quote(const Meta& meta, const Json& given) {
  std::optional<QuoteRef> ref = normalize_quote(given);
  if (!ref) return nullptr;
  const Json* withdrawn = get_member(meta.extra, "withdrawn");
  const Json* entry = withdrawn != nullptr ? get_member(*withdrawn, ref->message_id) : nullptr;
  // The withdrawal counts only when its recorded author is the one the quote names; an entry from
  // someone else, or without `from`, leaves the quoted text in place.
  if (entry != nullptr && get_string(*entry, "from") == ref->from) {
    wipe_string(ref->text);
    ref->text.clear();
    ref->withdrawn = true;
  }
  return to_json(*ref);
}

bool keeps_wire_item(std::string_view member, std::string_view message_id, const Json& item) {
  const Json* payload = get_member(item, "payload");
  // An item without a payload cannot be matched to a message, so it stays.
  if (payload == nullptr) return true;
  return !(get_string(item, "to") == member && get_string(*payload, "messageId") == message_id &&
           get_string(*payload, "t") == "message");
}

}  // namespace morvel
