// The room domain: rooms and messages as the user sees them. Every room operation starts with `find_room`,
// the guard that decides whether a room may be used at all; beside it stand the room's offline key pair and
// the order by which all members converge on one shared room name. Used by the opening of the records, the
// front-end bridge, the transports and the mailbox client. The caller holds the `LocalRecords` lock
// throughout; nothing here waits.
#pragma once
#include <optional>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/offline.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kRoomNotFound = "房间不存在";
inline constexpr std::string_view kRoomLeft = "你已离开房间";
inline constexpr std::string_view kRoomExpired = "房间已到期";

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

enum class RoomNameOrder { newer, not_newer, none_stored };

// Whether an incoming shared room-name object ({name, counter, author}) wins over the stored one: a greater
// `counter` (a missing or non-integer counter counts 0), then a greater `author`, then a greater `name`,
// texts compared byte by byte. Equal objects are not newer; without a stored object the answer is
// `none_stored`.
RoomNameOrder room_name_is_newer(const Json& incoming, const std::optional<Json>& stored);

}  // namespace morvel
