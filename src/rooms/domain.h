// The room domain: rooms and messages as the user sees them. Every room operation starts with `find_room`,
// the guard that decides whether a room may be used at all; beside it stand the room's offline key pair and
// the order by which all members converge on one shared room name, and `RoomFault`, the error of the room
// domain that tells a member's fault from a local one. Used by the opening of the records, the front-end
// bridge, the transports and the mailbox client. The caller holds the `LocalRecords` lock throughout; nothing
// here waits.
#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/invite.h"
#include "morvel/json.h"
#include "morvel/offline.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kRoomNotFound = "房间不存在";
inline constexpr std::string_view kRoomLeft = "你已离开房间";
inline constexpr std::string_view kRoomExpired = "房间已到期";

// Who a failure of the room domain comes from, so that the transport can act on it without reading texts:
// `peer` when a member's payload or record breaks a rule (the transport resets that member's session only),
// `local` when this device's own state fails: the store, the room itself (left, expired, its code), its own
// keys (the transport restarts the room), `busy` when this device cannot take the payload now for a reason
// of its own that passes by itself (its wire outbox is full of its own items): nobody is reset, nothing
// restarts, and the payload stays with its sender to come again (a mailbox envelope is not acknowledged).
// Operations the front-end bridge calls answer the text alone.
enum class FaultKind { peer, local, busy };

struct RoomFault {
  FaultKind kind;
  std::string text;
};

template <class T>
using RoomResult = std::expected<T, RoomFault>;

inline std::unexpected<RoomFault> peer_fault(std::string_view text) {
  return std::unexpected(RoomFault{FaultKind::peer, std::string(text)});
}
inline std::unexpected<RoomFault> local_fault(std::string_view text) {
  return std::unexpected(RoomFault{FaultKind::local, std::string(text)});
}
inline std::unexpected<RoomFault> busy_fault(std::string_view text) {
  return std::unexpected(RoomFault{FaultKind::busy, std::string(text)});
}
// The text of a failure, for the operations that answer the front end.
inline std::unexpected<std::string> fault_text(RoomFault fault) {
  return std::unexpected(std::move(fault.text));
}

// Whether `text` is an id of `min` to `max` ASCII letters, digits, '-' and '_' (members, messages).
bool is_id_text(std::string_view text, std::size_t min, std::size_t max);
// Whether `value` is a message id: a text of 12 to 64 such characters.
bool is_message_id(const Json* value);

// Succeeds when the room may be used: it is open in `records`, the user has not left it (`extra.left` the
// boolean true), its code still decodes at the clock's wall time, and its own expiry deadline, when it has
// one, lies after the clock's monotonic now. Records nothing. Errors: kRoomNotFound, kRoomLeft, the texts of
// decode_room_code unchanged, kRoomExpired. Caller holds the `LocalRecords` lock.
Result<void> find_room(const LocalRecords& records, std::string_view room,
                       const Clock& clock = system_clock());

// The room's offline key pair, created (and added to `meta.extra` under `offlineKeys`, `extra` becoming an
// object first when it is not one) when the room has none yet. A stored pair that is damaged is never
// replaced. The caller persists `meta`. Errors: those of import_offline_keys (kOwnOfflineKeysInvalid, ...).
Result<OfflineKeys> room_offline_keys(Meta& meta);

// The imported keys of a room with the stored value they were imported from (whose secrets it wipes).
struct OfflineKeyCache {
  OfflineKeyCache(Json source, OfflineKeys keys) : source(std::move(source)), keys(std::move(keys)) {}
  OfflineKeyCache(const OfflineKeyCache&) = delete;
  OfflineKeyCache& operator=(const OfflineKeyCache&) = delete;
  ~OfflineKeyCache() { wipe_json(source); }
  Json source;
  OfflineKeys keys;
};

// room_offline_keys, imported once per value of `offlineKeys` and kept with the room (`meta.offline_keys`):
// the keys of the last import while the stored value is unchanged; a new or changed value is imported
// again. Errors: those of room_offline_keys.
Result<std::shared_ptr<const OfflineKeyCache>> cached_room_offline_keys(Meta& meta);

// A room code decoded, with the code it came from (whose secrets it wipes).
struct DecodedRoomCache {
  DecodedRoomCache(std::string code, RoomInvite invite) : code(std::move(code)), invite(std::move(invite)) {}
  DecodedRoomCache(const DecodedRoomCache&) = delete;
  DecodedRoomCache& operator=(const DecodedRoomCache&) = delete;
  ~DecodedRoomCache();
  std::string code;
  RoomInvite invite;
};

// decode_room_code of the room's code at `now_ms`, kept with the room (`meta.decoded_room`) while the code
// is unchanged when its decoding cannot depend on the time (a lasting room: rules of version 2 or later with
// retention "room"); a code valid only on a date or inside a window is decoded every time. The answer is the
// caller's copy: wipe it (wipe_room_invite). Errors: those of decode_room_code.
Result<RoomInvite> decode_open_room(const Meta& meta, std::uint64_t now_ms);

// Whether a write of the room (`meta`, when given) and `message` (when given) could not fit in the store's
// quota for the room: decided from the room's sealed bytes the store keeps, never from a failure's text. A
// room whose total the store has not read yet is not full. Used after a failed write, to tell the members'
// content filling the room (a fault of the member whose payload asked for the write) from this device's own
// failure.
bool room_write_exceeds_quota(const LocalRecords& records, std::string_view room, const Meta* meta,
                              const Json* message);

enum class RoomNameOrder { newer, not_newer, none_stored };

// Whether an incoming shared room-name object ({name, counter, author}) wins over the stored one: a greater
// `counter` (a missing or non-integer counter counts 0), then a greater `author`, then a greater `name`,
// texts compared byte by byte. Equal objects are not newer; without a stored object the answer is
// `none_stored`.
RoomNameOrder room_name_is_newer(const Json& incoming, const std::optional<Json>& stored);

}  // namespace morvel
