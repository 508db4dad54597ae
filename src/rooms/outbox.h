// The wire outbox: a room's queue of payloads toward the transports (`extra.wireOutbox`), the registry of the
// room's message ids and their authors (`messageIds`, `authors`), and the small JSON operations the room
// domain shares. Every room operation that sends something queues through `queue_wire_message`; the
// transports walk the queue in `sort_outbox_entries` order. Everything works on a `Meta` (an operation's
// working copy); the caller holds the `LocalRecords` lock and persists the copy afterwards.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/offline.h"
#include "records/model.h"
#include "rooms/domain.h"

namespace morvel {

inline constexpr std::string_view kWireQueueFull = "待发送队列已满";
inline constexpr std::string_view kWireOrderExhausted = "待发送序号已达上限";
inline constexpr std::string_view kMessageIdAuthorConflict = "消息标识与原作者冲突";
inline constexpr std::string_view kMessageIdAuthorUnknown = "原消息作者无法确认，拒绝重用标识";
inline constexpr std::string_view kMessageIdsFull = "房间消息标识已达上限";

// At most this many items wait per room.
inline constexpr std::size_t kMaxWireItems = 512;
// A room knows at most this many message ids over its whole life.
inline constexpr std::size_t kMaxMessageIds = 4096;
// Bytes of randomness in an item key without an envelope (24 characters).
inline constexpr std::size_t kWireKeyBytes = 18;

// One item of `extra.wireOutbox`, as queued. Other parts add `paused` and their own delivery bookkeeping.
struct WireOutboxEntry {
  std::string to;  // the recipient's member id
  Json payload;    // carries `t` and, for message-related kinds, `messageId`
  bool uploaded = false;
  std::uint64_t created_at = 0;  // wall-clock milliseconds when queued
  std::optional<Json> envelope;  // the sealed OfflineEnvelope for a member with an offline capability
  std::uint64_t queue_order = 0;
};

// The stored form: keys to, payload, uploaded, createdAt, envelope (only when present), queueOrder.
Json to_json(const WireOutboxEntry& entry);

// What queuing needs of the room, worked out once per operation and shared by all its items: the time, the
// room code decoded at that time and this device's offline keys in the room. Use one per `Meta`; it wipes
// the decoded code and the keys when released.
class OutboxSealer {
 public:
  explicit OutboxSealer(const Clock& clock = system_clock());
  OutboxSealer(const OutboxSealer&) = delete;
  OutboxSealer& operator=(const OutboxSealer&) = delete;
  ~OutboxSealer();

  std::uint64_t now() const { return now_; }
  // The room code of `meta`, decoded at now(). Errors: those of decode_room_code (local faults).
  RoomResult<const RoomInvite*> room(const Meta& meta);
  // The room's offline keys (room_offline_keys: created in `meta` when missing). Errors: its texts (local).
  RoomResult<const OfflineKeys*> keys(Meta& meta);

 private:
  std::uint64_t now_;
  std::optional<RoomInvite> invite_;
  std::shared_ptr<const OfflineKeyCache> keys_;
};

// Queues `payload` for member `to`: true when a new item was queued, false when an equal item (same `to`, `t`
// and `messageId`; a payload without `messageId` never matches) already waits, and nothing changes; a
// "room-name" or "room-avatar" item waiting for the same member is replaced instead (true). A
// recipient whose member record has a non-null `offline` gets the payload sealed as an OfflineEnvelope too
// (kinds "message", "withdraw", "delivered", "read", "destroy-offer", "destroy-ack", "envelope-ack", without
// files); the envelope's id is then the item key. Errors: kWireQueueFull (peer fault when replies to `to`
// hold half the queue, else busy: this device's own items fill it), the texts of decode_room_code and
// room_offline_keys (local), of parse_offline_capability and seal_offline_envelope (peer, but
// kOfflineRoomExpired local; among them "离线消息过大"), kWireOrderExhausted (local). A failure queues
// nothing, though `meta` may have gained its offline key pair; callers discard the copy on failure anyway.
RoomResult<bool> queue_wire_message(Meta& meta, std::string_view to, const Json& payload,
                                    OutboxSealer& sealer);
RoomResult<bool> queue_wire_message(Meta& meta, std::string_view to, const Json& payload,
                                    const Clock& clock = system_clock());

// Registers `id` as a message id of the room written by `author`; registering it again with the same author
// changes nothing. Errors (peer faults): kMessageIdAuthorConflict (another author), kMessageIdAuthorUnknown
// (known id without an author), kMessageIdsFull (4,096 ids known).
RoomResult<void> register_message_id(Meta& meta, std::string_view id, std::string_view author);

// The sort key of one item: items without a `queueOrder` first (oldest `createdAt`, then by the position of
// their `messageId` in `messageIds`), then the others by `queueOrder`.
struct OutboxOrder {
  std::uint64_t has_queue_order = 0;
  std::uint64_t order = 0;
  std::uint64_t position = 0;
  auto operator<=>(const OutboxOrder&) const = default;
};

// The sort key of `item`; `positions` maps a message id to its index in `messageIds` (only read for items
// without a queue order).
OutboxOrder compare_outbox_order(const Json& item,
                                 const std::unordered_map<std::string, std::uint64_t>& positions);

// Copies of the items of a `wireOutbox` object (anything else: none) as (key, item), in queue order; a
// stable sort, so equal keys keep their insertion order.
std::vector<std::pair<std::string, Json>> sort_outbox_entries(const Json& wire_outbox,
                                                              const Json& message_ids);

// ---- JSON operations shared by the room domain (equality is json_equal's) ----

// Replaces a value that is not an object by an empty object (wiping the texts it held).
void ensure_json_object(Json& value);
// Makes a value that is not an array an empty array, then appends `element` unless an equal one is present.
// True when it appended.
bool push_unique_json(Json& value, const Json& element);
// True when `value` is an array holding a string equal to `text`.
bool json_array_has_text(const Json& value, std::string_view text);
// 2 when there is no value, 1 when it is an array holding a string equal to `text`, else 0.
int listed_in(const Json* value, std::string_view text);
// False exactly when `item` goes to `member` and its payload is the "message" with id `message_id`.
bool keeps_wire_item(std::string_view member, std::string_view message_id, const Json& item);
// The stored form of a received message's quote (`given`, the payload's `quote` member): null when
// normalize_quote refuses it; blanked (text empty, `withdrawn` true) when its author withdrew the quoted
// message in the room, so that a quote never brings back what was withdrawn.
Json received_quote(const Meta& meta, const Json& given);
// (wipe_json_value, the in-place wipe of every text in a JSON value, is the records model's.)

}  // namespace morvel
