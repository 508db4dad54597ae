// A room's own settings: its shared name (sent to every member), the user's nickname and avatar in the room,
// and the unread counter. Called by the front-end bridge with the `LocalRecords` lock held; each works on a
// copy of the room and ends with persist_room, so a failure leaves the room as it was.
#pragma once
#include <cstdint>
#include <string_view>

#include "morvel/clock.h"
#include "morvel/json.h"
#include "morvel/result.h"
#include "records/model.h"

namespace morvel {

inline constexpr std::string_view kRoomNameInvalid = "房间名称需为1–40字符";
inline constexpr std::string_view kRoomNameCounterOverflow = "房间版本溢出";
inline constexpr std::string_view kNicknameInvalid = "昵称最多24个字符，不能包含控制字符";

inline constexpr std::size_t kMaxNicknameChars = 24;

// Renames the room to `name` trimmed (1 to 40 characters, no control character), counter one above the
// previous, author this device, and queues {"t": "room-name", "value"} to every member. Errors: those of
// find_room, kRoomNameInvalid, kRoomNameCounterOverflow, those of queue_wire_message and persist_room.
// Caller holds the lock.
Result<void> rename_room(LocalRecords& records, std::string_view room, std::string_view name,
                         const Clock& clock = system_clock());

// Sets the user's nickname (trimmed, at most 24 characters, no control character; empty allowed) and avatar
// (null, "" or a PNG data URL) in the room and counts `profileRevision` up; the transports send the profile.
// Errors: those of find_room, kNicknameInvalid, those of check_avatar and persist_room. Caller holds the
// lock.
Result<void> update_profile(LocalRecords& records, std::string_view room, std::string_view nickname,
                            const Json& avatar, const Clock& clock = system_clock());

// Clears `unread` when the user can see the room (`visible`); otherwise succeeds without looking at anything.
// Errors: those of find_room and persist_room. Caller holds the lock.
Result<void> mark_room_read(LocalRecords& records, std::string_view room, bool visible,
                            const Clock& clock = system_clock());

}  // namespace morvel
