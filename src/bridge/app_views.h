// Application-wide views for the front end: the rooms saved on this device (the sidebar), the unread counts
// of all rooms and the safety state. The record views are plain reads with the `LocalRecords` lock held by
// the caller; the only thing that changes is the process-wide unread revision counter.
#pragma once
#include <cstdint>
#include <string_view>

#include "morvel/json.h"
#include "records/model.h"

namespace morvel {

// The name of a saved room whose stored record cannot be opened yet.
inline constexpr std::string_view kSavedRoomLocked = "已保存房间 · 待解锁";
// Avatar entries drawn in a room's composite avatar.
inline constexpr std::size_t kMaxRoomAvatarMembers = 9;

// The saved-room list, sorted by id in byte order: each open room this device has not left ({id, name, alias,
// unread, retention, expiresAt, mode, roomAvatar, roomAvatarMembers: the 9 smallest peer ids of this device
// and the members}) and each room that cannot be opened yet ({id, name, unavailable, retention, unread}).
// Caller holds the lock.
Json saved_rooms_view(const LocalRecords& records);

// The next value of the process-wide unread revision (0 first), for every unread summary of the process.
// Lock-free; no two calls answer the same value and a later call a larger one.
std::uint64_t next_unread_revision();

// {revision, total, rooms: [{id, unread}] by id} over the open rooms this device has not left whose unread
// count is above 0. Takes the next revision. Caller holds the lock.
Json unread_state_view(const LocalRecords& records);

// {textOnly false, images true, stickers true, contentChecking false, control}: the content kinds of this
// build around a policy status.
Json safety_state_of(Json control);
// The safety state around the current policy status.
Json safety_state_view();

}  // namespace morvel
